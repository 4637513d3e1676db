// The accessibility flow: axe-core over every page of the router at
// 1280×800, in the light theme and in the dark one, over data saved
// through the real routes. A critical or serious violation fails the flow;
// each is printed with its rule, impact and the nodes it was found on.
// Moderate and minor ones are counted in a note.
import fs from 'node:fs'
import { createRequire } from 'node:module'
import { expect, setTheme, waitFor } from './helpers.mjs'
import { seeded } from './smallwindow.mjs'

const kAxe = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const kFailing = new Set(['critical', 'serious'])

// Every path the router serves, its parameters filled with the seeded data.
export function everyPage(s) {
  const nb = s.notebook
  const pg = s.notebookPage
  const settings = ['skills', 'experiences', 'rules', 'agents', 'experts', 'scheduled-tasks', 'mcp']
  return [
    '/', '/chat', `/chat/${s.instance}`, '/inbox', '/history', '/models', '/tools', '/general',
    '/settings/overview', '/settings/general', '/settings/models', '/settings/history', '/settings/tools',
    ...settings.flatMap((seg) => [`/${seg}`, `/settings/${seg}`]),
    '/dashboard', '/archives', '/knowledge', '/project',
    '/notebook', `/notebook/pages/${pg}`, `/notebook/${nb}`, `/notebook/${nb}/pages/${pg}`,
    '/plan', '/kanban', `/kanban/${s.board}`, '/briefing', '/graph', '/atlas', '/discover', '/discover/hot',
    '/datasources', '/settings/datasources', '/profile', '/settings/profile',
    '/douyin', '/douyin?tab=downloads', `/douyin/creator/${s.analysis}`, `/douyin/creator/${s.analysis}/work/7300000000000001`,
    '/marketing/customer-find', '/marketing/customer-find/new', `/marketing/customer-find/${s.task}`,
    '/login', '/register', '/account', '/settings/account',
    '/settings/no-such-page', '/no-such-page',
  ]
}

// A page is looked at once its requests have settled and its transitions
// have ended, so that a fading panel is not read at half its contrast.
async function settle(page) {
  await page.locator('.nav').waitFor()
  await page.waitForLoadState('networkidle', { timeout: 10_000 }).catch(() => {})
  await page.evaluate(() => document.fonts.ready)
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity), null, { timeout: 10_000 }).catch(() => {})
  await page.waitForTimeout(300)
}

async function audit(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(kAxe)
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] })
    // A contrast failure says which colours it measured.
    const what = (n) => {
      const d = n.any?.[0]?.data
      return d?.contrastRatio ? ` (${d.fgColor} on ${d.bgColor}: ${d.contrastRatio})` : ''
    }
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ') + what(n)) }))
  })
}

// One audit of every page per theme, each its own scenario with a server of
// its own, so that the two can run side by side (run.mjs --lane); the
// keyboard checks ride with the dark one.
async function auditEveryPage(page, ctx, theme, keyboard) {
  const s = await seeded(ctx, `a11y-axe-${theme}`)
  s.instance = (await s.call('POST', '/api/instances', { title: '整理本周的销售数据' })).id
  s.board = (await s.call('POST', '/api/kanban/boards', { title: '季度计划', category_id: '' })).id
  await page.setViewportSize({ width: 1280, height: 800 })
  const failures = []
  const counts = {}
  await page.goto(s.core.base + '/chat', { waitUntil: 'load' })
  await setTheme(page, theme)
  for (const p of everyPage(s)) {
    await page.goto(s.core.base + p, { waitUntil: 'load' })
    await settle(page)
    expect(await page.evaluate((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme), `${p} in the ${theme} theme`)
    for (const v of await audit(page)) {
      const key = `${v.id} (${v.impact}) ${theme}`
      counts[key] = (counts[key] ?? 0) + v.targets.length
      if (kFailing.has(v.impact)) failures.push(`${theme} ${p}: ${v.id} [${v.impact}] ${v.targets.length} node(s): ${v.targets.slice(0, 8).join(' | ')}${v.targets.length > 8 ? ' | …' : ''}`)
    }
  }
  await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
  if (keyboard) await keyboardChecks(page, s)
  await s.core.stop()
  const summary = Object.entries(counts).sort().map(([k, n]) => `${k}: ${n}`).join('; ')
  ctx.notes.push(`axe over ${everyPage(s).length} pages, ${theme} theme: ${summary || 'no violation'}`)
  if (failures.length) throw new Error(`critical or serious accessibility violations:\n  ${failures.join('\n  ')}\n  totals: ${summary}`)
}

// The keyboard: the first Tab stop is the skip link, which moves the focus
// past the menu to the page; the next stop is in the page. 新建对话 leaves
// the focus in the composer, ready to type.
async function keyboardChecks(page, s) {
  const focused = () => page.evaluate(() => {
    const a = document.activeElement
    return { test: a?.getAttribute('data-test') ?? '', id: a?.id ?? '', inMain: !!a?.closest('main'), inComposer: !!a?.closest('[data-test=composer-input]'), tag: a?.tagName ?? '' }
  })
  await page.goto(s.core.base + '/login', { waitUntil: 'load' })
  await settle(page)
  await page.keyboard.press('Tab')
  const first = await focused()
  expect(first.test === 'skip-link', `the skip link as the first Tab stop on /login (the focus is on ${JSON.stringify(first)})`)
  await page.keyboard.press('Enter')
  await waitFor(async () => (await focused()).id === 'main', 'the skip link to move the focus to the main content')
  await page.keyboard.press('Tab')
  const next = await focused()
  expect(next.inMain && next.id !== 'main', `the Tab after the skip link to stay in the page (the focus is on ${JSON.stringify(next)})`)

  await page.goto(s.core.base + '/chat', { waitUntil: 'load' })
  await page.locator('[data-test=composer-input]').waitFor()
  await page.locator('[data-test=new-chat]').click()
  await waitFor(async () => (await focused()).inComposer, '新建对话 to move the focus to the composer')
  await page.keyboard.type('你好')
  expect((await page.locator('[data-test=composer-input] textarea').inputValue()) === '你好', 'what is typed after 新建对话 to land in the composer')
}

const kRoutes = [['GET', '/api/settings'], ['GET', '/api/douyin/downloads'], ['GET', '/api/customer-find/tasks']]

export const a11yScenarios = [
  {
    name: 'a11y-axe-light',
    lane: 'a11y-light',
    routes: kRoutes,
    timeoutMs: 900_000,
    run: (page, ctx) => auditEveryPage(page, ctx, 'light', false),
  },
  {
    name: 'a11y-axe-dark',
    lane: 'a11y-dark',
    routes: kRoutes,
    timeoutMs: 900_000,
    run: (page, ctx) => auditEveryPage(page, ctx, 'dark', true),
  },
]

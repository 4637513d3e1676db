// Browser flows of what every user must be able to see and use, beyond
// what axe measures: switches in forced colours (Windows High Contrast),
// every page reflowed into a 320 px wide window, reduced motion, a Douyin
// tab that does not exist, and the server's own words kept behind 详情 on
// a missing notebook or board. One seeded server serves the lane.
import { expect, rawBehindToggle, waitFor } from './helpers.mjs'
import { everyPage } from './a11y.mjs'
import { seeded } from './smallwindow.mjs'

const kRoutes = [['GET', '/api/settings'], ['GET', '/api/douyin/downloads'], ['GET', '/api/customer-find/tasks']]

async function server(ctx) {
  if (!ctx.state.visible) {
    const s = await seeded(ctx, 'visible')
    s.instance = (await s.call('POST', '/api/instances', { title: '整理本周的销售数据' })).id
    s.board = (await s.call('POST', '/api/kanban/boards', { title: '季度计划', category_id: '' })).id
    // Tools both on and off, so that both states are drawn.
    const tools = await s.call('GET', '/api/tools')
    await s.call('PUT', `/api/tools/${encodeURIComponent(tools[0].name)}`, { enabled: false, permission: tools[0].permission })
    ctx.state.visible = s
  }
  return ctx.state.visible
}

async function settle(page) {
  await page.locator('.nav').waitFor()
  await page.waitForLoadState('networkidle', { timeout: 10_000 }).catch(() => {})
}

// Every switch of the page as forced colours draw it: the part that shows
// the track (naive-ui's rail, or the switch itself), its border, its knob
// and whether its state shows in the system's highlight colour.
function switchesDrawn() {
  const probe = (c) => {
    const d = document.createElement('div')
    d.style.color = c
    document.body.append(d)
    const v = getComputedStyle(d).color
    d.remove()
    return v
  }
  const canvas = probe('Canvas')
  const highlight = probe('Highlight')
  const clear = (c) => c === 'transparent' || /^rgba\(.*,\s*0\)$/.test(c)
  const out = []
  for (const sw of document.querySelectorAll('[role=switch]')) {
    const r = sw.getBoundingClientRect()
    if (!r.width || !r.height || !sw.checkVisibility()) continue
    const track = sw.querySelector('.n-switch__rail') ?? sw
    const knob = track.querySelector('.n-switch__button') ?? track.firstElementChild
    const t = getComputedStyle(track)
    const k = knob ? getComputedStyle(knob) : null
    const on = sw.getAttribute('aria-checked') === 'true'
    const faults = []
    if (!(parseFloat(t.borderTopWidth) >= 1 && t.borderTopStyle !== 'none' && t.borderTopColor !== canvas && !clear(t.borderTopColor))) faults.push(`no outline (${t.borderTopWidth} ${t.borderTopStyle} ${t.borderTopColor})`)
    if (!k || clear(k.backgroundColor) || k.backgroundColor === t.backgroundColor) faults.push(`no knob to see (${k?.backgroundColor} on ${t.backgroundColor})`)
    if (on !== (t.backgroundColor === highlight)) faults.push(`${on ? 'on' : 'off'} but its track is ${t.backgroundColor} (highlight ${highlight})`)
    out.push({ name: sw.getAttribute('aria-label') || sw.closest('.n-form-item')?.querySelector('label')?.textContent?.trim() || sw.className, on, faults })
  }
  return out
}

export const visibleScenarios = [
  {
    name: 'forced-colors',
    lane: 'visible',
    routes: kRoutes,
    timeoutMs: 600_000,
    async run(page, ctx) {
      const s = await server(ctx)
      await page.setViewportSize({ width: 1280, height: 800 })
      await page.emulateMedia({ forcedColors: 'active' })
      const faults = []
      const seen = {}
      for (const p of everyPage(s)) {
        await page.goto(s.core.base + p, { waitUntil: 'load' })
        await settle(page)
        if (p === '/tools') await page.locator('[data-test=tool-enabled]').first().waitFor()
        if (p === '/general') await page.locator('.n-switch').first().waitFor()
        for (const sw of await page.evaluate(switchesDrawn)) {
          seen[p] = (seen[p] ?? new Set()).add(sw.on)
          for (const f of sw.faults) faults.push(`${p} ${sw.name}: ${f}`)
        }
      }
      await page.emulateMedia({ forcedColors: 'none' })
      expect(seen['/tools']?.size === 2, `the tools page to show switches on and off (saw ${[...(seen['/tools'] ?? [])]})`)
      expect(seen['/general'], 'the general settings to show their switches')
      expect(!faults.length, `every switch drawn in forced colours:\n  ${[...new Set(faults)].slice(0, 40).join('\n  ')}`)
    },
  },
  {
    name: 'reflow-320',
    lane: 'visible',
    routes: kRoutes,
    timeoutMs: 600_000,
    async run(page, ctx) {
      const s = await server(ctx)
      await page.setViewportSize({ width: 320, height: 640 })
      const wide = []
      for (const p of everyPage(s)) {
        await page.goto(s.core.base + p, { waitUntil: 'load' })
        await settle(page)
        const found = await page.evaluate(() => {
          const main = document.querySelector('main')
          const over = main.scrollWidth - main.clientWidth
          // What reaches past the window's right edge, for the report.
          const past = [...main.querySelectorAll('*')]
            .filter((e) => {
              const b = e.getBoundingClientRect()
              return b.width > 0 && b.right > innerWidth + 1 && !e.closest('.n-data-table, .n-scrollbar-container, .n-tabs-nav-scroll-wrapper, [data-test=kanban-canvas]')
            })
            .slice(0, 3)
            .map((e) => `${e.tagName.toLowerCase()}${e.dataset.test ? `[${e.dataset.test}]` : '.' + [...e.classList].join('.')} ${Math.round(e.getBoundingClientRect().left)}-${Math.round(e.getBoundingClientRect().right)}`)
          return { over, doc: document.documentElement.scrollWidth - innerWidth, past }
        })
        if (found.over > 1 || found.doc > 1) wide.push(`${p}: ${found.over} px wider than the pane (${found.past.join(', ')})`)
      }
      // The notebook's editor in the window, not beside it.
      await page.goto(`${s.core.base}/notebook/${s.notebook}/pages/${s.notebookPage}`, { waitUntil: 'load' })
      const editor = await page.locator('[data-test=page-editor]').boundingBox()
      expect(editor && editor.x >= 0 && editor.x + editor.width <= 321, `the notebook editor inside the 320 px window (${JSON.stringify(editor)})`)
      expect(!wide.length, `every page without a sideways scroll at 320 px:\n  ${wide.join('\n  ')}`)
    },
  },
  {
    name: 'reduced-motion',
    lane: 'visible',
    routes: kRoutes,
    timeoutMs: 180_000,
    async run(page, ctx) {
      const s = await server(ctx)
      await page.emulateMedia({ reducedMotion: 'reduce' })
      // Every transition and animation that starts, with its length.
      const watch = () =>
        page.evaluate(() => {
          window.__moves = []
          for (const type of ['transitionrun', 'animationstart']) {
            document.addEventListener(
              type,
              (e) => {
                const st = getComputedStyle(e.target, e.pseudoElement || null)
                const d = type === 'transitionrun' ? st.transitionDuration : st.animationDuration
                const longest = Math.max(...d.split(',').map((x) => parseFloat(x) * (x.trim().endsWith('ms') ? 1 : 1000)))
                window.__moves.push({ what: `${type} ${e.propertyName ?? e.animationName} on ${e.target.className}`, ms: longest })
              },
              true,
            )
          }
        })
      const slow = async () => (await page.evaluate(() => window.__moves)).filter((m) => m.ms > 20)

      // A dialog opened by a button: its fade and the button's ripple.
      await page.setViewportSize({ width: 1280, height: 800 })
      await page.goto(s.core.base + '/notebook', { waitUntil: 'load' })
      await settle(page)
      await watch()
      await page.locator('[data-test=nb-new]').click()
      await page.locator('[data-test=prompt-input]').waitFor()
      const dialog = await slow()
      await page.locator('[data-test=prompt-input] input').press('Escape')

      // The menu's 更多 hint scrolls the menu at once.
      await page.setViewportSize({ width: 1280, height: 420 })
      await page.goto(s.core.base + '/chat', { waitUntil: 'load' })
      await settle(page)
      await page.locator('[data-test=nav-more]').waitFor()
      await page.evaluate(() => {
        const menu = document.querySelector('.menu')
        window.__tops = []
        menu.addEventListener('scroll', () => window.__tops.push(menu.scrollTop))
      })
      await page.locator('[data-test=nav-more]').click()
      await waitFor(async () => (await page.evaluate(() => window.__tops.length)) > 0, 'the menu to scroll')
      await waitFor(async () => page.evaluate(() => {
        const m = document.querySelector('.menu')
        return window.__tops.at(-1) >= Math.min(240, m.scrollHeight - m.clientHeight) - 1
      }), 'the menu to reach its place')
      const tops = await page.evaluate(() => window.__tops)
      await page.emulateMedia({ reducedMotion: 'no-preference' })
      expect(!dialog.length, `no motion longer than 20 ms when the user asks for less: ${JSON.stringify(dialog.slice(0, 8))}`)
      expect(new Set(tops).size === 1, `the menu to scroll in one step when the user asks for less motion (it passed ${JSON.stringify(tops.slice(0, 10))})`)
    },
  },
  {
    name: 'douyin-unknown-tab',
    lane: 'visible',
    routes: kRoutes,
    timeoutMs: 120_000,
    async run(page, ctx) {
      const s = await server(ctx)
      await page.goto(s.core.base + '/douyin?tab=no-such-tab', { waitUntil: 'load' })
      await page.locator('.n-tabs').waitFor()
      await waitFor(async () => (await page.locator('.n-tabs-tab--active').textContent())?.includes('账号分析'), 'the first tab chosen for an unknown one', 20_000)
      await page.locator('[data-test=dy-search-input]').waitFor()
    },
  },
  {
    name: 'missing-record-words',
    lane: 'visible',
    routes: kRoutes,
    timeoutMs: 120_000,
    async run(page, ctx) {
      const s = await server(ctx)
      const bogus = 'f'.repeat(31) + '0'
      for (const [p, box, raw] of [
        [`/notebook/${bogus}`, '[data-test=nb-missing]', 'notebook not found'],
        [`/kanban/${bogus}`, '[data-test=kanban-missing]', 'kanban board not found'],
      ]) {
        await page.goto(s.core.base + p, { waitUntil: 'load' })
        await page.locator(box).waitFor()
        await rawBehindToggle(page.locator(box), raw)
      }
    },
  },
]

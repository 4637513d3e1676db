// Browser flows of small windows: at 800×600 the menu folds to its icons,
// tables keep their key column on one line, headings stay whole and every
// page keeps its controls; screenshots of the pages at 800×600 and
// 1280×800, light and dark, over data saved through the real routes.
import fs from 'node:fs'
import path from 'node:path'
import { expect, setTheme, shot, waitFor } from './helpers.mjs'
import { api } from './custfind.mjs'
import { author, detail, fans, video } from './douyinfix.mjs'
import { partialAnalysis } from './partial.mjs'

const kPNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
const kLongName = '二〇二五年第三季度华东区域门店销售与库存周转分析报告（终稿）.xlsx'
const kLongDemand = '准备在杭州装修新房、想找靠谱设计师和施工队的年轻业主'

// A server of its own with the fake account service, and data on every page
// the flow looks at: custom models, a library with long names, a notebook
// page, a saved analysis, downloads and a customer-finding task.
export async function seeded(ctx, name) {
  const fake = await ctx.startFakeAccount({
    users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!' }],
    keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
    models: [{ modelType: 'chat', name: '托管助手', cModelKey: 'hosted-chat', endpoints: ['/v1/chat/completions'], contextWindowTokens: 128000 }],
    files: ['/media/v1.mp4', '/img/avatar.png', '/img/cover1.png', '/img/cover2.png', '/img/cover3.png'].map((p) => ({ path: p, base64: kPNG })),
    replies: [{ method: '*', path: '/api/douyin/v1/multi_search', json: { list: [], cursor: '', searchId: 's1', hasMore: false } }],
  })
  const dir = path.join(ctx.root, name)
  const core = await ctx.launchCore({ dir, env: fake.env() })
  const call = async (m, p, b) => {
    const r = await api(core.base, ctx.token, m, p, b)
    expect(r.status === 200, `${m} ${p} to succeed (got ${r.status} ${r.text.slice(0, 300)})`)
    return r.json
  }
  await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })
  for (const [n, model] of [['日常助手（本地部署的通义千问 72B 指令版）', 'qwen2.5-72b-instruct'], ['推理模型', 'deepseek-reasoner']]) {
    await call('POST', '/api/models', { name: n, openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-0123456789', openai_model: model, chat_mode: 'completions', extra_body: {}, max_steps: 40, context_window: 128000 })
  }
  const archiveRoot = path.join(dir, 'library')
  fs.mkdirSync(path.join(archiveRoot, '客户资料与合同扫描件归档'), { recursive: true })
  for (const f of [kLongName, '会议纪要.md', 'README.txt']) fs.writeFileSync(path.join(archiveRoot, f), '本季度的计划进展顺利。')
  await call('PUT', '/api/archives/workspace', { root_path: archiveRoot })
  const nb = await call('POST', '/api/notebooks', { title: '工作笔记' })
  const pg = await call('POST', `/api/notebooks/${nb.id}/pages`, { title: '本周回顾与下周计划', body: '<h2>本周</h2><p>完成了季度报告的初稿。</p>' })
  const base = fake.base
  const videos = [1, 2, 3].map((i) => video(base, i))
  const analysis = await call('PUT', '/api/douyin/analysis', {
    share_url: '', author: author(base), videos, max_cursor: '', has_more: false, selected_aweme_id: '',
    core: { kpis: [{ name: '播放量', week: 1_200_000, month: 5_600_000, weekChange: 0.12, monthChange: -0.03 }], chart: [{ name: '播放', week: 120, month: 560 }] },
    fans: fans(), similar: { list: [] }, trend_compare: null,
    details: { [videos[0].awemeId]: { video: videos[0], playFetched: true, ...detail(base, 1) } },
  })
  const partial = await call('PUT', '/api/douyin/analysis', partialAnalysis())
  for (const v of videos) await call('POST', '/api/douyin/downloads', { aweme_id: v.awemeId, title: `${v.desc}（高清无水印完整版）`, play_url: `${base}/media/v1.mp4` })
  const task = await call('POST', '/api/customer-find/start', {
    platforms: ['douyin'], keyword: '装修', customer_demand: kLongDemand, links: '', target_count: 10, target_region: '', demand_insight: false, keyword_expand: false,
    max_works_per_keyword: 10, max_comments_per_work: 10, min_work_comment_count: 0,
  })
  return { fake, core, call, notebook: nb.id, notebookPage: pg.id, analysis: analysis.id, partial: partial.id, partialWork: partial.videos[0].awemeId, task: task.id, archiveRoot }
}

// The lines the text inside an element takes, in the page: the boxes of its
// text, one line per band of boxes that overlap top to bottom.
const kLines = `(el) => {
  const boxes = []
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.textContent.trim()) continue
    const range = document.createRange()
    range.selectNodeContents(n)
    for (const q of range.getClientRects()) if (q.width > 0) boxes.push(q)
  }
  boxes.sort((a, b) => a.top - b.top)
  let lines = 0
  let bottom = -Infinity
  for (const q of boxes) {
    if ((q.top + q.bottom) / 2 > bottom) {
      lines++
      bottom = q.bottom
    } else bottom = Math.max(bottom, q.bottom)
  }
  return lines
}`

// The measures of one element in the page: its box and the lines its text
// takes.
async function measure(page, selector) {
  return page.locator(selector).first().evaluate((el, lines) => {
    const r = el.getBoundingClientRect()
    return { width: Math.round(r.width), lines: new Function(`return ${lines}`)()(el), right: Math.round(r.right), bottom: Math.round(r.bottom) }
  }, kLines)
}

// Every heading of the pane on one line, and the pane without a sideways
// scroll.
async function paneFits(page, name) {
  const found = await page.evaluate((lines) => {
    const count = new Function(`return ${lines}`)()
    const main = document.querySelector('main.main')
    const broken = [...main.querySelectorAll('h1, h2')].filter((h) => h.offsetParent && count(h) > 1).map((h) => h.textContent.trim())
    return { broken, overflow: main.scrollWidth - main.clientWidth }
  }, kLines)
  expect(found.broken.length === 0, `the headings of ${name} on one line (broken: ${found.broken.join(' | ')})`)
  expect(found.overflow <= 1, `${name} to fit the pane's width (it is ${found.overflow} px wider)`)
}

// A key cell: readable width, one line.
async function keyCell(page, selector, name, min = 120) {
  const m = await measure(page, selector)
  expect(m.width >= min && m.lines === 1, `${name} on one line at least ${min} px wide (${m.width} px, ${m.lines} lines)`)
}

async function at(page, s, p, ready) {
  await page.goto(s.core.base + p, { waitUntil: 'load' })
  await page.locator(ready).first().waitFor()
}

// The pages of the screenshots, with what each shows once its data is there.
function pages(s) {
  return [
    ['chat', '/chat', '[data-test=composer-input]'],
    ['models', '/models', '[data-test=model-row]'],
    ['archives', '/archives', '[data-test=archive-row]'],
    ['notebook', `/notebook/${s.notebook}/pages/${s.notebookPage}`, '[data-test=page-editor]'],
    ['plan', '/plan', '[data-test=plan-heading]'],
    ['skills', '/skills', '[data-test=page-skills] h1'],
    ['douyin-downloads', '/douyin?tab=downloads', '[data-test=dy-download-row]'],
    ['douyin-creator', `/douyin/creator/${s.analysis}`, '[data-test=dy-author-name]'],
    ['douyin-work', `/douyin/creator/${s.analysis}/work/7300000000000001`, '[data-test=dy-work-title]'],
    ['douyin-work-partial', `/douyin/creator/${s.partial}/work/${s.partialWork}`, '[data-test=dy-missing]'],
    ['customer-find', '/marketing/customer-find', '[data-test=cf-task-row]'],
    ['customer-find-task', `/marketing/customer-find/${s.task}`, '[data-test=cf-title]'],
  ]
}

export const smallWindowScenarios = [
  {
    name: 'small-windows',
    lane: 'own',
    routes: [['GET', '/api/settings'], ['GET', '/api/douyin/downloads'], ['GET', '/api/customer-find/tasks']],
    timeoutMs: 240_000,
    async run(page, ctx) {
      const s = await seeded(ctx, 'small-windows')
      const nav = () => measure(page, 'aside.nav')
      await page.setViewportSize({ width: 800, height: 600 })

      // The menu: icons only, unfolded on demand until a page is picked.
      await at(page, s, '/chat', '[data-test=composer-input]')
      expect((await nav()).width <= 64, `the menu folded to its icons at 800 px (${(await nav()).width} px)`)
      await page.locator('[data-test=nav-toggle]').click()
      await waitFor(async () => (await nav()).width >= 150, 'the menu to unfold on demand')
      await page.locator('[data-test=nav-models]').click()
      await page.locator('[data-test=page-models]').waitFor()
      await waitFor(async () => (await nav()).width <= 64, 'the menu to fold again once a page is picked')

      // The composer's row inside the window.
      await at(page, s, '/chat', '[data-test=composer-input]')
      const send = await measure(page, '[data-test=send]')
      expect(send.bottom <= 600 && send.right <= 800, `the send button inside the window (${send.right}, ${send.bottom})`)
      await paneFits(page, 'the chat')

      // Tables keep their key column on one line.
      await at(page, s, '/models', '[data-test=model-row]')
      await keyCell(page, '[data-test=model-row]', 'a model name')
      await paneFits(page, 'the models page')
      await at(page, s, '/archives', '[data-test=archive-row]')
      await keyCell(page, `[data-test=archive-row][data-name="${kLongName}"] .link`, 'a long library name')
      await paneFits(page, 'the library')
      await at(page, s, '/douyin?tab=downloads', '[data-test=dy-download-row]')
      await keyCell(page, '[data-test=dy-download-row]', 'a queued download title')
      await keyCell(page, '[data-test=dy-history-row]', 'a downloaded title')
      await paneFits(page, 'the downloads')
      await at(page, s, '/marketing/customer-find', '[data-test=cf-task-row]')
      await keyCell(page, '[data-test=cf-task-row]', 'a customer-finding task')
      await paneFits(page, 'the customer-finding list')
      await at(page, s, `/marketing/customer-find/${s.task}`, '[data-test=cf-title]')
      await paneFits(page, 'a customer-finding task')

      // The creator's header and the work page.
      await at(page, s, `/douyin/creator/${s.analysis}`, '[data-test=dy-author-name]')
      await keyCell(page, '[data-test=dy-author-name]', "the creator's name", 60)
      await paneFits(page, "the creator's page")
      await at(page, s, `/douyin/creator/${s.analysis}/work/7300000000000001`, '[data-test=dy-work-title]')
      await paneFits(page, 'the work page')

      // The notebook keeps its title input and a wide editor.
      await at(page, s, `/notebook/${s.notebook}/pages/${s.notebookPage}`, '[data-test=page-editor]')
      const title = await page.locator('[data-test=page-title]').boundingBox()
      expect(title && title.width >= 160 && title.x + title.width <= 800, `the page title input visible (${JSON.stringify(title)})`)
      const editor = await page.locator('[data-test=page-editor] .ProseMirror').boundingBox()
      expect(editor && editor.width >= 300, `the editor at least 300 px wide (${editor?.width} px)`)
      await paneFits(page, 'the notebook')

      // Headings stay whole.
      for (const [p, ready, name] of [['/plan', '[data-test=plan-heading]', 'the plan'], ['/skills', '[data-test=page-skills] h1', 'the skills']]) {
        await at(page, s, p, ready)
        await paneFits(page, name)
      }
      expect((await measure(page, '[data-test=page-skills] h1')).lines === 1, 'the skills heading on one line')

      // A wide window: the menu unfolded; folded on demand, and so it stays.
      await page.setViewportSize({ width: 1280, height: 800 })
      await at(page, s, '/chat', '[data-test=composer-input]')
      expect((await nav()).width >= 150, 'the menu unfolded at 1280 px')
      await page.locator('[data-test=nav-toggle]').click()
      await waitFor(async () => (await nav()).width <= 64, 'the menu to fold on demand')
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=composer-input]').waitFor()
      expect((await nav()).width <= 64, 'the folded menu to stay folded after a reload')
      await page.locator('[data-test=nav-toggle]').click()
      await waitFor(async () => (await nav()).width >= 150, 'the menu to unfold again')
      await s.core.stop()
    },
  },
  {
    name: 'small-window-screenshots',
    lane: 'own',
    routes: [['GET', '/api/settings'], ['GET', '/api/douyin/downloads'], ['GET', '/api/customer-find/tasks']],
    timeoutMs: 420_000,
    async run(page, ctx) {
      const s = await seeded(ctx, 'small-window-screenshots')
      for (const [w, h] of [[800, 600], [1280, 800]]) {
        await page.setViewportSize({ width: w, height: h })
        for (const [name, p, ready] of pages(s)) {
          for (const theme of ['light', 'dark']) {
            await at(page, s, p, ready)
            await setTheme(page, theme)
            await page.locator(ready).first().waitFor()
            // The charts end their opening animation first.
            await page.waitForTimeout(name.startsWith('douyin-') ? 1200 : 400)
            await shot(page, ctx, `${name}-${w}x${h}-${theme}`)
          }
        }
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
      await s.core.stop()
    },
  },
]

// Browser scenarios of the workspace pages against the real server, then
// screenshots of every workspace page with the data the flows left behind.
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { expect, open, rawBehindToggle, setTheme, shot, waitFor, watchToasts } from './helpers.mjs'

const kPeers = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'testing', 'mcppeers')
const kEverything = path.join(kPeers, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js')

// A 1×1 PNG.
const kPNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

async function prompt(page, text) {
  await page.locator('[data-test=prompt-input] input').fill(text)
  await page.locator('[data-test=prompt-ok]').click()
}

// Records every text an element shows from now on.
async function watchText(page, selector) {
  await page.evaluate((sel) => {
    const seen = (window.__seen = [])
    const note = () => {
      const t = document.querySelector(sel)?.textContent ?? ''
      if (t && seen[seen.length - 1] !== t) seen.push(t)
    }
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true })
  }, selector)
  return () => page.evaluate(() => window.__seen)
}

// The local day as YYYY-MM-DD, as the pages show it.
function localDay(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

// Confirms the open warning dialog with its button of that text.
async function confirmDialog(page, text) {
  await page.locator('.n-dialog .n-button', { hasText: text }).last().click()
}

// The reference MCP server over streamable HTTP on a free loopback port,
// pinned to 127.0.0.1 by the peers' preload.
async function startHTTPPeer() {
  const port = await new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
  const child = spawn(process.execPath, ['--import', 'file://' + path.join(kPeers, 'loopback.mjs'), kEverything, 'streamableHttp'], {
    cwd: kPeers,
    env: { ...process.env, PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let out = ''
  child.stdout.on('data', (d) => (out += d))
  child.stderr.on('data', (d) => (out += d))
  await waitFor(async () => out.includes(String(port)) || child.exitCode !== null, 'the reference server to listen', 60_000)
  if (child.exitCode !== null) throw new Error(`the reference server exited: ${out}`)
  return { url: `http://127.0.0.1:${port}/mcp`, close: () => child.kill('SIGTERM') }
}

// Approves any tool call the run waits on, until it is over.
async function finishRun(ctx, id) {
  await waitFor(async () => {
    const snap = (await ctx.api('GET', `/api/instances/${id}`)).json
    for (const p of snap?.pending ?? []) if (p.kind === 'approval') await ctx.api('POST', `/api/instances/${id}/approve`, { call_id: p.call_id, approved: true })
    return ['completed', 'failed', 'cancelled'].includes(snap?.instance?.status)
  }, 'the agent run to finish', 45_000)
}

export const workspaceScenarios = [
  {
    name: 'archive',
    routes: [['GET', '/api/archives/workspace'], ['GET', '/api/archives/search']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const root = path.join(ctx.dataDir, '..', 'library')
      fs.mkdirSync(root, { recursive: true })
      await open(page, ctx, '/archives')
      await page.locator('[data-test=archive-path] input').fill(root)
      await page.locator('[data-test=archive-path-set]').click()
      await page.locator('[data-test=archive-state]', { hasText: root }).waitFor()
      // Upload by dropping a file on the page.
      const dt = await page.evaluateHandle(() => {
        const d = new DataTransfer()
        d.items.add(new File(['本季度的独角兽计划进展顺利，预算已确认。'], '季度报告.txt', { type: 'text/plain' }))
        return d
      })
      await page.dispatchEvent('[data-test=page-archives]', 'dragover', { dataTransfer: dt })
      await page.locator('[data-test=archive-drop]').waitFor()
      await page.dispatchEvent('[data-test=page-archives]', 'drop', { dataTransfer: dt })
      await page.locator('[data-test=archive-row][data-name="季度报告.txt"]').waitFor()
      expect(fs.existsSync(path.join(root, '季度报告.txt')), 'the dropped file in the library folder')
      // Found by its content, with a snippet.
      await page.locator('[data-test=archive-search] input').fill('独角兽')
      await waitFor(async () => {
        await page.locator('[data-test=archive-search-btn]').click()
        return (await page.locator('[data-test=archive-snippet]', { hasText: '独角兽' }).count()) > 0
      }, 'a content hit with its snippet', 40_000)
      await page.locator('[data-test=archive-search] input').fill('')
      await page.locator('[data-test=archive-search-btn]').click()
      // Rename, delete, and undo the delete.
      const row = () => page.locator('[role=row]', { has: page.locator('[data-test=archive-row][data-name="季度报告.txt"]') })
      await row().locator('[data-test=archive-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '重命名' }).click()
      await prompt(page, '年度报告.txt')
      await page.locator('[data-test=archive-row][data-name="年度报告.txt"]').waitFor()
      expect(fs.existsSync(path.join(root, '年度报告.txt')), 'the renamed file on disk')
      const renamed = page.locator('[role=row]', { has: page.locator('[data-test=archive-row][data-name="年度报告.txt"]') })
      await renamed.locator('[data-test=archive-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '删除' }).click()
      await waitFor(async () => (await page.locator('[data-test=archive-row][data-name="年度报告.txt"]').count()) === 0, 'the file to leave the list')
      await page.locator('[data-test=archive-undo]').click()
      await page.locator('[data-test=archive-row][data-name="年度报告.txt"]').waitFor()
      expect(fs.existsSync(path.join(root, '年度报告.txt')), 'the restored file on disk')
    },
  },
  {
    name: 'notebook',
    routes: [['GET', '/api/notebooks'], ['POST', '/api/ai/organize-mindmap', {}]],
    after: ['create-model'],
    timeoutMs: 120_000,
    async run(page, ctx) {
      await open(page, ctx, '/notebook')
      await page.locator('[data-test=nb-new]').click()
      await prompt(page, '工作笔记')
      await page.locator('[data-test=nb-book][data-title=工作笔记]').waitFor()
      await page.locator('[data-test=page-row]').first().click()
      await page.locator('[data-test=page-title]').fill('本周回顾')
      const editor = page.locator('[data-test=page-editor] .ProseMirror')
      await editor.click()
      await page.keyboard.press('Control+A')
      await page.keyboard.press('Delete')
      await page.keyboard.type('完成的事')
      await page.locator('[data-test=ed-h2]').click()
      await page.keyboard.press('End')
      await page.keyboard.press('Enter')
      await page.keyboard.type('上线了新版本，修好了登录问题')
      await page.keyboard.press('Enter')
      await page.keyboard.type('问题')
      await page.locator('[data-test=ed-h3]').click()
      await page.keyboard.press('End')
      await page.keyboard.press('Enter')
      await page.keyboard.type('测试环境不稳定')
      await page.locator('[data-test=ed-image-file]').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: kPNG })
      await editor.locator('img[src^="/api/notebooks/"]').waitFor()
      // A click on 保存 while the page is saving itself counts: it waits for
      // that save and says so (the page's writes are held back meanwhile).
      let release
      const held = new Promise((r) => (release = r))
      const pagePut = /\/api\/notebooks\/[^/]+\/pages\/[^/?]+$/
      await page.route(pagePut, async (route) => {
        if (route.request().method() === 'PUT') await held
        await route.continue()
      })
      await editor.click()
      await page.keyboard.press('Control+End')
      await page.keyboard.type('。')
      await page.locator('[data-test=save-state][data-state=saving]').waitFor()
      let toasts = await watchToasts(page)
      await page.locator('[data-test=page-save]').click()
      release()
      await toasts.saw('已保存')
      await page.unroute(pagePut)
      const [nbId, pageId] = new URL(page.url()).pathname.split('/').filter(Boolean).filter((_, i) => i === 1 || i === 3)
      ctx.state.page = { nbId, pageId, title: '本周回顾' }
      let stored = (await ctx.api('GET', `/api/notebooks/${nbId}/pages/${pageId}`)).json
      expect(stored.title === '本周回顾' && stored.body.includes('<h2>完成的事</h2>') && stored.body.includes('<h3>问题</h3>') && stored.body.includes('/images/'), `the saved page (got ${JSON.stringify(stored)})`)
      await page.locator('[data-test=view-map]').click()
      await page.locator('[data-test=mind-node]', { hasText: '完成的事' }).waitFor()

      // Organise: the preview grows while the model writes, then replaces
      // the page on request.
      const organized = ['<h2>成果</h2>', '<p>新版本上线</p>', '<p>登录问题已修复</p>', '<h2>风险</h2>', '<p>测试环境不稳定</p>']
      ctx.fake.clear()
      ctx.fake.script({ text: organized, delayMs: 200 })
      const seen = await watchText(page, '[data-test=organize-preview]')
      await page.locator('[data-test=organize]').click()
      await page.locator('[data-test=organize-apply]:not([disabled])').waitFor({ timeout: 30_000 })
      const grown = await seen()
      expect(grown.length >= 2 && grown[0].includes('成果') && !grown[0].includes('风险'), `the preview to grow (saw ${JSON.stringify(grown)})`)
      toasts = await watchToasts(page)
      await page.locator('[data-test=organize-apply]').click()
      await toasts.saw('已保存')
      stored = (await ctx.api('GET', `/api/notebooks/${nbId}/pages/${pageId}`)).json
      expect(stored.body.includes('<h2>风险</h2>') && !stored.body.includes('完成的事'), `the organised body saved (got ${stored.body})`)

      // Stored HTML runs nothing and keeps only the allowed tags.
      await ctx.api('PUT', `/api/notebooks/${nbId}/pages/${pageId}`, { title: '本周回顾', body: '<h2>安全</h2><p>文字<img src="x" onerror="window.__pwned=1"></p><script>window.__pwned=1</script><iframe src="https://example.com"></iframe>' })
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=page-editor] .ProseMirror h2', { hasText: '安全' }).waitFor()
      expect(!(await page.evaluate(() => window.__pwned)), 'stored script not to run')
      expect((await page.locator('[data-test=page-editor] iframe, [data-test=page-editor] script').count()) === 0, 'no frame or script in the editor')
    },
  },
  {
    name: 'notebook-live',
    routes: [['GET', '/api/notebooks/live']],
    after: ['notebook', 'chat-stream'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const { nbId, pageId } = ctx.state.page
      await open(page, ctx, `/notebook/${nbId}/pages/${pageId}`)
      await page.locator('[data-test=page-editor] .ProseMirror').waitFor()
      ctx.fake.clear()
      ctx.fake.script({ tools: [{ name: 'UpdateNotebookPage', arguments: { notebook_id: nbId, page_id: pageId, body: '<h2>智能体改过</h2><p>新的内容</p>' } }] }, { text: ['已更新页面。'] })
      const inst = (await ctx.api('POST', '/api/instances', { title: '改笔记' })).json
      const sent = await ctx.api('POST', `/api/instances/${inst.id}/messages`, { content: '把这页改一下' })
      expect(sent.status === 202, `the message to be accepted (got ${sent.status} ${sent.text})`)
      await finishRun(ctx, inst.id)
      await page.locator('[data-test=page-editor] .ProseMirror h2', { hasText: '智能体改过' }).waitFor({ timeout: 20_000 })
    },
  },
  {
    name: 'kanban',
    routes: [['GET', '/api/kanban/boards']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      await open(page, ctx, '/kanban')
      await page.locator('[data-test=board-new]').click()
      await prompt(page, '发布准备')
      await page.waitForURL(/\/kanban\/[0-9a-f]+$/)
      const boardId = new URL(page.url()).pathname.split('/').pop()
      const cols = page.locator('[data-test=kanban-column]')
      await cols.first().waitFor()
      if ((await cols.count()) < 2) {
        await page.locator('[data-test=column-new]').click()
        await prompt(page, '进行中')
      }
      await waitFor(async () => (await cols.count()) >= 2, 'two cards')
      const first = cols.nth(0)
      const second = cols.nth(1)
      for (const t of ['写发布说明', '检查安装包']) {
        await first.locator('[data-test=item-add] input').fill(t)
        await first.locator('[data-test=item-add] input').press('Enter')
        await first.locator('[data-test=kanban-item]', { hasText: t }).waitFor()
      }
      await first.locator('[data-test=kanban-item]', { hasText: '写发布说明' }).locator('[data-test=item-done]').click()
      // The click saves in the background: the board is read until it shows.
      let board0
      await waitFor(async () => {
        board0 = (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json
        return board0.columns[0].items.some((i) => i.title === '写发布说明' && i.done)
      }, 'the item marked done')
      const c0 = board0.columns[0].id
      const c1 = board0.columns[1].id
      // Drag one item to the other card.
      await first.locator('[data-test=kanban-item]', { hasText: '检查安装包' }).dragTo(second.locator('.ct'))
      await second.locator('[data-test=kanban-item]', { hasText: '检查安装包' }).waitFor()
      const moved = (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json
      expect(moved.columns.find((c) => c.id === c1).items.some((i) => i.title === '检查安装包'), 'the item in the second card')
      // Undo puts it back through the restore route.
      await page.locator('[data-test=kanban-undo]').click()
      await first.locator('[data-test=kanban-item]', { hasText: '检查安装包' }).waitFor()
      const back = (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json
      expect(back.columns.find((c) => c.id === c0).items.some((i) => i.title === '检查安装包'), 'the item back in the first card')
      // Zoom is saved.
      // A reload of the board that the undo's change brings may still
      // arrive and put the unsaved zoom back: zoom again until it is saved.
      await waitFor(async () => {
        if ((await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json.viewport_zoom > 1) return true
        await page.locator('[data-test=kanban-canvas]').hover()
        await page.mouse.wheel(0, -300)
        await page.waitForTimeout(1000)
        return false
      }, 'the zoom to be saved', 60_000)
      ctx.state.board = boardId
    },
  },
  {
    name: 'plan-graph',
    routes: [['GET', '/api/plan/items?unscheduled=1'], ['GET', '/api/graph']],
    after: ['notebook'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const { title } = ctx.state.page
      await open(page, ctx, '/plan')
      const today = await page.evaluate(() => {
        const d = new Date()
        const p = (n) => String(n).padStart(2, '0')
        return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
      })
      await page.locator(`[data-test=plan-day][data-day="${today}"] .plus`).click({ force: true })
      await page.locator('[data-test=plan-title] input').fill('复盘会议')
      await page.locator('[data-test=plan-save]').click()
      const chip = page.locator('[data-test=plan-item][data-title=复盘会议]')
      await chip.waitFor()
      await chip.click()
      await page.locator('[data-test=plan-ref-add]').click()
      await page.keyboard.type(title.slice(0, 2))
      await page.locator('.n-base-select-option', { hasText: title }).first().click()
      // The reference shows the page's title.
      await page.locator('[data-test=plan-ref][data-kind=notebook_page]', { hasText: title }).waitFor()
      await page.locator('[data-test=plan-graph]').click()
      await page.waitForURL(/\/graph\?/)
      await page.locator('[data-test=graph-node]', { hasText: title.slice(0, 13) }).waitFor()
      await page.locator('[data-test=graph-edge]').first().waitFor()

      // The other way round: the page links to the plan item, and the link
      // opens the item in the calendar.
      const { nbId, pageId } = ctx.state.page
      await open(page, ctx, `/notebook/${nbId}/pages/${pageId}`)
      await page.locator('[data-test=page-link-add]').click()
      await page.keyboard.type('复盘')
      await page.locator('.n-base-select-option', { hasText: '计划 · 复盘会议' }).click()
      const link = page.locator('[data-test=page-link]', { hasText: '复盘会议' })
      await link.waitFor()
      const stored = (await ctx.api('GET', `/api/notebooks/${nbId}/pages/${pageId}`)).json
      expect(stored.links.some((l) => l.kind === 'plan_item' && l.title === '复盘会议'), `the page's link to the plan item (got ${JSON.stringify(stored.links)})`)
      await link.locator('a').click()
      await page.waitForURL(/\/plan\?item=/)
      expect((await page.locator('[data-test=plan-title] input').inputValue()) === '复盘会议', 'the linked item opened')
      await page.keyboard.press('Escape')
    },
  },
  {
    name: 'kanban-categories',
    routes: [['GET', '/api/kanban/categories']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      await open(page, ctx, '/kanban')
      await page.locator('[data-test=category-new]').click()
      await prompt(page, '工作')
      const work = page.locator('[data-test=kanban-category][data-title=工作]')
      await work.waitFor()
      // A sub-category, and a board made while it is chosen lands in it.
      await work.locator('[data-test=category-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '新建子分类' }).click()
      await prompt(page, '季度目标')
      await page.locator('[data-test=kanban-category][data-title=季度目标]').waitFor()
      await page.locator('[data-test=board-new]').click()
      await prompt(page, '第一季度')
      await page.waitForURL(/\/kanban\/[0-9a-f]+$/)
      const boardId = new URL(page.url()).pathname.split('/').pop()
      const cats = (await ctx.api('GET', '/api/kanban/categories')).json
      const workCat = cats.find((c) => c.title === '工作')
      const sub = cats.find((c) => c.title === '季度目标')
      expect(sub?.parent_id === workCat?.id, `the sub-category under 工作 (got ${JSON.stringify(cats)})`)
      expect((await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json.category_id === sub.id, 'the board in the sub-category')
      // The parent shows the boards of the categories below it.
      await open(page, ctx, '/kanban')
      await page.locator('[data-test=kanban-category][data-title=工作]').click()
      await page.locator('[data-test=board-card][data-title=第一季度]').waitFor()
      // Rename.
      await page.locator('[data-test=kanban-category][data-title=工作] [data-test=category-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '重命名' }).click()
      await prompt(page, '工作项目')
      await page.locator('[data-test=kanban-category][data-title=工作项目]').waitFor()
      expect((await ctx.api('GET', '/api/kanban/categories')).json.some((c) => c.id === workCat.id && c.title === '工作项目'), 'the renamed category stored')
      // Move the sub-category to the top, then back under its parent.
      // The menu of the rename may still be fading out: its options would
      // match beside the new menu's.
      await waitFor(async () => (await page.locator('.n-dropdown-option').count()) === 0, 'the last menu closed')
      await page.locator('[data-test=kanban-category][data-title=季度目标] [data-test=category-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '移动到' }).click()
      await page.locator('[data-test=category-move-target]').click()
      await page.locator('.n-base-select-option', { hasText: '顶层' }).click()
      await page.locator('.n-dialog .n-button', { hasText: '移动' }).click()
      await waitFor(async () => (await ctx.api('GET', '/api/kanban/categories')).json.find((c) => c.id === sub.id)?.parent_id === '', 'the sub-category at the top')
      await ctx.api('POST', `/api/kanban/categories/${sub.id}/move`, { parent_id: workCat.id })
      await page.reload({ waitUntil: 'load' })
      // Deleting the parent takes the sub-category and its board along,
      // after the dialog names what goes.
      await page.locator('[data-test=kanban-category][data-title=工作项目] [data-test=category-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '删除' }).click()
      await page.locator('.n-dialog', { hasText: '1 个子分类和1 个看板' }).waitFor()
      await confirmDialog(page, '删除')
      await waitFor(async () => (await page.locator('[data-test=kanban-category]').count()) === 0, 'the categories to leave the list')
      expect((await ctx.api('GET', `/api/kanban/boards/${boardId}`)).status === 404, 'the board deleted with its category')
      await page.locator('[data-test=board-card][data-title=第一季度]').waitFor({ state: 'detached' })
      // A category to show in the screenshots.
      const keep = (await ctx.api('POST', '/api/kanban/categories', { title: '产品发布', parent_id: '', color: 'sky' })).json
      if (ctx.state.board) await ctx.api('POST', `/api/kanban/boards/${ctx.state.board}/move`, { category_id: keep.id })
    },
  },
  {
    name: 'knowledge',
    routes: [['GET', '/api/project/tree'], ['GET', '/api/project/accept']],
    after: ['archive'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      await open(page, ctx, '/knowledge')
      const input = page.locator('[data-test=knowledge-file]')
      // A type outside the accepted list is refused before it is sent.
      const refused = await watchToasts(page)
      await input.setInputFiles({ name: 'setup.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') })
      await refused.saw('不支持的文件类型')
      await input.setInputFiles({ name: '产品手册.md', mimeType: 'text/markdown', buffer: Buffer.from('# 产品手册\n\n安装、配置和常见问题。') })
      await page.locator('[data-test=knowledge-row][data-name="产品手册.md"]').waitFor()
      // Taken over from the library.
      await page.locator('button', { hasText: '从文件库加入' }).click()
      await page.locator('.n-modal .n-base-selection').click()
      await page.keyboard.type('年度')
      await page.locator('.n-base-select-option', { hasText: '年度报告.txt' }).click()
      await page.locator('[data-test=knowledge-row][data-name="年度报告.txt"]').waitFor()
      // Rename, delete and undo.
      const row = (name) => page.locator('[role=row]', { has: page.locator(`[data-test=knowledge-row][data-name="${name}"]`) })
      await row('产品手册.md').locator('[data-test=knowledge-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '重命名' }).click()
      await prompt(page, '使用手册.md')
      await page.locator('[data-test=knowledge-row][data-name="使用手册.md"]').waitFor()
      await row('使用手册.md').locator('[data-test=knowledge-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '删除' }).click()
      await page.locator('[data-test=knowledge-row][data-name="使用手册.md"]').waitFor({ state: 'detached' })
      await page.locator('[data-test=knowledge-undo]').click()
      await page.locator('[data-test=knowledge-row][data-name="使用手册.md"]').waitFor()
      const nodes = (await ctx.api('GET', '/api/project/nodes')).json?.items ?? []
      expect(nodes.some((n) => n.name === '使用手册.md') && nodes.some((n) => n.name === '年度报告.txt'), `both files in the knowledge base (got ${JSON.stringify(nodes.map((n) => n.name))})`)
      // The file is previewed through its file route.
      await page.locator('[data-test=knowledge-row][data-name="使用手册.md"] a').click()
      await page.locator('.n-modal iframe[sandbox], .n-modal pre, .n-modal img').first().waitFor()
      await page.keyboard.press('Escape')
    },
  },
  {
    name: 'datasources',
    routes: [['GET', '/api/datasources']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      if (!fs.existsSync(kEverything)) throw new Error(`${kEverything} is missing: run scripts/bootstrap (npm ci in testing/mcppeers)`)
      const peer = await startHTTPPeer()
      try {
        await open(page, ctx, '/datasources')
        await page.locator('button', { hasText: '新建分类' }).click()
        await prompt(page, '测试数据')
        await page.locator('.cats a', { hasText: '测试数据' }).waitFor()
        const cat = (await ctx.api('GET', '/api/datasource-categories')).json.find((c) => c.name === '测试数据')
        // A broken document is refused, the server's words behind 详情.
        await page.locator('button', { hasText: '导入 JSON' }).click()
        const broken = JSON.stringify({ category_id: cat.id, servers: {} })
        const refused = await ctx.api('POST', '/api/datasources', JSON.parse(broken))
        expect(refused.status === 400 && refused.json?.error, `the broken document refused (got ${refused.status} ${refused.text})`)
        await page.locator('.n-modal textarea').fill(broken)
        await page.locator('.n-modal button', { hasText: '保存' }).click()
        await rawBehindToggle(page.locator('[data-test=toast]').first(), refused.json.error)
        await page.locator('.n-modal textarea').fill(JSON.stringify({ category_id: cat.id, mcpServers: { everything: { url: peer.url } } }, null, 2))
        await page.locator('.n-modal button', { hasText: '保存' }).click()
        const card = page.locator('[data-test=datasource-card]', { hasText: 'everything' })
        await card.waitFor()
        await card.locator('text=测试数据').waitFor()
        // An imported datasource is linked at once; disconnected, it is
        // connected again with a key: the key goes to the server, the page
        // shows the state and the tools.
        const disconnect = card.locator('button', { hasText: '断开' })
        const connect = card.locator('button', { hasText: '连接' })
        await waitFor(async () => (await disconnect.count()) + (await connect.count()) > 0, 'the card to offer connect or disconnect')
        if (await disconnect.count()) {
          await disconnect.click()
          await card.locator('[data-test=datasource-state]', { hasText: '未接入' }).waitFor()
        }
        await connect.click()
        await page.locator('.n-modal input[type=password]').fill('e2e-datasource-key')
        await page.locator('.n-modal button', { hasText: '连接' }).click()
        await card.locator('[data-test=datasource-state]', { hasText: '已连接' }).waitFor({ timeout: 60_000 })
        await card.locator('text=个工具').waitFor({ timeout: 30_000 })
        expect(!(await page.content()).includes('e2e-datasource-key'), 'the key to stay out of the page')
        const ds = (await ctx.api('GET', '/api/datasources')).json.find((d) => d.code === 'everything')
        expect(ds?.connected && ds.mcp_server_id, `the datasource connected (got ${JSON.stringify(ds)})`)
        await card.locator('button', { hasText: '断开' }).click()
        await card.locator('[data-test=datasource-state]', { hasText: '未接入' }).waitFor()
        expect(!(await ctx.api('GET', '/api/datasources')).json.find((d) => d.code === 'everything').mcp_server_id, 'the datasource disconnected')
      } finally {
        peer.close()
      }
    },
  },
  {
    // An agent writes today's briefing, the user's profile and the
    // discover feeds through its tools; the pages show what it wrote.
    name: 'agent-content',
    routes: [['GET', '/api/briefings'], ['GET', '/api/profile'], ['GET', '/api/discover/news']],
    after: ['chat-stream'],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const day = localDay()
      // A followed account, added in the page.
      await open(page, ctx, '/discover')
      await page.locator('.n-tabs-tab', { hasText: '关注' }).click()
      await page.locator('button', { hasText: '添加关注' }).click()
      await page.getByPlaceholder('平台，例如 微博').fill('微博')
      await page.getByPlaceholder('账号').fill('halvora_news')
      await page.getByPlaceholder('显示名称（可选）').fill('Halvora 资讯')
      await page.locator('.n-modal button', { hasText: '关注' }).click()
      await page.locator('.follow', { hasText: 'Halvora 资讯' }).waitFor()
      const follow = (await ctx.api('GET', '/api/discover/follows')).json.find((f) => f.handle === 'halvora_news')
      expect(follow, 'the follow stored')

      const at = new Date().toISOString()
      ctx.fake.clear()
      ctx.fake.script(
        {
          tools: [
            { name: 'SaveBriefing', arguments: { day, items: [{ body: '**今日要点**：新版本已经上线，登录问题修复。' }, { body: '下午 3 点复盘会议，记得带上测试报告。' }, { body: '测试环境仍不稳定，建议今天排查。' }] } },
            { name: 'SaveUserProfile', arguments: { display_name: '小林', summary: '独立开发者，在做一款桌面效率工具，关心产品发布和用户反馈。', items: [{ kind: 'persona', title: '身份', content: '独立开发者' }, { kind: 'work', title: '项目', content: '桌面效率工具 Halvora' }, { kind: 'interest', title: '兴趣', content: '开源软件与设计' }, { kind: 'focus', title: '本月重点', content: '发布新版本' }] } },
            { name: 'ReplaceDiscoverNews', arguments: { day, items: [{ source: '科技日报', region: '国内', title: '本地优先软件受到更多关注', summary: '越来越多的工具把数据留在用户自己的电脑上。', url: 'https://example.com/local-first', published_at: at }, { source: 'Reuters', region: '全球', title: 'Open models keep closing the gap', summary: 'New releases narrow the difference on common benchmarks.', url: 'https://example.com/open-models', published_at: at }] } },
            { name: 'ReplaceDiscoverHots', arguments: { day, platform: '微博', items: [{ title: '新版本发布', heat: '128万' }, { title: '效率工具推荐', heat: '96万' }, { title: '周末去哪儿', heat: '51万' }] } },
            { name: 'ReplaceDiscoverHots', arguments: { day, platform: '知乎', items: [{ title: '如何管理自己的笔记？', heat: '3.2万' }, { title: '看板方法真的有用吗', heat: '1.8万' }] } },
            { name: 'ReplaceDiscoverFollowPosts', arguments: { day, follow_id: follow.id, items: [{ text: '今天发布了 Halvora 的新版本，欢迎试用并反馈！', likes: '236', published_at: at, url: 'https://example.com/post/1' }] } },
          ],
        },
        { text: ['都整理好了。'] },
      )
      const inst = (await ctx.api('POST', '/api/instances', { title: '今日简报' })).json
      const sent = await ctx.api('POST', `/api/instances/${inst.id}/messages`, { content: '写今天的简报，整理资讯和我的资料' })
      expect(sent.status === 202, `the message to be accepted (got ${sent.status} ${sent.text})`)
      await finishRun(ctx, inst.id)
      const snap = (await ctx.api('GET', `/api/instances/${inst.id}`)).json
      const failedTools = (snap.messages ?? []).filter((m) => m.role === 'tool' && /error|failed|失败/i.test(m.content ?? '') && !/"ok"/.test(m.content ?? ''))
      expect(!failedTools.length, `the tools to succeed (got ${JSON.stringify(failedTools.map((m) => m.content))})`)

      await open(page, ctx, '/briefing')
      await page.locator('[data-test=briefing-item]', { hasText: '复盘会议' }).waitFor()
      // The markdown renderer loads on first use; then the bold text shows.
      await page.locator('[data-test=briefing-item] strong', { hasText: '今日要点' }).waitFor()
      await open(page, ctx, '/profile')
      await page.locator('[data-test=profile-item]', { hasText: '独立开发者' }).waitFor()
      await open(page, ctx, '/discover')
      await page.locator('[data-test=discover-news]', { hasText: '本地优先软件' }).waitFor()
      await open(page, ctx, '/discover/hot')
      await page.locator('[data-test=discover-hot]', { hasText: '效率工具推荐' }).waitFor()
      await page.locator('.n-tabs-tab', { hasText: '关注' }).click()
      await page.locator('[data-test=discover-post]', { hasText: '新版本' }).waitFor()
    },
  },
  {
    name: 'profile',
    routes: [['GET', '/api/profile']],
    after: ['agent-content'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      await open(page, ctx, '/profile')
      await page.locator('[data-test=profile-item]').first().waitFor()
      await page.locator('[data-test=profile-clear]').click()
      await confirmDialog(page, '清空')
      await page.locator('[data-test=profile-item]').first().waitFor({ state: 'detached' })
      expect((await ctx.api('GET', '/api/profile')).json.empty === true, 'the profile cleared')
      // Onboarding opens its conversation, and the run shows in the inbox.
      ctx.fake.clear()
      ctx.fake.script({ text: ['你好！我想先了解一下你：你平时主要做什么工作？'] })
      await page.locator('[data-test=profile-onboarding]').click()
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      await page.locator('[data-test=assistant-message]', { hasText: '平时主要做什么' }).waitFor({ timeout: 30_000 })
      await open(page, ctx, '/inbox')
      await page.locator('[data-test=inbox-row]', { hasText: '初次引导' }).first().waitFor()
      // The profile is written again for the screenshots.
      ctx.fake.clear()
      ctx.fake.script(
        { tools: [{ name: 'SaveUserProfile', arguments: { display_name: '小林', summary: '独立开发者，在做一款桌面效率工具，关心产品发布和用户反馈。', items: [{ kind: 'persona', title: '身份', content: '独立开发者，常住杭州' }, { kind: 'work', title: '项目', content: '桌面效率工具 Halvora' }, { kind: 'interest', title: '兴趣', content: '开源软件与界面设计' }, { kind: 'focus', title: '本月重点', content: '发布新版本并收集反馈' }] } }] },
        { text: ['已保存。'] },
      )
      const inst = (await ctx.api('POST', '/api/instances', { title: '更新资料' })).json
      await ctx.api('POST', `/api/instances/${inst.id}/messages`, { content: '记下我的资料' })
      await finishRun(ctx, inst.id)
      expect((await ctx.api('GET', '/api/profile')).json.empty === false, 'the profile written again')
    },
  },
  {
    name: 'workspace-screenshots',
    after: ['archive', 'notebook', 'kanban', 'plan-graph', 'knowledge', 'agent-content'],
    timeoutMs: 240_000,
    async run(page, ctx) {
      await page.setViewportSize({ width: 1280, height: 800 })
      await seedWorkspace(ctx)
      const { nbId, pageId } = ctx.state.page
      const pages = [
        ['dashboard', 'dashboard'],
        ['archives', 'archives'],
        ['knowledge', 'knowledge'],
        ['notebook', `notebook/${nbId}/pages/${pageId}`],
        ['notebook-map', `notebook/${nbId}/pages/${pageId}`, async () => page.locator('[data-test=view-map]').click().then(() => page.locator('[data-test=mind-node]').first().waitFor())],
        ['plan', 'plan'],
        ['plan-week', 'plan', async () => page.locator('[data-test=plan-week]').click()],
        ['plan-item', `plan?item=${ctx.state.planItem}`, async () => page.locator('[data-test=plan-ref]').nth(2).waitFor()],
        ['kanban-list', 'kanban'],
        ['kanban', `kanban/${ctx.state.board}`],
        ['briefing', 'briefing'],
        ['graph', `graph?seed_kind=notebook_page&seed_id=${pageId}&seed_aux=${nbId}`],
        ['atlas', 'atlas'],
        ['discover', 'discover'],
        ['discover-hot', 'discover/hot'],
        ['datasources', 'datasources'],
        ['profile', 'profile'],
      ]
      // The welcome guide shows on the first visit of the dashboard, in
      // both themes, before it is closed for good.
      await open(page, ctx, '/dashboard')
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme)
        await page.locator('[data-test=welcome-guide]').waitFor()
        await page.waitForTimeout(400)
        await shot(page, ctx, `welcome-guide-${theme}`)
      }
      await page.locator('[data-test=welcome-guide] .n-base-close').click()
      await page.locator('[data-test=welcome-guide]').waitFor({ state: 'detached' })
      await waitFor(async () => (await ctx.api('GET', '/api/welcome-guide')).json?.done === true, 'the guide to be marked as seen')
      for (const theme of ['light', 'dark']) {
        await open(page, ctx, '/inbox')
        await setTheme(page, theme)
        for (const [name, p, prepare] of pages) {
          const seg = p.split(/[/?]/)[0]
          await open(page, ctx, '/' + p)
          await page.locator(`[data-test=page-${seg}]`).waitFor()
          await page.waitForLoadState('networkidle').catch(() => {})
          if (prepare) await prepare()
          await page.waitForTimeout(700)
          await shot(page, ctx, `${name}-${theme}`)
        }
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
]

// More of everything for the screenshots, through the routes: library
// folders, tags, summaries and colours; pages in a second notebook; plan
// items across the month with every status and one without a time; items
// on the board.
async function seedWorkspace(ctx) {
  const must = async (method, p, body) => {
    const r = await ctx.api(method, p, body)
    if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.text}`)
    return r.json
  }
  const lib = (await must('GET', '/api/archives/workspace')).root_path
  await must('POST', '/api/archives/entries/mkdir', { dest_dir: '', name: '合同' })
  await must('POST', '/api/archives/entries/mkdir', { dest_dir: '', name: '会议纪要' })
  fs.writeFileSync(path.join(lib, '会议纪要', '周一例会.md'), '# 周一例会\n\n讨论发布计划和测试安排。')
  fs.writeFileSync(path.join(lib, '合同', '服务协议.txt'), '服务协议：甲方与乙方约定服务内容与期限。')
  fs.writeFileSync(path.join(lib, '产品路线图.md'), '# 产品路线图\n\n第一季度：发布新版本。第二季度：移动端。')
  fs.writeFileSync(path.join(lib, '封面.png'), kPNG)
  await must('POST', '/api/archives/scan')
  let entries = []
  await waitFor(async () => {
    entries = (await ctx.api('GET', '/api/archives/entries?dir=')).json ?? []
    return entries.some((e) => e.name === '产品路线图.md') && entries.some((e) => e.name === '封面.png')
  }, 'the scan to list the new files', 40_000)
  const road = entries.find((e) => e.name === '产品路线图.md')
  await must('PUT', `/api/archives/entries/${road.id}`, { summary: '今年的产品规划，按季度列出目标。', tag_names: ['规划', '产品'] })
  await must('PUT', `/api/archives/entries/${road.id}/color`, { color: 'blue' }).catch(() => {})
  const report = entries.find((e) => e.name === '年度报告.txt')
  if (report) await must('PUT', `/api/archives/entries/${report.id}`, { summary: '年度进展与预算。', tag_names: ['报告'] })

  const nb2 = await must('POST', '/api/notebooks', { title: '读书笔记', description: '', color: 'mint', pinned: true, parent_id: '', bare: true })
  const deep = await must('POST', `/api/notebooks/${nb2.id}/pages`, { title: '《深度工作》', body: '<h2>核心观点</h2><p>专注是稀缺的能力。</p><ul><li>安排整块时间</li><li>减少切换</li></ul>' })
  const rules = await must('POST', `/api/notebooks/${nb2.id}/pages`, { title: '《原则》', body: '<h2>要点</h2><p>把原则写下来。</p>' })
  await must('PUT', `/api/notebooks/${nb2.id}/pages/${deep.id}`, {
    title: deep.title,
    body: deep.body,
    links: [
      { kind: 'notebook_page', id: rules.id, aux: nb2.id, label: '延伸阅读' },
      { kind: 'archive_entry', id: road.id, aux: '', label: '' },
    ],
  })
  // The organised page gets back a body with a few branches for the map.
  const { nbId, pageId } = ctx.state.page
  const pg = await must('GET', `/api/notebooks/${nbId}/pages/${pageId}`)
  await must('PUT', `/api/notebooks/${nbId}/pages/${pageId}`, {
    title: pg.title,
    body: '<h2>成果</h2><ul><li>新版本上线</li><li>登录问题已修复</li></ul><h2>风险</h2><ul><li>测试环境不稳定</li><li>文档落后于功能</li></ul><h2>下周</h2><p>准备发布说明，整理用户反馈。</p>',
    links: pg.links.map((l) => ({ kind: l.kind, id: l.id, aux: l.aux, label: l.label })),
  })

  const now = new Date()
  const at = (dayOffset, hour) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + dayOffset, hour).toISOString()
  const plan = [
    { title: '需求评审', start_at: at(-2, 10), end_at: at(-2, 11), status: 'done' },
    { title: '写发布说明', start_at: at(1, 14), end_at: at(1, 16), status: 'doing' },
    { title: '版本发布', start_at: at(3, 0), end_at: at(3, 0), all_day: true, status: 'open' },
    { title: '团队聚餐', start_at: at(4, 18), end_at: at(4, 20), status: 'cancelled' },
    { title: '用户访谈', start_at: at(8, 15), end_at: at(8, 16), status: 'open' },
  ]
  for (const p of plan) {
    const it = await must('POST', '/api/plan/items', { notes: '', all_day: false, ...p })
    if (it.title === '写发布说明') {
      ctx.state.planItem = it.id
      await must('POST', `/api/plan/items/${it.id}/refs`, { ref_kind: 'archive_entry', ref_id: road.id, ref_aux: '' })
      await must('POST', `/api/plan/items/${it.id}/refs`, { ref_kind: 'notebook_page', ref_id: deep.id, ref_aux: nb2.id })
      await must('POST', `/api/plan/items/${it.id}/refs`, { ref_kind: 'notebook_page', ref_id: pageId, ref_aux: nbId })
    }
  }
  await must('POST', '/api/plan/items', { title: '整理照片', notes: '', status: 'open' })

  // The whole board in the window.
  await must('PATCH', `/api/kanban/boards/${ctx.state.board}/viewport`, { x: 0, y: 0, zoom: 0.9 })
  const board = await must('GET', `/api/kanban/boards/${ctx.state.board}`)
  const [c1, c2, c3] = board.columns
  for (const [c, t, done] of [[c1, '准备演示数据', false], [c2, '修复安装包签名', false], [c2, '更新帮助文档', false], [c3, '确定发布日期', true]]) {
    await must('POST', `/api/kanban/columns/${c.id}/items`, { title: t, done, color: 'white', show_numbers: false })
  }
}

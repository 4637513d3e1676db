// Browser scenarios of the workspace pages. Each names the routes it
// needs, so a flow is skipped while the server does not serve them yet;
// the screenshots are taken either way.
import fs from 'node:fs'
import path from 'node:path'
import { expect, open, setTheme, shot, waitFor } from './helpers.mjs'
import { kFixtureBoard, kFixtureGraph, kFixtureNotebookPage, workspaceFixtureRoutes } from './workspace-fixtures.mjs'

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
    name: 'library',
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
      const row = () => page.locator('tr', { has: page.locator('[data-test=archive-row][data-name="季度报告.txt"]') })
      await row().locator('[data-test=archive-actions]').click()
      await page.locator('.n-dropdown-option', { hasText: '重命名' }).click()
      await prompt(page, '年度报告.txt')
      await page.locator('[data-test=archive-row][data-name="年度报告.txt"]').waitFor()
      expect(fs.existsSync(path.join(root, '年度报告.txt')), 'the renamed file on disk')
      const renamed = page.locator('tr', { has: page.locator('[data-test=archive-row][data-name="年度报告.txt"]') })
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
      await page.locator('[data-test=page-save]').click()
      await page.locator('.n-message', { hasText: '已保存' }).waitFor()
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
      await page.locator('[data-test=organize-apply]').click()
      await page.locator('.n-message', { hasText: '已保存' }).last().waitFor()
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
      const board0 = (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json
      const c0 = board0.columns[0].id
      const c1 = board0.columns[1].id
      expect(board0.columns[0].items.some((i) => i.title === '写发布说明' && i.done), 'the item marked done')
      // Drag one item to the other card.
      await first.locator('[data-test=kanban-item]', { hasText: '检查安装包' }).dragTo(second.locator('.items'))
      await second.locator('[data-test=kanban-item]', { hasText: '检查安装包' }).waitFor()
      const moved = (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json
      expect(moved.columns.find((c) => c.id === c1).items.some((i) => i.title === '检查安装包'), 'the item in the second card')
      // Undo puts it back through the restore route.
      await page.locator('[data-test=kanban-undo]').click()
      await first.locator('[data-test=kanban-item]', { hasText: '检查安装包' }).waitFor()
      const back = (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json
      expect(back.columns.find((c) => c.id === c0).items.some((i) => i.title === '检查安装包'), 'the item back in the first card')
      // Zoom is saved.
      await page.locator('[data-test=kanban-canvas]').hover()
      await page.mouse.wheel(0, -300)
      await waitFor(async () => (await ctx.api('GET', `/api/kanban/boards/${boardId}`)).json.viewport_zoom > 1, 'the zoom to be saved')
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
      await page.locator('[data-test=plan-ref]').waitFor()
      await page.locator('[data-test=plan-graph]').click()
      await page.waitForURL(/\/graph\?/)
      await page.locator('[data-test=graph-node]', { hasText: title.slice(0, 13) }).waitFor()
      await page.locator('[data-test=graph-edge]').first().waitFor()
    },
  },
  {
    name: 'workspace-screenshots',
    timeoutMs: 150_000,
    async run(page, ctx) {
      await page.setViewportSize({ width: 1280, height: 800 })
      const served = (await ctx.api('GET', '/api/notebooks')).status === 200
      if (!served) {
        ctx.notes.push('workspace screenshots use fixture data: the server does not serve the workspace routes yet')
        await workspaceFixtureRoutes(page)
      }
      const notebookPage = served ? (ctx.state.page ? `notebook/${ctx.state.page.nbId}/pages/${ctx.state.page.pageId}` : 'notebook') : kFixtureNotebookPage
      const board = served ? (ctx.state.board ? `kanban/${ctx.state.board}` : 'kanban') : kFixtureBoard
      const graph = served ? (ctx.state.page ? `graph?seed_kind=notebook_page&seed_id=${ctx.state.page.pageId}&seed_aux=${ctx.state.page.nbId}` : 'graph') : kFixtureGraph
      const pages = ['dashboard', 'archives', 'knowledge', notebookPage, 'plan', board, 'briefing', graph, 'discover', 'datasources', 'profile']
      for (const theme of ['light', 'dark']) {
        await open(page, ctx, '/inbox')
        await setTheme(page, theme)
        for (const p of pages) {
          const seg = p.split(/[/?]/)[0]
          await open(page, ctx, '/' + p)
          await page.locator(`[data-test=page-${seg}]`).waitFor()
          await page.waitForTimeout(600)
          if (await page.locator('[data-test=welcome-guide]').count()) await page.keyboard.press('Escape')
          await shot(page, ctx, `${seg}-${theme}`)
        }
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
]

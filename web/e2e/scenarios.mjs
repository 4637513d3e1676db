// The browser scenarios, run in order by run.mjs. Each names the API
// routes it needs (failed when the server does not serve them) and the
// scenarios whose results it builds on.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { fixtureRoutes } from './fixtures.mjs'
import { simulateAgent } from './simulated.mjs'
import { clickMenuEntry, expect, open, openWithToken, rawBehindToggle, send, setTheme, shot, waitFor } from './helpers.mjs'
import { capabilityScenarios } from './capabilities.mjs'
import { workspaceScenarios } from './workspace.mjs'
import { beforeModelScenarios, newUserScenarios } from './newuser.mjs'
import { accountScenarios, releaseScenarios } from './account.mjs'
import { custFindScenarios, custFindLoadScenarios } from './custfind.mjs'
import { douyinScenarios, douyinLoadScenarios } from './douyin.mjs'
import { shotScenarios } from './shots.mjs'
import { everydayScenarios } from './everyday.mjs'
import { smallWindowScenarios } from './smallwindow.mjs'
import { localModelScenarios } from './localmodels.mjs'
import { partialScenarios } from './partial.mjs'
import { recoverScenarios } from './recover.mjs'
import { a11yScenarios } from './a11y.mjs'
import { imeScenarios } from './ime.mjs'
import { visibleScenarios } from './visible.mjs'
import { outsideScenarios } from './outside.mjs'
import { versionScenarios } from './versions.mjs'
import { bigListScenarios } from './biglists.mjs'

const kFirstMessage = '你好，请介绍一下你自己'
// The first answer, in the pieces the fake model streams: markdown that is
// only complete once every piece is there.
const kStreamed = ['你好！', '我是 **Hal', 'vora** 的测试助手，', '可以帮你处理文件和任务。\n\n', '- 读写工作区里的文件，比如 `READ', 'ME.md`\n', '- 整理待办和计划\n']
const kScriptDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'script')
const kCaptureScripts = {
  'html2canvas.min.js': path.join(kScriptDir, 'node_modules', 'html2canvas', 'dist', 'html2canvas.min.js'),
  'jspdf.umd.min.js': path.join(kScriptDir, 'node_modules', 'jspdf', 'dist', 'jspdf.umd.min.js'),
  'capture.js': path.join(kScriptDir, 'capture.js'),
}

// Records every text the streaming draft shows, from now on, so that a
// short stream is seen however the test's polling falls.
async function watchDraft(page) {
  await page.evaluate(() => {
    const seen = (window.__drafts = [])
    const note = () => {
      const t = document.querySelector('[data-test=draft]')?.textContent ?? ''
      if (t && seen[seen.length - 1] !== t) seen.push(t)
    }
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  return () => page.evaluate(() => window.__drafts)
}

// Passes the page's live socket through to the server, and can cut it:
// while cut, new connection attempts hang (the page shows that it is
// connecting) until restore lets them through.
async function proxyLive(page) {
  const open = new Set()
  let gate = null
  let release = () => {}
  let count = 0
  await page.routeWebSocket('**/api/instances/live', async (ws) => {
    if (gate) await gate
    const server = ws.connectToServer()
    count++
    open.add({ ws, server })
  })
  return {
    async drop() {
      gate = new Promise((r) => (release = r))
      const all = [...open]
      open.clear()
      for (const { ws, server } of all) {
        await server.close().catch(() => {})
        await ws.close().catch(() => {})
      }
    },
    restore() {
      gate = null
      release()
    },
    connections: () => count,
  }
}

// A harmless built-in tool for the approval test, with arguments it accepts.
const kApprovalTools = [
  ['GetSystemInfo', {}],
  ['Glob', { pattern: '*' }],
  ['Read', { path: 'README.md' }],
]

// A new conversation for the screenshots: a streamed markdown answer, a
// finished tool call and a call waiting for approval. Gives its path.
async function conversationForShots(page, ctx) {
  const [tool, args] = ctx.state.approvalTool
  const listed = (await ctx.api('GET', '/api/tools')).json ?? []
  const auto = kApprovalTools.find(([n]) => n !== tool && listed.some((t) => t.name === n && t.enabled && t.permission === 'auto'))
  ctx.fake.clear()
  ctx.fake.script(
    { text: ['好的，我先看看', '工作区里有什么。'], tools: auto ? [{ name: auto[0], arguments: auto[1] }] : [] },
    {
      text: ['看完了，', '概要如下：\n\n', '| 项目 | 说明 |\n| --- | --- |\n', '| 工作区 | 新建的空目录 |\n', '| 模型 | `fake-model` |\n\n', '接下来需要**你的批准**才能继续。'],
      tools: [{ name: tool, arguments: args }],
    },
  )
  await open(page, ctx, '/chat')
  await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
  await send(page, '帮我看看工作区，并整理成表格')
  await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
  await page.locator('[data-test=approval]', { hasText: tool }).waitFor()
  await page.locator('[data-test=assistant-message] table').waitFor()
  return new URL(page.url()).pathname
}

// One load of /chat in a fresh page (with cold, the browser's cache emptied
// first): the wall time until the app shows and the navigation figures.
async function loadChat(ctx, cold) {
  const fresh = await ctx.browser.newPage()
  try {
    if (cold) await (await ctx.browser.newCDPSession(fresh)).send('Network.clearBrowserCache')
    const t0 = Date.now()
    await fresh.goto(ctx.base + '/chat', { waitUntil: 'load' })
    await fresh.locator('.nav').waitFor()
    const wall = Date.now() - t0
    const nav = await fresh.evaluate(() => {
      const e = performance.getEntriesByType('navigation')[0]
      const res = performance.getEntriesByType('resource')
      return {
        load: Math.round(e.loadEventEnd),
        dcl: Math.round(e.domContentLoadedEventEnd),
        bytes: res.reduce((n, r) => n + (r.transferSize || 0), 0) + (e.transferSize || 0),
        decoded: res.reduce((n, r) => n + (r.decodedBodySize || 0), 0),
      }
    })
    return { ...nav, wall }
  } finally {
    await fresh.close()
  }
}

export const scenarios = [
  {
    name: 'page-and-cookie',
    async run(page, ctx) {
      const tokenCookie = async () => (await ctx.browser.cookies(ctx.base)).find((x) => x.name === 'halvora_local')
      // Without the token (or with a wrong one) the page loads but leaves no
      // cookie, the API refuses, and the page says how to open it.
      await ctx.browser.clearCookies()
      for (const p of ['/settings/overview', `/settings/overview?token=${'0'.repeat(ctx.token.length)}`]) {
        const bare = await page.goto(ctx.base + p, { waitUntil: 'load' })
        expect(bare.status() === 200, `the page to load without the token (${p})`)
        expect(!(await tokenCookie()), `no token cookie without the token (${p})`)
        const refused = await page.evaluate(async () => (await fetch('/api/health')).status)
        expect(refused === 401, `health 401 without the cookie (got ${refused})`)
        await page.locator('[data-test=access-notice]', { hasText: '打印的链接' }).waitFor()
        // The page's own failure says it in Chinese beside the notice.
        await page.locator('[data-test=overview-error]').waitFor()
        expect(!(await page.locator('body').innerText()).includes('unauthorized'), `no bare "unauthorized" beside the notice (${p})`)
      }

      const res = await openWithToken(page, ctx, '/settings/overview')
      expect(res.status() === 200, 'the page to load')
      const first = res.request().redirectedFrom()
      expect(first && new URL(first.url()).searchParams.get('token') === ctx.token, 'the load with the token to be redirected')
      expect(page.url() === ctx.base + '/settings/overview', `the redirect to drop the token (at ${page.url()})`)
      expect((await page.title()).includes('Halvora'), 'the title Halvora')
      expect((await page.getAttribute('html', 'lang')) === 'zh-CN', 'lang zh-CN')
      await page.locator('.nav').waitFor()
      await page.locator('[data-test=page-overview]').waitFor()
      expect((await page.locator('[data-test=access-notice]').count()) === 0, 'no access notice with the cookie')
      const c = await tokenCookie()
      expect(c && c.httpOnly && c.sameSite === 'Strict' && c.path === '/', 'the HttpOnly SameSite=Strict token cookie')
      expect(!(await page.evaluate(() => document.cookie)).includes('halvora_local'), 'the token to stay out of reach of scripts')
      const withCookie = await page.evaluate(async () => (await fetch('/api/health')).status)
      const without = await page.evaluate(async () => (await fetch('/api/health', { credentials: 'omit' })).status)
      expect(withCookie === 200 && without === 401, `health 200 with the cookie and 401 without (got ${withCookie}, ${without})`)
      // A plain load keeps working on the cookie.
      const again = await page.goto(ctx.base + '/', { waitUntil: 'load' })
      expect(again.status() === 200 && !again.request().redirectedFrom(), 'a load without the token to stay unredirected')
      expect((await page.evaluate(async () => (await fetch('/api/health')).status)) === 200, 'health 200 on the cookie')
      expect(!ctx.log().includes(ctx.token), 'the request log to keep the token out')
    },
  },
  {
    name: 'client-routes',
    timeoutMs: 180_000,
    async run(page, ctx) {
      for (const [p, marker] of [['/skills', 'page-skills'], ['/settings/skills', 'page-skills'], ['/settings/mcp', 'page-mcp'], ['/scheduled-tasks', 'page-scheduled-tasks'], ['/inbox', 'page-inbox'], ['/experts', 'page-experts'], ['/settings/overview', 'page-overview'],
        ['/dashboard', 'page-dashboard'], ['/archives', 'page-archives'], ['/knowledge', 'page-knowledge'], ['/project', 'page-project'], ['/notebook/1/pages/2', 'page-notebook'], ['/notebook/pages/2', 'page-notebook'],
        ['/plan', 'page-plan'], ['/kanban', 'page-kanban'], ['/kanban/7', 'page-kanban'], ['/briefing', 'page-briefing'], ['/graph', 'page-graph'], ['/atlas', 'page-atlas'], ['/discover/hot', 'page-discover'],
        ['/datasources', 'page-datasources'], ['/settings/profile', 'page-profile'],
        ['/login', 'page-login'], ['/register', 'page-register'], ['/account', 'page-account'], ['/settings/account', 'page-account'],
        ['/douyin', 'page-douyin'], ['/douyin/creator/7', 'page-douyin'], ['/douyin/creator/7/work/9', 'page-douyin'],
        ['/marketing/customer-find', 'page-marketing'], ['/marketing/customer-find/new', 'page-marketing'], ['/marketing/customer-find/abc', 'page-marketing']]) {
        await open(page, ctx, p)
        await page.locator(`[data-test=${marker}]`).waitFor()
        expect((await page.locator('[data-test=coming-soon]').count()) === 0, `${p} to be built`)
        expect(!(await page.locator('body').innerText()).includes('即将推出'), `${p} to show no coming-soon notice`)
      }
      for (const p of ['/no/such/page', '/settings/no-such-page']) {
        await open(page, ctx, p)
        await page.locator('[data-test=coming-soon]', { hasText: '页面不存在' }).waitFor()
      }
      await open(page, ctx, '/settings')
      expect(page.url().endsWith('/settings/overview'), '/settings to lead to the overview')
    },
  },
  {
    name: 'environment',
    routes: [['GET', '/api/environment']],
    async run(page, ctx) {
      await open(page, ctx, '/settings/overview')
      const compiler = page.locator('[data-test=app-compiler]')
      await compiler.waitFor()
      const text = (await compiler.textContent()).trim()
      const env = (await ctx.api('GET', '/api/environment')).json
      expect(text && text === env.app.compiler, `the toolchain version "${env.app.compiler}" (shown: "${text}")`)
    },
  },
  {
    name: 'load-time',
    timeoutMs: 240_000,
    async run(page, ctx) {
      // Warm up once, as the desktop window does after the health wait,
      // then take the middle of three fresh loads.
      await page.goto(ctx.base + '/settings/overview', { waitUntil: 'load' })
      const runs = []
      for (let i = 0; i < 3; i++) runs.push(await loadChat(ctx, false))
      runs.sort((a, b) => a.load - b.load)
      const mid = runs[1]
      // A notebook page: the shell, then the page's own chunk with the editor.
      const nbRuns = []
      for (let i = 0; i < 3; i++) {
        const fresh = await ctx.browser.newPage()
        try {
          const t0 = Date.now()
          await fresh.goto(ctx.base + '/notebook', { waitUntil: 'load' })
          await fresh.locator('[data-test=page-notebook]').waitFor()
          const wall = Date.now() - t0
          const bytes = await fresh.evaluate(() => performance.getEntriesByType('resource').reduce((n, r) => n + (r.transferSize || 0), 0) + (performance.getEntriesByType('navigation')[0].transferSize || 0))
          nbRuns.push({ wall, bytes })
        } finally {
          await fresh.close()
        }
      }
      nbRuns.sort((a, b) => a.wall - b.wall)
      ctx.notes.push(`page load of /notebook (middle of 3): page shown after ${nbRuns[1].wall} ms, ${(nbRuns[1].bytes / 1024).toFixed(0)} KiB transferred`)
      const b = ctx.bundle
      if (b) {
        ctx.notes.push(`bundle: ${b.files} files, ${(b.bytes / 1024).toFixed(0)} KiB (${(b.gz / 1024).toFixed(0)} KiB gzipped)`)
        const kib = (n) => (n / 1024).toFixed(1)
        for (const c of b.chunks) if (c.bytes >= 4096) ctx.notes.push(`chunk ${c.name}: ${kib(c.bytes)} KiB (${kib(c.gz)} KiB gzipped)`)
        const small = b.chunks.filter((c) => c.bytes < 4096)
        if (small.length) ctx.notes.push(`chunks under 4 KiB: ${small.length}, ${kib(small.reduce((n, c) => n + c.bytes, 0))} KiB together`)
      }
      ctx.notes.push(`page load of /chat (middle of 3): DOMContentLoaded ${mid.dcl} ms, load event ${mid.load} ms, app shown after ${mid.wall} ms, ${(mid.bytes / 1024).toFixed(0)} KiB transferred; load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`)
      // A first load with nothing cached: every asset comes over the wire.
      const cold = await loadChat(ctx, true)
      ctx.notes.push(`first load of /chat with an empty cache: load event ${cold.load} ms, app shown after ${cold.wall} ms, ${(cold.bytes / 1024).toFixed(0)} KiB transferred for ${(cold.decoded / 1024).toFixed(0)} KiB of assets`)
      // The tools page with 300 tools (the server's own, then made-up ones):
      // from the click in the menu until the rows are painted, first with
      // the page's chunk still to load, then again; and one filter keystroke.
      {
        const listed = (await ctx.api('GET', '/api/tools')).json ?? []
        const many = listed.slice(0, 300)
        for (let i = many.length; listed.length && i < 300; i++) many.push({ ...listed[i % listed.length], name: `e2e_tool_${i}`, description: `第 ${i} 个测试工具，只用于量出工具页的速度` })
        const tp = await ctx.browser.newPage()
        try {
          await tp.route('**/api/tools', (r) => (r.request().method() === 'GET' ? r.fulfill({ json: many }) : r.fallback()))
          await tp.goto(ctx.base + '/settings/overview', { waitUntil: 'load' })
          await tp.locator('.nav').waitFor()
          const arm = (check) =>
            tp.evaluate((check) => {
              window.__t = {}
              document.addEventListener('click', () => (window.__t.start = performance.now()), { capture: true, once: true })
              document.addEventListener('input', () => (window.__t.start = performance.now()), { capture: true, once: true })
              const seen = () => {
                if (window.__t.done || !window.__t.start || !new Function(check)()) return
                window.__t.done = true
                requestAnimationFrame(() => requestAnimationFrame(() => (window.__t.painted = performance.now())))
              }
              new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true })
            }, check)
          const took = async () => {
            await tp.waitForFunction(() => window.__t.painted, null, { timeout: 30_000 })
            return Math.round(await tp.evaluate(() => window.__t.painted - window.__t.start))
          }
          const opened = []
          for (let i = 0; i < 3; i++) {
            await arm("return document.querySelectorAll('[data-test=tool-row]').length > 0")
            await clickMenuEntry(tp, 'tools')
            opened.push(await took())
            await clickMenuEntry(tp, 'settings-overview')
            await tp.locator('[data-test=page-overview]').waitFor()
          }
          await clickMenuEntry(tp, 'tools')
          await tp.locator('[data-test=tool-row]').first().waitFor()
          await arm("return document.querySelectorAll('[data-test=tool-row]').length > 0 && [...document.querySelectorAll('[data-test=tool-row]')].every((r) => r.getAttribute('data-name').includes('e2e_tool_2'))")
          await tp.locator('[data-test=tool-search] input').fill('e2e_tool_2')
          const filtered = await took()
          ctx.notes.push(`tools page with ${many.length} tools: opened after ${opened[0]} ms (first, with its chunk), ${opened.slice(1).join(' and ')} ms (again); a filter keystroke ${filtered} ms`)
        } finally {
          await tp.close()
        }
      }
    },
  },
  {
    // The chat view through a run, an approval, a question and a dropped
    // live connection, against the in-browser stand-in of the agent routes.
    name: 'chat-simulated',
    timeoutMs: 90_000,
    async run(page, ctx) {
      const sim = await simulateAgent(page)
      await open(page, ctx, '/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      const drafts = await watchDraft(page)
      await send(page, kFirstMessage)
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      const id = new URL(page.url()).pathname.split('/').pop()
      await page.locator('[data-test=user-message]', { hasText: kFirstMessage }).waitFor()
      await page.locator('[data-test=assistant-message]', { hasText: '可以帮你处理文件和任务。' }).waitFor()
      expect((await drafts()).some((t) => t.includes('你好！') && !t.includes('任务')), 'part of the answer while it streamed')
      await page.locator('[data-test=suggestion]', { hasText: '怎么添加模型？' }).waitFor()
      expect((await page.locator('[data-test=suggestion]').count()) === 3, 'three suggestions')

      await send(page, '请用工具查看一下')
      const card = page.locator('[data-test=approval]', { hasText: 'Glob' })
      await card.waitFor()
      await card.locator('[data-test=approve]').click()
      await page.locator('[data-test=tool-card][data-state=done]', { hasText: 'Glob' }).waitFor()
      await page.locator('[data-test=assistant-message]', { hasText: '工具已经运行完了。' }).waitFor()
      expect((await page.locator('[data-test=approval]').count()) === 0, 'the approval card to be gone')

      await send(page, '问我一个问题吧')
      const q = page.locator('[data-test=question]', { hasText: '你喜欢哪种颜色？' })
      await q.waitFor()
      await q.locator('[data-test=option]', { hasText: '蓝色' }).click()
      await q.locator('[data-test=submit-answer]').click()
      await page.locator('[data-test=assistant-message]', { hasText: '你选择了蓝色。' }).waitFor()

      // A message that arrives while the connection is down shows after it
      // is back.
      await sim.dropWhile(async () => {
        await page.locator('[data-test=live-state]', { hasText: '连接中' }).waitFor()
        sim.add(id, { id: 'late-message', role: 'assistant', content: '断线期间的回复', time: new Date().toISOString() })
      })
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await page.locator('[data-test=assistant-message]', { hasText: '断线期间的回复' }).waitFor()
      await page.locator('[data-test=instance-row]', { hasText: '你好' }).waitFor()
    },
  },
  {
    // Export of a preview page as PNG and PDF through the capture script
    // and libraries the server delivers to preview pages.
    name: 'preview-export',
    timeoutMs: 90_000,
    async run(page, ctx) {
      // The server adds the capture scripts to the pages of a preview
      // folder and serves them; without those routes the scripts come from
      // the repository and the page is handed to the frame directly.
      const served = (await ctx.api('GET', '/api/preview/script/capture.js')).status === 200
      if (!served) {
        const missing = Object.values(kCaptureScripts).filter((f) => !fs.existsSync(f))
        if (missing.length) {
          ctx.notes.push(`preview-export not checked: missing ${missing.join(', ')}`)
          return
        }
      }
      const sim = await simulateAgent(page)
      const report = '<!doctype html><html><body style="margin:0;padding:24px;font-family:sans-serif"><h1>本周销售汇总</h1><p>华东 128.4 万元</p></body></html>'
      if (!served) {
        await page.route('**/api/preview/script/*', (route) => {
          const name = new URL(route.request().url()).pathname.split('/').pop()
          const file = kCaptureScripts[name]
          return file ? route.fulfill({ status: 200, contentType: 'application/javascript; charset=utf-8', body: fs.readFileSync(file) }) : route.fallback()
        })
        await page.route('**/api/instances/*/preview/**', (route) =>
          route.fulfill({
            status: 200,
            contentType: 'text/html; charset=utf-8',
            body: report.replace('</body>', '\n<!--preview-capture-->\n' + Object.keys(kCaptureScripts).map((n) => `<script src="/api/preview/script/${n}"></script>`).join('\n') + '</body>'),
          }),
        )
      }
      await open(page, ctx, '/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await send(page, '你好')
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      const id = new URL(page.url()).pathname.split('/').pop()
      await page.locator('[data-test=assistant-message]').first().waitFor()
      if (served) {
        const dir = path.join(ctx.dataDir, 'preview', id, 'report')
        fs.mkdirSync(dir, { recursive: true })
        fs.writeFileSync(path.join(dir, 'weekly.html'), report)
      }
      sim.emit(id, { type: 'preview.open', preview: { path: 'report/weekly.html' } })
      const frame = page.frameLocator('[data-test=preview] iframe')
      await frame.locator('h1', { hasText: '本周销售汇总' }).waitFor()
      await page.locator('[data-test=preview][data-ready=true]').waitFor()
      for (const [kind, magic] of [['png', '\x89PNG'], ['pdf', '%PDF']]) {
        const [download] = await Promise.all([page.waitForEvent('download'), page.locator(`[data-test=export-${kind}]`).click()])
        expect(download.suggestedFilename() === `weekly.${kind}`, `the file name weekly.${kind} (got ${download.suggestedFilename()})`)
        const file = path.join(ctx.outDir, `preview-export.${kind}`)
        await download.saveAs(file)
        const head = fs.readFileSync(file).subarray(0, 4).toString('latin1')
        expect(head === magic, `a ${kind} file (starts with ${JSON.stringify(head)})`)
      }
    },
  },
  ...beforeModelScenarios,
  {
    name: 'create-model',
    routes: [['GET', '/api/settings'], ['GET', '/api/models']],
    async run(page, ctx) {
      await open(page, ctx, '/models')
      await page.locator('[data-test=add-model]').click()
      await page.locator('[data-test=f-name] input').fill('测试模型')
      await page.locator('[data-test=f-base-url] input').fill(ctx.fake.baseURL)
      await page.locator('[data-test=f-model] input').fill('fake-model')
      // Without a key the server refuses: the user reads why, the server's
      // own words are behind 详情.
      const refused = await ctx.api('POST', '/api/models', { name: '测试模型', openai_base_url: ctx.fake.baseURL, openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 40, context_window: 128000 })
      expect(refused.status === 400 && refused.json?.error, `a refusal of a model without a key (got ${refused.status} ${refused.text})`)
      await page.locator('[data-test=save-model]').click()
      const toast = page.locator('[data-test=toast]', { hasText: '无法添加模型' })
      await toast.locator('[data-test=failure-detail]', { hasText: 'API Key' }).waitFor()
      await rawBehindToggle(toast, refused.json.error)
      expect(await page.locator('[data-test=model-form]').isVisible(), 'the form to stay open after a refusal')
      await page.locator('[data-test=f-key] input').fill('sk-e2e-0123456789')
      await page.locator('[data-test=save-model]').click()
      await page.locator('[data-test=model-row]', { hasText: '测试模型' }).waitFor()
      await page.locator('[data-test=masked-key]', { hasText: '********6789' }).waitFor()
      const settings = (await ctx.api('GET', '/api/settings')).json
      expect(settings.configured === true && settings.models.length === 1, 'the new model to be the configured default')
      expect(!JSON.stringify(settings).includes('sk-e2e-0123456789'), 'no answer to carry the key in full')
    },
  },
  {
    name: 'tool-permission',
    routes: [['GET', '/api/tools']],
    async run(page, ctx) {
      const listed = (await ctx.api('GET', '/api/tools')).json
      const names = new Set(listed.map((t) => t.name))
      ctx.state.toolNames = names
      const pick = kApprovalTools.find(([n]) => names.has(n))
      expect(pick, `one of ${kApprovalTools.map(([n]) => n).join(', ')} to be registered`)
      ctx.state.approvalTool = pick
      await open(page, ctx, '/tools')
      await page.locator('[data-test=tool-search] input').fill(pick[0])
      const row = page.locator(`[data-test=tool-row][data-name="${pick[0]}"]`)
      await row.locator('[data-test=tool-permission]').selectOption({ label: '需要批准' })
      let after = null
      await waitFor(async () => {
        after = (await ctx.api('GET', '/api/tools')).json.find((t) => t.name === pick[0])
        return after?.permission === 'confirm'
      }, `${pick[0]} to need approval`)
      expect(after.enabled === true, `${pick[0]} to stay enabled`)
      expect((await row.locator('[data-test=tool-permission]').inputValue()) === 'confirm', 'the permission shown as 需要批准')
    },
  },
  {
    name: 'chat-stream',
    routes: [
      ['GET', '/api/instances?limit=1'],
      ['GET', '/api/session-categories'],
      ['POST', '/api/instances/e2e-probe/messages', {}],
      ['GET', '/api/instances/live'],
    ],
    after: ['create-model'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const suggest = ctx.state.toolNames?.has('SuggestNextQuestions')
      ctx.fake.clear()
      ctx.fake.script(
        {
          text: kStreamed,
          delayMs: 150,
          tools: suggest ? [{ name: 'SuggestNextQuestions', arguments: { questions: ['你能做什么？', '怎么添加模型？', '帮我整理文件'] } }] : [],
        },
        ...(suggest ? [{ text: [] }] : []),
      )
      await open(page, ctx, '/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      const drafts = await watchDraft(page)
      await send(page, kFirstMessage)
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      ctx.state.chatURL = new URL(page.url()).pathname
      await page.locator('[data-test=user-message]', { hasText: kFirstMessage }).waitFor()
      const answer = page.locator('[data-test=assistant-message]', { hasText: '可以帮你处理文件和任务。' })
      await answer.waitFor()
      // Part of the answer showed while the rest was still coming, piece by
      // piece.
      const shown = await drafts()
      expect(shown.length >= 3 && shown[0].startsWith('你好！') && !shown[0].includes('任务'), `the answer to grow while it streamed (saw ${JSON.stringify(shown)})`)
      // The streamed text is rendered as markdown.
      await answer.locator('strong', { hasText: 'Halvora' }).waitFor()
      expect((await answer.locator('li').count()) === 2, 'a list of two items')
      await answer.locator('code', { hasText: 'README.md' }).waitFor()
      await page.locator('[data-test=chat-status]', { hasText: '已完成' }).waitFor()
      if (suggest) {
        const s = page.locator('[data-test=suggestion]')
        await s.first().waitFor()
        expect((await s.count()) === 3, 'three suggested next questions')
      }
      await page.locator('[data-test=instance-row]', { hasText: '你好' }).waitFor()
    },
  },
  {
    // The live connection drops; a run that happens meanwhile shows once the
    // page has reconnected by itself and read the instance again.
    name: 'live-reconnect',
    after: ['chat-stream'],
    timeoutMs: 60_000,
    async run(page, ctx) {
      const live = await proxyLive(page)
      await open(page, ctx, ctx.state.chatURL)
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await page.locator('[data-test=assistant-message]').first().waitFor()
      const id = ctx.state.chatURL.split('/').pop()
      await live.drop()
      await page.locator('[data-test=live-state]', { hasText: '连接中' }).waitFor()
      ctx.fake.clear()
      ctx.fake.script({ text: ['断线期间', '的回复。'] })
      const sent = await ctx.api('POST', `/api/instances/${id}/messages`, { content: '断线时发的消息' })
      expect(sent.status === 202, `the message to be accepted (got ${sent.status} ${sent.text})`)
      await waitFor(async () => {
        const snap = (await ctx.api('GET', `/api/instances/${id}`)).json
        return snap?.instance?.status === 'completed' && (snap.messages ?? []).some((m) => m.content === '断线期间的回复。')
      }, 'the run to finish while the page is offline')
      expect((await page.locator('[data-test=assistant-message]', { hasText: '断线期间的回复。' }).count()) === 0, 'the reply to be unseen while offline')
      live.restore()
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await page.locator('[data-test=user-message]', { hasText: '断线时发的消息' }).waitFor()
      await page.locator('[data-test=assistant-message]', { hasText: '断线期间的回复。' }).waitFor()
      await page.locator('[data-test=chat-status]', { hasText: '已完成' }).waitFor()
      expect(live.connections() >= 2, 'a second connection')
    },
  },
  {
    name: 'approve-tool',
    routes: [['POST', '/api/instances/e2e-probe/approve', {}]],
    after: ['chat-stream', 'tool-permission'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const [tool, args] = ctx.state.approvalTool
      ctx.fake.clear()
      ctx.fake.script({ text: ['我先看一下。'], tools: [{ name: tool, arguments: args }] }, { text: ['工具已经运行完了。'] })
      await open(page, ctx, ctx.state.chatURL)
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await send(page, '请用工具查看一下')
      const card = page.locator('[data-test=approval]', { hasText: tool })
      await card.waitFor()
      await page.locator('[data-test=chat-status]', { hasText: '等待处理' }).waitFor()
      await card.locator('[data-test=approve]').click()
      await page.locator(`[data-test=tool-card][data-state=done]`, { hasText: tool }).waitFor()
      await page.locator('[data-test=assistant-message]', { hasText: '工具已经运行完了。' }).waitFor()
      expect((await page.locator('[data-test=approval]').count()) === 0, 'the approval card to be gone')
    },
  },
  {
    name: 'answer-question',
    routes: [['POST', '/api/instances/e2e-probe/answers', {}]],
    after: ['chat-stream'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      ctx.fake.clear()
      ctx.fake.script(
        { tools: [{ name: 'AskQuestion', arguments: { questions: [{ id: 'color', prompt: '你喜欢哪种颜色？', options: ['红色', '蓝色'] }] } }] },
        (body) => {
          const last = [...(body.messages ?? [])].reverse().find((m) => m.role === 'tool')
          const said = String(last?.content ?? '')
          return { text: [said.includes('蓝色') || said.toLowerCase().includes('\\u84dd\\u8272') ? '你选择了蓝色。' : '没有收到回答。'] }
        },
      )
      await open(page, ctx, ctx.state.chatURL)
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await send(page, '问我一个问题吧')
      const q = page.locator('[data-test=question]', { hasText: '你喜欢哪种颜色？' })
      await q.waitFor()
      // The call waits for the answer; the model call that asked is over.
      await page.locator('[data-test=tool-card][data-state=waiting]', { hasText: 'AskQuestion' }).waitFor()
      await page.locator('[data-test=chat-status]', { hasText: '等待处理' }).waitFor()
      expect((await page.locator('[data-test=draft]').count()) === 0, 'no answer still streaming while the question waits')
      await q.locator('[data-test=option]', { hasText: '蓝色' }).click()
      await q.locator('[data-test=submit-answer]').click()
      await page.locator('[data-test=assistant-message]', { hasText: '你选择了蓝色。' }).waitFor()
      await page.locator('[data-test=tool-card][data-state=done]', { hasText: 'AskQuestion' }).waitFor()
      // The answer comes after the question in the conversation.
      const order = await page.locator('[data-test=messages] [data-test]').evaluateAll((els) => els.map((e) => e.textContent))
      const asked = order.findLastIndex((t) => t.includes('AskQuestion'))
      expect(asked >= 0 && order.findLastIndex((t) => t.includes('你选择了蓝色。')) > asked, 'the reply after the question')
    },
  },
  {
    name: 'attachment',
    routes: [['POST', '/api/instances/e2e-probe/uploads', {}]],
    after: ['chat-stream'],
    timeoutMs: 60_000,
    async run(page, ctx) {
      const csv = 'region,amount\n华东,128.4\n华西,76.1\n'
      ctx.fake.clear()
      ctx.fake.script({ text: ['收到文件。'] })
      await open(page, ctx, ctx.state.chatURL)
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      const input = page.locator('[data-test=file-input]')
      // A program is refused: said in the user's words, the server's behind 详情.
      await input.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('MZ\x90\x00 not really text') })
      const refused = page.locator('[data-test=toast]', { hasText: '不能上传程序文件' })
      await refused.waitFor()
      await rawBehindToggle(refused, 'executable files are not allowed')
      await input.setInputFiles({ name: '销售.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) })
      await page.locator('.composer .n-tag', { hasText: '销售.csv' }).waitFor()
      await send(page, '看看这个文件')
      const sent = page.locator('[data-test=user-message]', { hasText: '看看这个文件' })
      await sent.locator('a.file', { hasText: '销售.csv' }).waitFor()
      await page.locator('[data-test=assistant-message]', { hasText: '收到文件。' }).waitFor()
      const href = await sent.locator('a.file').getAttribute('href')
      const body = await page.evaluate(async (u) => (await fetch(u)).text(), href)
      expect(body === csv, `the stored file to read back (got ${JSON.stringify(body.slice(0, 80))})`)
      const asked = JSON.stringify(ctx.fake.requests.at(-1)?.messages ?? [])
      expect(asked.includes('agent-files') && asked.includes('销售.csv'), 'the model to be told about the attached file')
    },
  },
  {
    name: 'history-search',
    routes: [['GET', '/api/history']],
    after: ['chat-stream'],
    async run(page, ctx) {
      await open(page, ctx, '/history')
      await page.locator('[data-test=history-search] input').fill('介绍一下')
      await page.locator('[data-test=history-search-btn]').click()
      const hit = page.locator('[data-test=snippet] mark.hv-hit', { hasText: '介绍一下' })
      await hit.first().waitFor()
      await page.locator('[data-test=history-row]', { hasText: '你好' }).first().waitFor()
      await page.locator('[data-test=usage]').waitFor()
    },
  },
  {
    name: 'screenshots',
    timeoutMs: 90_000,
    async run(page, ctx) {
      const real = !!ctx.state.chatURL
      if (!real) {
        ctx.notes.push('screenshots use fixture data: the server does not serve the chat and model routes yet')
        await fixtureRoutes(page)
      }
      let chatPath = real ? ctx.state.chatURL : '/chat/' + 'f'.repeat(32)
      const asking = !real || !!ctx.state.approvalTool
      if (real && ctx.state.approvalTool) chatPath = await conversationForShots(page, ctx)
      for (const theme of ['light', 'dark']) {
        await open(page, ctx, chatPath)
        await setTheme(page, theme)
        await page.locator('[data-test=assistant-message]').first().waitFor()
        if (asking) await page.locator('[data-test=approval]').waitFor()
        await page.waitForTimeout(300)
        await shot(page, ctx, `chat-${theme}`)
        await open(page, ctx, '/models')
        await page.locator('[data-test=model-row]').first().waitFor()
        await page.waitForTimeout(300)
        await shot(page, ctx, `models-${theme}`)
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
  ...capabilityScenarios,
  ...workspaceScenarios,
  ...newUserScenarios,
  ...accountScenarios,
  ...releaseScenarios,
  ...custFindScenarios,
  ...douyinScenarios,
  ...everydayScenarios,
  ...shotScenarios,
  ...localModelScenarios,
  ...partialScenarios,
  ...recoverScenarios,
  ...smallWindowScenarios,
  ...a11yScenarios,
  ...imeScenarios,
  ...visibleScenarios,
  ...outsideScenarios,
  ...versionScenarios,
  ...bigListScenarios,
]

// Flows left out of the default run, run by name with --only.
export const pendingScenarios = []

// Figures only, slow to set up: run by name.
export const figureScenarios = [...custFindLoadScenarios, ...douyinLoadScenarios]

// The web UI as a new user meets it: the way to the first model, a folder
// path without a desktop picker, nothing typed lost, a failed run that
// stays failed with a retry, one clear state for an unknown id, and assets
// served cached and compressed.
import { expect, freePort as closedPort, open, rawBehindToggle, setTheme, shot, waitFor } from './helpers.mjs'

// Clicks a button of the open warning dialog.
async function answerDialog(page, title, button) {
  const dlg = page.locator('.n-dialog', { hasText: title })
  await dlg.waitFor()
  await dlg.getByRole('button', { name: button }).click()
  await dlg.waitFor({ state: 'detached' })
}

// Counts the page's requests whose path matches re, from now on.
function countRequests(page, re) {
  const seen = []
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (re.test(u.pathname)) seen.push(`${r.method()} ${u.pathname}`)
  })
  return seen
}

// Runs before any model exists.
export const beforeModelScenarios = [
  {
    name: 'first-chat-way',
    routes: [['GET', '/api/settings'], ['POST', '/api/models/test', {}]],
    async run(page, ctx) {
      // No model: the landing page says so and leads to the model form.
      await open(page, ctx, '/chat')
      const landing = page.locator('[data-test=no-model]')
      await landing.waitFor()
      expect((await landing.textContent()).includes('先添加一个模型'), 'the landing page to ask for a model')
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme)
        await landing.waitFor()
        await shot(page, ctx, `newuser-no-model-${theme}`)
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
      await page.reload({ waitUntil: 'load' })
      await landing.waitFor()
      await page.locator('[data-test=no-model-add]').click()
      await page.waitForURL(/\/models$/)
      const form = page.locator('[data-test=model-form]')
      await form.waitFor()
      // The required fields are marked.
      const marks = await form.locator('.n-form-item-label__asterisk').count()
      expect(marks >= 4, `name, address, key and model marked as required (found ${marks})`)
      // Saving with them empty names them, without a request.
      await page.locator('[data-test=save-model]').click()
      await form.locator('.n-form-item-feedback__line', { hasText: '必填' }).first().waitFor()
      // The connection test goes through the server to the model.
      await page.locator('[data-test=f-name] input').fill('试连模型')
      await page.locator('[data-test=f-base-url] input').fill(ctx.fake.baseURL)
      await page.locator('[data-test=f-key] input').fill('sk-e2e-test-0000')
      await page.locator('[data-test=f-model] input').fill('fake-model')
      ctx.fake.clear()
      ctx.fake.script({ text: ['OK'] })
      await page.locator('[data-test=test-model]').click()
      await page.locator('[data-test=model-test-result][data-ok=true]', { hasText: '连接成功' }).waitFor()
      const port = await closedPort()
      await page.locator('[data-test=f-base-url] input').fill(`http://127.0.0.1:${port}/v1`)
      await page.locator('[data-test=test-model]').click()
      await page.locator('[data-test=model-test-result][data-ok=false]', { hasText: '无法连接到模型服务' }).waitFor()
      // Closing the form with its text asks first; nothing is stored.
      await page.keyboard.press('Escape')
      await answerDialog(page, '放弃未保存的修改？', '继续编辑')
      expect(await form.isVisible(), 'the form to stay after "继续编辑"')
      await form.getByRole('button', { name: '取消' }).click()
      await answerDialog(page, '放弃未保存的修改？', '放弃修改')
      await form.waitFor({ state: 'detached' })
      const settings = (await ctx.api('GET', '/api/settings')).json
      expect(settings.models.length === 0, 'no model stored by the test or the closed form')

      // The welcome guide names the first step.
      await open(page, ctx, '/dashboard')
      const guide = page.locator('[data-test=welcome-guide]')
      await guide.waitFor()
      expect((await guide.textContent()).includes('先添加一个模型'), 'the welcome guide to mention adding a model')
      await guide.locator('[data-test=welcome-add-model]').waitFor()

      // At 800 px the settings group of the sidebar is reachable: the menu
      // scrolls and says that more is below, or the groups fold.
      await page.setViewportSize({ width: 1280, height: 800 })
      await open(page, ctx, '/chat')
      const models = page.locator('[data-test=nav-models]')
      const inView = async () => {
        const box = await models.boundingBox()
        return box && box.y + box.height <= 800
      }
      if (!(await inView())) {
        await page.locator('[data-test=nav-more]').waitFor()
        // Fold the groups above the settings, one by one, until they show.
        const above = ['工作区', '研究', '能力']
        const folded = []
        for (const g of above) {
          if (await inView()) break
          await page.locator(`[data-test=nav-group-${g}]`).click()
          folded.push(g)
        }
        await waitFor(inView, 'the settings entries to come into view once the groups above fold')
        for (const g of folded) await page.locator(`[data-test=nav-group-${g}]`).click()
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-nav-folded'))
      await page.setViewportSize({ width: 1440, height: 900 })
    },
  },
  {
    name: 'folder-path-without-display',
    routes: [['GET', '/api/workspace/picker']],
    async run(page, ctx) {
      const state = (await ctx.api('GET', '/api/workspace/picker')).json
      expect(state && state.available === false, `no picker without a display (got ${JSON.stringify(state)})`)
      await open(page, ctx, '/archives')
      await page.locator('[data-test=archive-setup]').waitFor()
      await page.locator('[data-test=archive-path] input').waitFor()
      await page.locator('[data-test=archive-no-picker]').waitFor()
      expect((await page.locator('[data-test=archive-pick]').count()) === 0, 'no picker button where no picker opens')
      // Its button stays disabled until a path is typed, and looks it in
      // the dark theme too: grey, not the live blue.
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme)
        const button = page.locator('[data-test=archive-path-set]')
        await button.waitFor()
        expect(await button.isDisabled(), 'the button disabled without a path')
        if (theme === 'dark') {
          await waitFor(async () => {
            const bg = await button.evaluate((b) => getComputedStyle(b).backgroundColor)
            const m = bg.match(/\d+/g)?.map(Number) ?? []
            return m.length >= 3 && Math.max(m[0], m[1], m[2]) - Math.min(m[0], m[1], m[2]) < 24
          }, 'a grey disabled primary button in the dark theme')
        }
        await shot(page, ctx, `newuser-folder-path-${theme}`)
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
]

export const newUserScenarios = [
  {
    name: 'page-autosave',
    routes: [['GET', '/api/notebooks']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const nb = (await ctx.api('POST', '/api/notebooks', { title: '自动保存' })).json
      const pg = (await ctx.api('POST', `/api/notebooks/${nb.id}/pages`, { title: '草稿', body: '<p>开头</p>' })).json
      const url = `/notebook/${nb.id}/pages/${pg.id}`
      const stored = async () => (await ctx.api('GET', `/api/notebooks/${nb.id}/pages/${pg.id}`)).json
      await open(page, ctx, url)
      const editor = page.locator('[data-test=page-editor] .ProseMirror')
      await editor.waitFor()
      await page.locator('[data-test=save-state][data-state=saved]').waitFor()

      // Typed, then reloaded at once: the browser asks, and the text stays.
      await editor.click()
      await page.keyboard.press('End')
      await page.keyboard.type('，马上刷新')
      let asked = ''
      page.once('dialog', (d) => {
        asked = d.type()
        d.accept().catch(() => {})
      })
      await page.reload({ waitUntil: 'load' })
      expect(asked === 'beforeunload', `a warning before leaving with a pending save (got "${asked}")`)
      await editor.waitFor()
      await page.locator('[data-test=page-editor] .ProseMirror', { hasText: '开头，马上刷新' }).waitFor()
      expect((await stored()).body.includes('开头，马上刷新'), 'the text stored')

      // Saved as typed, without a click.
      await editor.click()
      await page.keyboard.press('End')
      await page.keyboard.type('，自动')
      await page.locator('[data-test=save-state][data-state=saved]').waitFor()
      await waitFor(async () => (await stored()).body.includes('自动'), 'the typed text saved by itself')

      // A failed save is shown, and leaving asks first.
      await page.route('**/api/notebooks/*/pages/*', (route) =>
        route.request().method() === 'PUT' ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'database is closed' }) }) : route.fallback(),
      )
      await page.keyboard.type('，保存失败时')
      await page.locator('[data-test=save-state][data-state=failed]').waitFor()
      await page.locator('[data-test=nav-chat]').click()
      await answerDialog(page, '修改还没有保存', '留在这里')
      expect(new URL(page.url()).pathname === url, `still on the page (at ${page.url()})`)
      // Once the server takes it again, the retry saves it.
      await page.unroute('**/api/notebooks/*/pages/*')
      await page.locator('[data-test=page-retry]').click()
      await page.locator('[data-test=save-state][data-state=saved]').waitFor()
      expect((await stored()).body.includes('保存失败时'), 'the text kept through the failure')
      await page.locator('[data-test=nav-chat]').click()
      await page.waitForURL(/\/chat$/)

      // A form with unsaved text asks before it closes.
      await open(page, ctx, '/skills')
      await page.locator('[data-test=skill-create]').click()
      const dialog = page.locator('.n-card', { hasText: '新建技能' })
      await dialog.locator('input').first().fill('写了一半的技能')
      await page.keyboard.press('Escape')
      await answerDialog(page, '放弃未保存的修改？', '放弃修改')
      await dialog.waitFor({ state: 'detached' })
    },
  },
  {
    name: 'run-failure',
    routes: [['GET', '/api/history/e2e-probe']],
    after: ['create-model', 'chat-stream'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const port = await closedPort()
      const bad = (await ctx.api('POST', '/api/models', { name: '不可达模型', openai_base_url: `http://127.0.0.1:${port}/v1`, openai_api_key: 'sk-unreachable-0000', openai_model: 'gone-model', chat_mode: 'completions', extra_body: {}, max_steps: 10, context_window: 32000 })).json
      expect(bad?.id, 'the unreachable model to be stored')
      const inst = (await ctx.api('POST', '/api/instances', { title: '连不上', model_id: bad.id })).json
      await open(page, ctx, `/chat/${inst.id}`)
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await page.locator('[data-test=chat-model]', { hasText: '不可达模型' }).waitFor()
      const box = page.locator('[data-test=composer-input] textarea')
      await box.fill('这个问题会失败')
      await page.locator('[data-test=send]').click()
      const failure = page.locator('[data-test=run-error]')
      await failure.locator('[data-test=run-error-title]', { hasText: '无法连接到模型服务' }).waitFor()

      // After a reload the question is still there, failed, with its words.
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=user-message]', { hasText: '这个问题会失败' }).waitFor()
      await page.locator('[data-test=chat-status]', { hasText: '失败' }).waitFor()
      await failure.locator('[data-test=run-error-title]', { hasText: '无法连接到模型服务' }).waitFor()
      await failure.locator('summary', { hasText: '详细信息' }).click()
      const detail = await failure.locator('[data-test=run-error-detail]').textContent()
      expect(detail.includes(`127.0.0.1:${port}`), `the transport detail folded under it (got ${detail})`)
      for (const theme of ['dark', 'light']) {
        await setTheme(page, theme)
        await failure.locator('[data-test=retry]').waitFor()
        await shot(page, ctx, `newuser-run-failed-${theme}`)
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))

      // The model is back: the retry asks again and the answer streams.
      const fixed = await ctx.api('PUT', `/api/models/${bad.id}`, { name: '不可达模型', openai_base_url: ctx.fake.baseURL, openai_api_key: '', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 10, context_window: 32000 })
      expect(fixed.status === 200, `the model mended (got ${fixed.status} ${fixed.text})`)
      ctx.fake.clear()
      ctx.fake.script({ text: ['现在', '连上了，', '这是回答。'], delayMs: 250 })
      const seen = []
      await page.exposeFunction('__activity', (t) => seen.push(t))
      await page.evaluate(() => {
        new MutationObserver(() => {
          const t = document.querySelector('[data-test=chat-activity]')?.textContent
          if (t) window.__activity(t)
        }).observe(document.body, { subtree: true, childList: true, characterData: true })
      })
      await failure.locator('[data-test=retry]').click()
      await page.locator('[data-test=assistant-message]', { hasText: '这是回答。' }).waitFor()
      await page.locator('[data-test=chat-status]', { hasText: '已完成' }).waitFor()
      expect((await page.locator('[data-test=run-error]').count()) === 0, 'the failure gone once the retry answered')
      expect(seen.includes('正在输出回复'), `the status to say the answer is being written while it streams (saw ${JSON.stringify([...new Set(seen)])})`)
      await page.locator('[data-test=chat-model]', { hasText: '不可达模型' }).waitFor()
      // The retry asked the same question once more: the conversation shows
      // it once, live and after a reload, with the answer under it.
      const asked = async () => {
        const users = await page.locator('[data-test=user-message]').allTextContents()
        return users.filter((t) => t.includes('这个问题会失败')).length
      }
      expect((await asked()) === 1, `the question once after the retry (shown ${await asked()} times)`)
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=assistant-message]', { hasText: '这是回答。' }).waitFor()
      expect((await asked()) === 1, `the question once after a reload (shown ${await asked()} times)`)
      const order = await page.locator('[data-test=user-message], [data-test=assistant-message]').allTextContents()
      expect(order.length === 2 && order[0].includes('这个问题会失败') && order[1].includes('这是回答。'), `the question, then its answer (got ${JSON.stringify(order)})`)
      ctx.state.failedChat = `/chat/${inst.id}`
    },
  },
  {
    name: 'missing-ids',
    routes: [['GET', '/api/notebooks'], ['GET', '/api/kanban/boards']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const bogus = 'f'.repeat(31) + '0'
      // A notebook: one request, one Chinese message, no toolbar, a way back.
      const calls = countRequests(page, new RegExp(`/api/notebooks/${bogus}`))
      const lists = countRequests(page, /^\/api\/notebooks$/)
      await open(page, ctx, `/notebook/${bogus}`)
      const missing = page.locator('[data-test=nb-missing]')
      await missing.waitFor()
      expect((await missing.textContent()).includes('无法打开这个笔记本'), 'the Chinese message')
      await rawBehindToggle(page.locator('[data-test=nb-missing-detail]'), 'notebook not found')
      // The live socket's first open reads the list again; by then the
      // missing notebook must not have been asked for a second time.
      await waitFor(async () => lists.length >= 2, 'the notebook list read again when the live socket opened')
      expect(calls.length === 1, `one request for the missing notebook (saw ${JSON.stringify(calls)})`)
      expect((await page.locator('.n-message').count()) === 0, 'no toast besides the page state')
      expect(await page.locator('[data-test=page-new]').isDisabled(), 'no new page in a missing notebook')
      await page.locator('[data-test=nb-back]').click()
      await page.waitForURL(/\/notebook(\/[0-9a-f]+)?$/)

      // A page of a real notebook.
      const nb = (await ctx.api('POST', '/api/notebooks', { title: '有这个本子' })).json
      await open(page, ctx, `/notebook/${nb.id}/pages/${bogus}`)
      await page.locator('[data-test=nb-missing]', { hasText: '无法打开这个页面' }).waitFor()
      expect((await page.locator('[data-test=page-editor]').count()) === 0, 'no editor for a missing page')

      // A board.
      const boards = countRequests(page, new RegExp(`/api/kanban/boards/${bogus}`))
      await open(page, ctx, `/kanban/${bogus}`)
      await page.locator('[data-test=kanban-missing]', { hasText: '无法打开这个看板' }).waitFor()
      expect((await page.locator('[data-test=column-new]').count()) === 0, 'no board toolbar for a missing board')
      expect(boards.length === 1, `one request for the missing board (saw ${JSON.stringify(boards)})`)
      await page.locator('[data-test=kanban-back]').click()
      await page.waitForURL(/\/kanban$/)

      // A conversation.
      const insts = countRequests(page, new RegExp(`/api/instances/${bogus}$`))
      await open(page, ctx, `/chat/${bogus}`)
      await page.locator('[data-test=chat-missing]', { hasText: '无法打开这个对话' }).waitFor()
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      expect((await page.locator('[data-test=composer-input]').count()) === 0, 'no composer for a missing conversation')
      expect(insts.length === 1, `one request for the missing conversation (saw ${JSON.stringify(insts)})`)
      expect((await page.locator('.n-message').count()) === 0, 'no toast besides the page state')
      await page.locator('[data-test=chat-back]').click()
      await page.waitForURL(/\/chat$/)

      // A failing change says in Chinese what failed, with the server's
      // words under it, once however often it is tried.
      await open(page, ctx, '/models')
      await page.locator('[data-test=add-model]').click()
      await page.locator('[data-test=f-name] input').fill('缺少密钥')
      await page.locator('[data-test=f-base-url] input').fill(ctx.fake.baseURL)
      await page.locator('[data-test=f-model] input').fill('fake-model')
      await page.locator('[data-test=save-model]').click()
      await page.locator('[data-test=save-model]').click()
      const toast = page.locator('.n-message', { hasText: '无法添加模型' })
      await toast.first().waitFor()
      await toast.first().locator('[data-test=failure-detail]').waitFor()
      expect((await toast.count()) === 1, `one toast for the same failure (saw ${await toast.count()})`)
    },
  },
  {
    name: 'asset-cache',
    async run(page, ctx) {
      await open(page, ctx, '/chat')
      const main = await page.evaluate(() => document.querySelector('script[type=module][src^="/assets/"]')?.getAttribute('src'))
      expect(main, 'the main chunk in the page')
      for (const [accept, want] of [['gzip, deflate, br', 'br'], ['gzip', 'gzip'], ['identity', null]]) {
        const res = await fetch(ctx.base + main, { headers: { 'Accept-Encoding': accept } })
        expect(res.status === 200, `the chunk served (${res.status})`)
        expect(res.headers.get('cache-control') === 'public, max-age=31536000, immutable', `a year's cache lifetime (got ${res.headers.get('cache-control')})`)
        expect(res.headers.get('content-encoding') === want, `content encoding ${want} for "${accept}" (got ${res.headers.get('content-encoding')})`)
        const text = await res.text()
        expect(text.length > 1000 && text.includes('import'), 'the chunk decodes to its script')
      }
      const pageRes = await fetch(ctx.base + '/chat')
      expect(pageRes.headers.get('cache-control') === 'no-cache', `the page asked for again (got ${pageRes.headers.get('cache-control')})`)
      // The browser takes the compressed form.
      const sizes = await page.evaluate(() =>
        performance.getEntriesByType('resource').filter((r) => r.name.includes('/assets/') && r.name.endsWith('.js')).map((r) => [r.encodedBodySize, r.decodedBodySize]),
      )
      expect(sizes.length && sizes.every(([enc, dec]) => enc > 0 && (dec < 1024 || enc < dec)), `scripts sent compressed (sizes ${JSON.stringify(sizes.slice(0, 4))})`)
    },
  },
  {
    name: 'newuser-screenshots',
    after: ['run-failure'],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const nb = (await ctx.api('POST', '/api/notebooks', { title: '颜色条' })).json
      for (const [title, color] of [['白色封面', 'white'], ['薄荷', 'mint'], ['天蓝', 'sky'], ['象牙', 'ivory']]) {
        await ctx.api('POST', `/api/notebooks/${nb.id}/pages`, { title, body: `<p>${title}</p>`, color })
      }
      const pages = (await ctx.api('GET', `/api/notebooks/${nb.id}/pages`)).json
      for (const theme of ['light', 'dark']) {
        await open(page, ctx, ctx.state.failedChat)
        await setTheme(page, theme)
        await page.locator('[data-test=assistant-message]').first().waitFor()
        await shot(page, ctx, `newuser-chat-retried-${theme}`)
        await open(page, ctx, `/notebook/${nb.id}/pages/${pages[0].id}`)
        await page.locator('[data-test=save-state]').waitFor()
        await page.locator('[data-test=page-row]').nth(3).waitFor()
        if (theme === 'dark') {
          // The strips of pale covers stay dim: no bright bar on the panel.
          const light = await page.locator('[data-test=page-row] .pc').evaluateAll((els) =>
            els.map((e) => getComputedStyle(e).backgroundColor).filter((c) => c === 'rgb(255, 255, 255)'),
          )
          expect(light.length === 0, `no white strips in dark mode (got ${light.length})`)
        }
        await shot(page, ctx, `newuser-notebook-${theme}`)
        await open(page, ctx, '/tools')
        await page.locator('[data-test=tool-row]').first().waitFor()
        await shot(page, ctx, `newuser-tools-${theme}`)
        await open(page, ctx, '/models')
        await page.locator('[data-test=add-model]').click()
        await page.locator('[data-test=model-form]').waitFor()
        await shot(page, ctx, `newuser-model-form-${theme}`)
        await page.keyboard.press('Escape')
        await open(page, ctx, '/notebook/' + 'f'.repeat(32))
        await page.locator('[data-test=nb-missing]').waitFor()
        await shot(page, ctx, `newuser-missing-notebook-${theme}`)
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
]

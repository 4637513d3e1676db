// Browser flows of everyday use as a new user meets it: what is sent goes
// once, a failure reads in Chinese with the server's words kept under
// 详情, the update notice covers nothing, nothing typed is lost, and a
// server that goes away is said so and found again when it is back.
import path from 'node:path'
import { expect, rawBehindToggle, setTheme, shot, waitFor, watchToasts } from './helpers.mjs'

const kPassword = 'e2e-Pa55word!'

async function at(page, base, p) {
  await page.goto(base + p, { waitUntil: 'load' })
  await page.locator('.nav').waitFor()
}

// The page's requests of a method whose path matches re, from now on.
function requests(page, method, re) {
  const seen = []
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (r.method() === method && re.test(u.pathname)) seen.push(u.pathname)
  })
  return seen
}

// The visible text of the page.
const shown = (page) => page.locator('body').innerText()

// Clicks a button of the open warning dialog.
async function answerDialog(page, title, button) {
  const dlg = page.locator('.n-dialog', { hasText: title })
  await dlg.waitFor()
  await dlg.getByRole('button', { name: button }).click()
  await dlg.waitFor({ state: 'detached' })
}

// A release the fake account service announces, to be fetched from url.
function manualRelease(url, size = 1024) {
  return {
    method: 'GET',
    path: '/auth/app-release/check',
    json: { success: true, message: '', data: { hasUpdate: true, silentUpdate: false, forceUpdate: false, versionName: '0.3.0', versionCode: 300, changelog: '修复若干问题', downloadUrl: url, fileName: 'Halvora-Setup-0.3.0.bin', fileSize: size, checksumSha256: '0'.repeat(64) } },
  }
}

// The controls on the screen that another element lies over: each
// control's middle and corners are probed for what the page hits there.
function coveredControls(page, over) {
  return page.evaluate((sel) => {
    const cover = document.querySelector(sel)
    if (!cover) return ['(no cover element)']
    const c = cover.getBoundingClientRect()
    const out = []
    for (const el of document.querySelectorAll('button, a[href], input, textarea, select, [role=button], [role=switch]')) {
      if (cover.contains(el)) continue
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0 || r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) continue
      if (r.right <= c.left || r.left >= c.right || r.bottom <= c.top || r.top >= c.bottom) continue
      const probes = [
        [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
        [r.left + 2, r.top + 2],
        [r.right - 2, r.bottom - 2],
      ]
      if (probes.some(([x, y]) => cover.contains(document.elementFromPoint(x, y)))) out.push(el.getAttribute('data-test') || el.textContent.trim().slice(0, 20) || el.tagName)
    }
    return out
  }, over)
}

export const everydayScenarios = [
  {
    // One request per action: Enter in a form, a double click on a save.
    name: 'send-once',
    lane: 'own2',
    routes: [['POST', '/api/auth/register', {}], ['POST', '/api/auth/login', {}], ['POST', '/api/rules', {}]],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const fake = await ctx.startFakeAccount({})
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'send-once'), env: fake.env() })
      await at(page, core.base, '/register')
      await page.locator('[data-test=reg-username] input').fill('once-user')
      await page.locator('[data-test=reg-email] input').fill('once@example.com')
      await page.locator('[data-test=reg-code] input').fill('135790')
      // Two different passwords: Enter says so, once.
      await page.locator('[data-test=reg-password] input').fill(kPassword)
      await page.locator('[data-test=reg-confirm] input').fill('another-Pa55word!')
      await page.locator('[data-test=reg-confirm] input').press('Enter')
      const error = page.locator('[data-test=register-error]')
      await error.waitFor()
      expect((await error.innerText()).trim() === '两次输入的密码不一致', `the mismatch to be named (saw "${await error.innerText()}")`)
      expect((await fake.journal('/auth/register')).length === 0, 'no registration sent')

      // Enter sends the registration once, and says so once.
      await page.locator('[data-test=reg-password] input').fill(kPassword)
      await page.locator('[data-test=reg-confirm] input').fill(kPassword)
      await page.locator('[data-test=reg-confirm] input').press('Enter')
      await page.waitForURL(/\/account$/)
      await page.locator('[data-test=account-username]', { hasText: 'once-user' }).waitFor()
      const reg = await fake.journal('/auth/register')
      expect(reg.length === 1, `one registration sent (saw ${reg.length})`)
      expect((await page.locator('.n-message', { hasText: '注册成功' }).count()) === 1, 'one "注册成功"')

      // Enter in the captcha field logs in once.
      await page.locator('[data-test=logout]').click()
      await page.locator('[data-test=account-logged-out]').waitFor()
      await at(page, core.base, '/login')
      await page.locator('[data-test=login-name] input').fill('once-user')
      await page.locator('[data-test=login-password] input').fill(kPassword)
      await page.locator('[data-test=login-captcha] input').fill('1234')
      await page.locator('[data-test=login-captcha] input').press('Enter')
      await page.waitForURL(/\/account$/)
      await page.locator('[data-test=account-username]', { hasText: 'once-user' }).waitFor()
      const logins = await fake.journal('/auth/login')
      expect(logins.length === 1, `one login sent (saw ${logins.length})`)

      // A double click on a form's save stores one record.
      const posted = requests(page, 'POST', /^\/api\/rules$/)
      await at(page, core.base, '/rules')
      await page.locator('[data-test=rule-add]').click()
      await page.locator('[data-test=rule-title] input').fill('只存一次')
      await page.locator('[data-test=rule-content] textarea').fill('双击保存也只存一条。')
      await page.locator('[data-test=rule-save]').dblclick()
      await page.locator('[data-test=rule-row]', { hasText: '只存一次' }).waitFor()
      const rules = await (await fetch(core.base + '/api/rules', { headers: { Authorization: `Bearer ${ctx.token}` } })).json()
      expect(rules.filter((r) => r.name === '只存一次').length === 1, `one rule stored (saw ${JSON.stringify(rules.map((r) => r.name))})`)
      expect(posted.length === 1, `one request sent (saw ${posted.length})`)
      await core.stop()
    },
  },
  {
    // Failures a user can read: a Chinese title that names the action, a
    // readable detail, the server's words behind 详情, never HTML.
    name: 'failure-words',
    lane: 'own2',
    routes: [['GET', '/api/app-release/check'], ['GET', '/api/douyin/analyses/x'], ['POST', '/api/models/test', {}]],
    timeoutMs: 180_000,
    async run(page, ctx) {
      const html = '<html><body><h1>Bad Gateway</h1></body></html>'
      const htmlReply = (method, p) => ({ method, path: p, status: 502, text: html, content_type: 'text/html' })
      const fake = await ctx.startFakeAccount({
        users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!' }],
        keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
      })
      await fake.setup({
        replies: [
          manualRelease(fake.base + '/files/gone.bin'),
          { method: 'GET', path: '/files/gone.bin', status: 404, text: 'no such file' },
          htmlReply('GET', '/auth/site-options'),
          htmlReply('GET', '/auth/models'),
          { method: '*', path: '/api/douyin/v1/search_users', sequence: [{ status: 502, json: { code: 502, message: '抖音接口繁忙，请稍后再试' } }, { status: 200, json: { list: [{ userId: 'sec-x', name: '装修小王', avatar: '', followers: 1, likes: 1, works: 1, firstTag: '', secondTag: '', awemeUrl: '', rank: 1 }] } }] },
          htmlReply('*', '/api/douyin/v1/user_profile'),
        ],
      })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'failure-words'), env: fake.env() })
      const call = (method, p, body) => fetch(core.base + p, { method, headers: { Authorization: `Bearer ${ctx.token}`, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) })
      expect((await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })).status === 200, 'the login to succeed')

      // No model yet: 发送 is off, and the composer says why.
      await at(page, core.base, '/chat')
      await page.locator('[data-test=composer-input] textarea').fill('没有模型也想发')
      await page.locator('[data-test=composer-no-model]').waitFor()
      expect(await page.locator('[data-test=send]').isDisabled(), '发送 to be off without a model')

      // The update's download fails: named in Chinese, the server's words under 详情.
      await page.locator('[data-test=update-available]').waitFor()
      await page.locator('[data-test=update-download]').click()
      const update = page.locator('[data-test=update-error]')
      await update.locator('[data-test=failure-title]', { hasText: '无法下载更新' }).waitFor()
      await rawBehindToggle(update, 'download app release status 404')

      // A 502 page of the account service: no HTML on the account page,
      // the hosted models or in a toast.
      await at(page, core.base, '/account')
      await page.locator('[data-test=account-error]').waitFor()
      await at(page, core.base, '/models')
      await page.locator('[data-test=hosted-error]').waitFor()
      await page.locator('[data-test=hosted-error]', { hasText: '无法读取托管模型' }).waitFor()
      expect(!(await shown(page)).includes('<'), 'no HTML on the models page')
      // A connection test the server refuses: in Chinese.
      await page.locator('[data-test=add-model]').click()
      await page.locator('[data-test=f-base-url] input').fill('http://127.0.0.1:9/v1')
      await page.locator('[data-test=f-model] input').fill('some-model')
      await page.locator('[data-test=test-model]').click()
      const tested = page.locator('[data-test=model-test-result][data-ok=false]')
      await tested.waitFor()
      await tested.locator('[data-test=failure-title]', { hasText: '无法测试连接' }).waitFor()
      await rawBehindToggle(tested, 'openai_api_key is required')
      await page.keyboard.press('Escape')
      await answerDialog(page, '放弃未保存的修改？', '放弃修改')

      await at(page, core.base, '/account')
      const account = page.locator('[data-test=account-error]')
      await account.waitFor()
      expect(!(await shown(page)).includes('<'), `no HTML on the account page (saw ${await account.innerText()})`)
      await account.locator('[data-test=failure-title]', { hasText: '账户服务' }).waitFor()

      // The gateway's own message is shown, not only its status; then a
      // failed analysis is a toast without HTML.
      await at(page, core.base, '/douyin')
      await page.locator('[data-test=dy-search-input] input').fill('装修小王')
      await page.locator('[data-test=dy-search]').click()
      await page.locator('[data-test=dy-search-error]', { hasText: '抖音接口繁忙，请稍后再试' }).waitFor()
      await page.locator('[data-test=dy-search-error]', { hasText: '无法搜索抖音账号' }).waitFor()
      await page.locator('[data-test=dy-search]').click()
      await page.locator('[data-test=dy-analyse]').first().click()
      const toast = page.locator('[data-test=toast]').first()
      await toast.locator('[data-test=failure-title]').waitFor()
      const toastText = await toast.innerText()
      expect(!toastText.includes('<') && !toastText.includes('操作没有完成'), `a toast that names the action, without HTML (saw ${toastText})`)
      await rawBehindToggle(toast, 'Bad Gateway')
      await shot(page, ctx, 'failure-toast-light')

      // A saved analysis that is not there.
      await at(page, core.base, '/douyin/creator/' + 'a'.repeat(32))
      const missing = page.locator('[data-test=dy-error]')
      await missing.locator('[data-test=failure-title]').waitFor()
      expect(!(await missing.innerText()).includes('douyin analysis not found'), `the missing analysis in Chinese (saw ${await missing.innerText()})`)
      await rawBehindToggle(missing, 'douyin analysis not found')
      await core.stop()
    },
  },
  {
    // The update notice lies over no control, at any size, also while a
    // run shows 停止.
    name: 'update-notice-place',
    lane: 'own2',
    routes: [['GET', '/api/app-release/check']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const fake = await ctx.startFakeAccount({})
      await fake.setup({ replies: [manualRelease(fake.base + '/files/setup.bin')] })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'update-place'), env: fake.env() })
      const call = async (method, p, body) => (await fetch(core.base + p, { method, headers: { Authorization: `Bearer ${ctx.token}`, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) })).json()
      await call('POST', '/api/models', { name: '慢模型', openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-slow-0000', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 10, context_window: 32000 })
      const inst = await call('POST', '/api/instances', { title: '停止按钮' })
      ctx.fake.clear()
      ctx.fake.script({ text: Array.from({ length: 600 }, (_, i) => `第${i}段。`), delayMs: 200 })
      try {
        await at(page, core.base, `/chat/${inst.id}`)
        await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
        await page.locator('[data-test=update-notice]').waitFor()
        await page.locator('[data-test=composer-input] textarea').fill('讲一个很长的故事')
        await page.locator('[data-test=send]').click()
        await page.locator('[data-test=cancel]').waitFor()
        for (const [width, height] of [[1280, 800], [800, 600], [1440, 900], [1024, 640]]) {
          await page.setViewportSize({ width, height })
          await page.locator('[data-test=cancel]').waitFor()
          const covered = await coveredControls(page, '[data-test=update-notice]')
          expect(covered.length === 0, `nothing covered at ${width}×${height} (covered: ${covered.join(', ')})`)
          // Nor pushed out of the window: 停止 is in sight, the page does not scroll.
          const fits = await page.evaluate(() => {
            const r = document.querySelector('[data-test=cancel]').getBoundingClientRect()
            return r.top >= 0 && r.bottom <= innerHeight && document.scrollingElement.scrollHeight <= innerHeight
          })
          expect(fits, `停止 in the window at ${width}×${height}`)
          if ((width === 1280 && height === 800) || (width === 800 && height === 600)) {
            for (const theme of ['light', 'dark']) {
              await setTheme(page, theme)
              await page.locator('[data-test=update-notice]').waitFor()
              await shot(page, ctx, `update-notice-${width}x${height}-${theme}`)
            }
            await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
            await page.reload({ waitUntil: 'load' })
          }
        }
        await page.locator('[data-test=cancel]').click()
        await page.locator('[data-test=cancel]').waitFor({ state: 'detached' })
      } finally {
        ctx.fake.clear()
        await page.setViewportSize({ width: 1440, height: 900 })
        await core.stop()
      }
    },
  },
  {
    // Nothing typed is lost: a chat draft per chat over a reload, settings
    // not saved ask before the page is left, a keyword beside a demand is
    // said to be unused, and new chats reuse an empty one.
    name: 'nothing-lost',
    routes: [['GET', '/api/instances?limit=1'], ['GET', '/api/general']],
    after: ['create-model'],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const a = (await ctx.api('POST', '/api/instances', { title: '草稿甲' })).json
      const b = (await ctx.api('POST', '/api/instances', { title: '草稿乙' })).json
      const box = page.locator('[data-test=composer-input] textarea')
      await at(page, ctx.base, `/chat/${a.id}`)
      await box.fill('甲的草稿，还没发')
      await page.reload({ waitUntil: 'load' })
      await waitFor(async () => (await box.inputValue()) === '甲的草稿，还没发', 'the draft of chat A after a reload')
      await at(page, ctx.base, `/chat/${b.id}`)
      await waitFor(async () => (await box.inputValue()) === '', 'chat B to start with its own, empty draft')
      await box.fill('乙的草稿')
      await page.locator('[data-test=instance-row]', { hasText: '草稿甲' }).click()
      await page.waitForURL(new RegExp(`/chat/${a.id}$`))
      await waitFor(async () => (await box.inputValue()) === '甲的草稿，还没发', 'chat A to get its draft back')
      // Sent, the draft is gone.
      ctx.fake.clear()
      await page.locator('[data-test=send]').click()
      await page.locator('[data-test=user-message]', { hasText: '甲的草稿，还没发' }).waitFor()
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=user-message]', { hasText: '甲的草稿，还没发' }).waitFor()
      expect((await box.inputValue()) === '', 'no draft once it is sent')
      await at(page, ctx.base, `/chat/${b.id}`)
      await waitFor(async () => (await box.inputValue()) === '乙的草稿', 'chat B to keep its draft')
      await box.fill('')

      // New chats: one empty chat, however often the button is pressed.
      const empty = async () => ((await ctx.api('GET', '/api/instances?limit=200')).json ?? []).filter((i) => i.title === '新对话' && i.status === 'created' && !i.parent_id)
      await at(page, ctx.base, '/chat')
      for (let i = 0; i < 3; i++) {
        await page.locator('[data-test=new-chat]').click()
        await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      }
      const blank = await empty()
      expect(blank.length <= 1, `one empty new chat (saw ${blank.length})`)
      expect(page.url().endsWith(`/chat/${blank[0]?.id}`), 'the empty chat to be the one shown')

      // General settings not saved: leaving asks first.
      await at(page, ctx.base, '/general')
      const limit = page.locator('[data-test=g-limit] input')
      await waitFor(async () => (await limit.inputValue()) !== '', 'the settings to load')
      const before = await limit.inputValue()
      const next = String(Number(before) === 7 ? 8 : 7)
      await limit.fill(next)
      await limit.press('Tab')
      await page.locator('[data-test=nav-models]').click()
      await answerDialog(page, '放弃未保存的修改？', '继续编辑')
      expect(new URL(page.url()).pathname === '/general', `still on the settings (at ${page.url()})`)
      expect((await limit.inputValue()) === next, 'the typed value kept')
      await page.locator('[data-test=nav-models]').click()
      await answerDialog(page, '放弃未保存的修改？', '放弃修改')
      await page.waitForURL(/\/models$/)
      // Saved, leaving asks nothing.
      await at(page, ctx.base, '/general')
      await waitFor(async () => (await limit.inputValue()) === before, 'the stored value')
      await limit.fill(next)
      await limit.press('Tab')
      const toasts = await watchToasts(page)
      await page.locator('[data-test=g-save]').click()
      await toasts.saw('已保存')
      await page.locator('[data-test=nav-models]').click()
      await page.waitForURL(/\/models$/)
      await ctx.api('PUT', '/api/general', { ...(await ctx.api('GET', '/api/general')).json, experience_read_limit: Number(before) })

      // A keyword beside a demand: the form says which one is used.
      await at(page, ctx.base, '/marketing/customer-find/new')
      await page.locator('[data-test=cf-keyword] input').fill('装修')
      expect((await page.locator('[data-test=cf-seed-note]').count()) === 0, 'no note for a keyword alone')
      await page.locator('[data-test=cf-demand] textarea').fill('最近准备装修新房、想找设计师的业主')
      const note = page.locator('[data-test=cf-seed-note]')
      await note.waitFor()
      const said = await note.innerText()
      expect(said.includes('装修') && said.includes('客户需求'), `the note to name the unused keyword and the demand (saw ${said})`)
    },
  },
  {
    // The server goes away: the page says so at once and on every menu
    // click, and comes back by itself when the server does.
    name: 'server-away',
    lane: 'own2',
    routes: [['GET', '/api/health']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const dir = path.join(ctx.root, 'server-away')
      let core = await ctx.launchCore({ dir })
      const port = Number(new URL(core.base).port)
      await at(page, core.base, '/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      expect((await page.locator('[data-test=server-away]').count()) === 0, 'no notice while the server is there')
      // The dark theme's code, for the screenshots while the server is away.
      await page.locator('[data-test=theme-toggle]').click()
      await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'the dark theme')
      await page.locator('[data-test=theme-toggle]').click()
      await core.stop()
      const away = page.locator('[data-test=server-away]')
      await away.waitFor()
      expect((await away.innerText()).includes('无法连接到本地服务'), `the notice to say so (saw ${await away.innerText()})`)
      await page.locator('[data-test=live-state]', { hasText: '未连接' }).waitFor()
      await page.setViewportSize({ width: 1280, height: 800 })
      await shot(page, ctx, 'server-away-light')
      await page.locator('[data-test=theme-toggle]').click()
      await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'the dark theme')
      await shot(page, ctx, 'server-away-dark')
      await page.locator('[data-test=theme-toggle]').click()
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
      await page.setViewportSize({ width: 1440, height: 900 })
      // A page whose code is not loaded yet, and one whose code is.
      for (const entry of ['notebook', 'models']) {
        await page.locator(`[data-test=nav-${entry}]`).click()
        await away.waitFor()
      }
      // Back on the same port: the notice goes, the last page asked for opens.
      core = await ctx.launchCore({ dir, port })
      await away.waitFor({ state: 'detached', timeout: 40_000 })
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor({ timeout: 40_000 })
      await page.waitForURL(/\/models$/)
      await page.locator('[data-test=page-models]').waitFor()
      await page.locator('[data-test=nav-notebook]').click()
      await page.locator('[data-test=page-notebook]').waitFor()
      await core.stop()
    },
  },
]

// Browser flows of what must come back and what must read well: code
// loaded on demand while the server is away and once it is back, forms
// left and found again with what was typed, a failed download named by its
// cause, a full disk on every action that writes, and the account service
// refusing connections.
import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { clickMenuEntry, expect, freePort, rawBehindToggle, waitFor } from './helpers.mjs'
import { kFakeSecret } from './fakeaccount.mjs'
import { api as call } from './custfind.mjs'

const kDiskFull = '磁盘已满，这次的内容没有保存'

async function at(page, base, p) {
  await page.goto(base + p, { waitUntil: 'load' })
  await page.locator('.nav').waitFor()
}

async function prompt(page, text) {
  await page.locator('[data-test=prompt-input] input').fill(text)
  await page.locator('[data-test=prompt-ok]').click()
}

async function answerDialog(page, title, button) {
  const dlg = page.locator('.n-dialog', { hasText: title })
  await dlg.waitFor()
  await dlg.getByRole('button', { name: button }).click()
  await dlg.waitFor({ state: 'detached' })
}

// The toast that names what failed; its text.
async function toast(page, title) {
  const t = page.locator('[data-test=toast]', { hasText: title }).first()
  await t.waitFor()
  return t.innerText()
}

// Fills the file system of dir until it refuses another byte.
function fillDisk(dir) {
  const file = path.join(dir, 'filler.bin')
  const fd = fs.openSync(file, 'w')
  const chunk = Buffer.alloc(1 << 20)
  try {
    for (;;) fs.writeSync(fd, chunk)
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err
  }
  try {
    for (;;) fs.writeSync(fd, chunk, 0, 512)
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err
  } finally {
    fs.closeSync(fd)
  }
  return file
}

// Notebook create, board create, chat send and the general settings, each
// as the user does it; every one must read that the disk is full.
async function writeOnFullDisk(page, base, chatId, what) {
  await at(page, base, '/notebook')
  await page.locator('[data-test=nb-new]').click()
  await prompt(page, `满盘笔记本${what}`)
  let said = await toast(page, '无法新建笔记本')
  expect(said.includes(kDiskFull), `${what}: the notebook's failure to say the disk is full (saw ${said})`)

  await at(page, base, '/kanban')
  await page.locator('[data-test=board-new]').click()
  await prompt(page, `满盘看板${what}`)
  said = await toast(page, '无法新建看板')
  expect(said.includes(kDiskFull), `${what}: the board's failure to say the disk is full (saw ${said})`)

  await at(page, base, `/chat/${chatId}`)
  await page.locator('[data-test=composer-input] textarea').fill(`满盘消息${what}`)
  await page.locator('[data-test=send]').click()
  said = await toast(page, '消息没有发出去')
  expect(said.includes(kDiskFull), `${what}: the chat's failure to say the disk is full (saw ${said})`)

  await at(page, base, '/general')
  const limit = page.locator('[data-test=g-limit] input')
  await waitFor(async () => (await limit.inputValue()) !== '', 'the settings to load')
  const before = await limit.inputValue()
  await limit.fill(String(Number(before) === 7 ? 8 : 7))
  await limit.press('Tab')
  await page.locator('[data-test=g-save]').click()
  said = await toast(page, '无法保存通用设置')
  expect(said.includes(kDiskFull), `${what}: the settings' failure to say the disk is full (saw ${said})`)
  // Nothing saved: the field is put back, so that leaving asks nothing.
  await limit.fill(before)
  await limit.press('Tab')
}

export const recoverScenarios = [
  {
    // The notebook's 新建 while the server is away: its dialog's code does
    // not come, the click says so, and the dialog opens once the server is
    // back; 新建看板 and a page not opened yet recover the same way.
    name: 'lazy-while-away',
    lane: 'own2',
    routes: [['GET', '/api/health'], ['GET', '/api/notebooks']],
    timeoutMs: 180_000,
    async run(page, ctx) {
      const dir = path.join(ctx.root, 'lazy-while-away')
      let core = await ctx.launchCore({ dir })
      const port = Number(new URL(core.base).port)
      const away = page.locator('[data-test=server-away]')
      const back = async () => {
        core = await ctx.launchCore({ dir, port })
        await away.waitFor({ state: 'detached', timeout: 40_000 })
      }
      await at(page, core.base, '/notebook')
      await page.locator('[data-test=page-notebook]').waitFor()
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await core.stop()
      await away.waitFor()
      await page.locator('[data-test=nb-new]').click()
      const said = await toast(page, '无法打开输入框')
      expect(said.includes('无法连接到本地服务'), `the click to say why it could not open (saw ${said})`)
      // Each click says so, not only the first.
      await page.locator('[data-test=toast]', { hasText: '无法打开输入框' }).waitFor({ state: 'detached', timeout: 20_000 })
      await page.locator('[data-test=nb-new]').click()
      await toast(page, '无法打开输入框')
      await back()
      // The dialog asked for opens by itself, and opens again.
      await page.locator('[data-test=prompt-input]').waitFor({ timeout: 40_000 })
      await page.locator('.n-card', { has: page.locator('[data-test=prompt-input]') }).getByRole('button', { name: '取消' }).click()
      await page.locator('[data-test=prompt-input]').waitFor({ state: 'hidden' })
      await page.locator('[data-test=nb-new]').click()
      await prompt(page, '回来后新建的笔记本')
      await page.locator('[data-test=nb-book]', { hasText: '回来后新建的笔记本' }).first().waitFor()
      await clickMenuEntry(page, 'kanban')
      await page.locator('[data-test=board-new]').click()
      await prompt(page, '回来后新建的看板')
      await page.waitForURL(/\/kanban\/[0-9a-f]+$/)

      // A page whose code has not come yet says so, and opens once back.
      await core.stop()
      await away.waitFor()
      await clickMenuEntry(page, 'plan')
      const page2 = await toast(page, '无法打开「计划」')
      expect(page2.includes('无法连接到本地服务'), `the menu click to say why (saw ${page2})`)
      await back()
      await page.waitForURL(/\/plan$/, { timeout: 40_000 })
      await page.locator('[data-test=page-plan]').waitFor()
      await core.stop()
    },
  },
  // Each form left through the menu and found again, with and without a
  // reload: what was typed is there; a form where a draft makes no sense
  // asks before its changes are lost.
  {
    name: 'form-customer-find',
    lane: 'own2',
    routes: [['GET', '/api/customer-find/tasks']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'form-customer-find') })
      const base = core.base
      await at(page, base, '/marketing/customer-find/new')
      const keyword = page.locator('[data-test=cf-keyword] input')
      const demand = page.locator('[data-test=cf-demand] textarea')
      const region = page.locator('[data-test=cf-region] input')
      await keyword.fill('装修')
      await demand.fill('最近准备装修新房、想找设计师的业主')
      await region.fill('杭州')
      await clickMenuEntry(page, 'plan')
      await page.locator('[data-test=page-plan]').waitFor()
      await page.goBack()
      await keyword.waitFor()
      const kept = async (what) => {
        const got = [await keyword.inputValue(), await demand.inputValue(), await region.inputValue()]
        expect(got.join('|') === '装修|最近准备装修新房、想找设计师的业主|杭州', `the customer-finding form to keep what was typed ${what} (saw ${got.join('|')})`)
      }
      await kept('after leaving through the menu')
      await page.reload({ waitUntil: 'load' })
      await keyword.waitFor()
      await kept('after a reload')
      // Cancelled, the form starts empty.
      await page.locator('[data-test=cf-cancel]').click()
      await page.waitForURL(/\/marketing\/customer-find$/)
      await at(page, base, '/marketing/customer-find/new')
      expect((await keyword.inputValue()) === '' && (await demand.inputValue()) === '', 'a cancelled form to start empty')
      await core.stop()
    },
  },
  {
    name: 'form-kanban-item',
    lane: 'own2',
    routes: [['GET', '/api/kanban/boards']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'form-kanban-item') })
      const base = core.base
      const api = (m, p, b) => call(base, ctx.token, m, p, b)
      // The kanban card's new item, typed without Enter.
      const board = (await api('POST', '/api/kanban/boards', { title: '草稿看板', category_id: '' })).json
      expect(board?.id, 'a board')
      if (!(board.columns ?? []).length) await api('POST', `/api/kanban/boards/${board.id}/columns`, { title: '待办', color: 'white', x: 40, y: 40, width: 260, height: 0, show_numbers: false })
      await at(page, base, `/kanban/${board.id}`)
      const add = page.locator('[data-test=kanban-column]').first().locator('[data-test=item-add] input')
      await add.fill('没按回车的条目')
      await clickMenuEntry(page, 'plan')
      await page.locator('[data-test=page-plan]').waitFor()
      await page.goBack()
      await add.waitFor()
      expect((await add.inputValue()) === '没按回车的条目', `the new item's text after leaving (saw ${await add.inputValue()})`)
      await page.reload({ waitUntil: 'load' })
      await add.waitFor()
      expect((await add.inputValue()) === '没按回车的条目', `the new item's text after a reload (saw ${await add.inputValue()})`)
      await add.press('Enter')
      await page.locator('[data-test=kanban-item]', { hasText: '没按回车的条目' }).waitFor()
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=kanban-item]', { hasText: '没按回车的条目' }).waitFor()
      expect((await add.inputValue()) === '', 'no draft once the item is added')
      await core.stop()
    },
  },
  {
    name: 'form-dialogs',
    lane: 'own2',
    routes: [['GET', '/api/archives/workspace'], ['GET', '/api/discover/follows']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'form-dialogs') })
      const base = core.base
      // The library's folder path.
      await at(page, base, '/archives')
      const folder = page.locator('[data-test=archive-path] input')
      await folder.fill('/home/me/资料')
      await page.reload({ waitUntil: 'load' })
      await folder.waitFor()
      expect((await folder.inputValue()) === '/home/me/资料', `the folder path after a reload (saw ${await folder.inputValue()})`)

      // A plan item's dialog: closing or leaving with changes asks.
      await clickMenuEntry(page, 'plan')
      await page.locator('[data-test=page-plan]').waitFor()
      await page.locator('[data-test=plan-new]').click()
      await page.locator('[data-test=plan-title] input').fill('还没保存的计划')
      await page.keyboard.press('Escape')
      await answerDialog(page, '放弃未保存的修改？', '继续编辑')
      expect((await page.locator('[data-test=plan-title] input').inputValue()) === '还没保存的计划', 'the plan title kept')
      await page.locator('[data-test=plan-cancel]').click()
      await answerDialog(page, '放弃未保存的修改？', '继续编辑')
      // Back to the library page while the dialog is open.
      await page.goBack()
      await answerDialog(page, '放弃未保存的修改？', '放弃修改')
      await page.waitForURL(/\/archives$/)

      // A follow typed in its dialog and closed, then the page reloaded.
      await at(page, base, '/discover')
      const openFollow = async () => {
        await page.locator('.n-tabs-tab[data-name=follows]').click()
        await page.getByRole('button', { name: '添加关注' }).click()
        const platform = page.getByPlaceholder('平台，例如 微博')
        await platform.waitFor()
        return platform
      }
      await (await openFollow()).fill('微博')
      await page.getByPlaceholder('账号').fill('zx_wang')
      await page.keyboard.press('Escape')
      await page.reload({ waitUntil: 'load' })
      const platform = await openFollow()
      expect((await platform.inputValue()) === '微博' && (await page.getByPlaceholder('账号').inputValue()) === 'zx_wang', 'the follow typed before the reload')
      await core.stop()
    },
  },
  {
    // Downloads that fail: the progress column names the failure in
    // Chinese, the downloader's words behind 详情.
    name: 'download-failure',
    lane: 'own2',
    routes: [['GET', '/api/douyin/downloads'], ['POST', '/api/douyin/downloads', {}]],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const fake = await ctx.startFakeAccount({})
      await fake.setup({ replies: [{ method: 'GET', path: '/media/gone.mp4', status: 502, text: 'bad gateway', content_type: 'text/plain' }] })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'download-failure'), env: fake.env() })
      const api = (m, p, b) => call(core.base, ctx.token, m, p, b)
      for (const [title, url] of [['坏地址', 'not a url'], ['拿不到', `${fake.base}/media/gone.mp4`]]) {
        const made = await api('POST', '/api/douyin/downloads', { title, play_url: url })
        expect(made.status === 200, `the download ${title} to be queued (${made.text})`)
      }
      await page.goto(core.base + '/douyin?tab=downloads', { waitUntil: 'load' })
      for (const [title, want, raw] of [
        ['坏地址', '下载失败：作品的下载地址无效', 'unsupported protocol'],
        ['拿不到', '下载失败：视频地址回答了 502，文件拿不到', 'download video status 502'],
      ]) {
        const row = page.locator('[role=row]', { has: page.locator('[data-test=dy-download-row]', { hasText: title }) })
        await row.locator('[data-test=dy-download-status]', { hasText: '失败' }).waitFor({ timeout: 60_000 })
        const box = row.locator('[data-test=dy-download-failure]')
        await box.waitFor()
        const shown = await box.locator('[data-test=failure-title]').innerText()
        expect(shown === want, `the failure of ${title} to read "${want}" (saw ${shown})`)
        await rawBehindToggle(box, raw)
      }
      await core.stop()
    },
  },
  {
    // A full disk under the data folder (a small tmpfs, mounted as root),
    // then the server's own 507 answer: every action that writes reads that
    // the disk is full and nothing was saved.
    name: 'disk-full',
    lane: 'own2',
    routes: [['GET', '/api/health']],
    timeoutMs: 240_000,
    async run(page, ctx) {
      const mnt = path.join(ctx.root, 'disk-full-mnt')
      fs.mkdirSync(mnt, { recursive: true })
      let mounted = false
      try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'tmpfs', mnt], { stdio: 'pipe' })
        mounted = true
      } catch (err) {
        ctx.notes.push(`disk-full: no tmpfs (${String(err.stderr || err.message).trim()}); only the 507 answers are checked`)
      }
      const dir = path.join(mnt, 'data')
      let core = null
      try {
        core = await ctx.launchCore({ dir })
        const api = (m, p, b) => call(core.base, ctx.token, m, p, b)
        const model = await api('POST', '/api/models', { name: '满盘模型', openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-disk-0000', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 10, context_window: 32000 })
        expect(model.status === 200, `a model (${model.text})`)
        const chat = (await api('POST', '/api/instances', { title: '满盘对话' })).json
        await at(page, core.base, '/chat')
        if (mounted) {
          const filler = fillDisk(mnt)
          try {
            await writeOnFullDisk(page, core.base, chat.id, '（磁盘）')
          } finally {
            fs.rmSync(filler, { force: true })
          }
        }
        // The server's 507, as the storage kind answers it.
        await page.route(/\/api\/(notebooks|kanban\/boards|instances\/[^/]+\/messages|general)$/, (route) =>
          route.request().method() === 'GET' ? route.fallback() : route.fulfill({ status: 507, contentType: 'application/json', body: JSON.stringify({ error: '磁盘空间不足，无法写入数据' }) }),
        )
        await writeOnFullDisk(page, core.base, chat.id, '（507）')
        const box = page.locator('[data-test=toast]', { hasText: '无法保存通用设置' }).first()
        await rawBehindToggle(box, '磁盘空间不足，无法写入数据')
        await page.unroute(/\/api\/(notebooks|kanban\/boards|instances\/[^/]+\/messages|general)$/)
      } finally {
        await core?.stop()
        if (mounted) execFileSync('umount', [mnt], { stdio: 'pipe' })
      }
    },
  },
  {
    // The account service refusing connections: the hosted models and the
    // login say it cannot be reached, not that it failed.
    name: 'account-refused',
    lane: 'own2',
    routes: [['GET', '/api/auth/model-catalog']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      const port = await freePort()
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'account-refused'), env: { NODE_API_BASE: `http://127.0.0.1:${port}`, API_SIGN_SECRET: kFakeSecret } })
      await at(page, core.base, '/models')
      const note = page.locator('[data-test=hosted-error]')
      await note.waitFor()
      const said = await note.innerText()
      expect(said.includes('无法连接到账户服务') && !said.includes('上游服务出错了'), `the hosted models to say the service cannot be reached (saw ${said})`)
      await rawBehindToggle(note, "Couldn't connect to server")
      await core.stop()
    },
  },
  {
    // A fresh install asks only for what exists: no page answers 404 in the
    // console. The latest briefing is the one read whose 404 the server
    // gives by design when there is none.
    name: 'fresh-install-quiet',
    lane: 'own2',
    routes: [['GET', '/api/archives/workspace']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'fresh-install-quiet') })
      const missing = []
      page.on('response', (r) => {
        const u = new URL(r.url())
        if (r.status() === 404 && u.pathname.startsWith('/api/')) missing.push(`${r.request().method()} ${u.pathname}`)
      })
      for (const p of ['/dashboard', '/archives', '/knowledge', '/briefing', '/notebook', '/kanban', '/plan', '/graph', '/discover', '/profile', '/datasources', '/chat', '/models', '/settings/overview']) {
        await at(page, core.base, p)
        await page.locator(`[data-test^=page-]`).first().waitFor()
        await page.waitForLoadState('networkidle')
      }
      const unexpected = missing.filter((m) => m !== 'GET /api/briefings')
      expect(unexpected.length === 0, `no 404 on a fresh install (saw ${[...new Set(unexpected)].join(', ')})`)
      if (missing.length) ctx.notes.push(`fresh-install-quiet: ${missing.length} reads of the latest briefing answered 404, as the server does while there is none`)
      await core.stop()
    },
  },
  {
    // The welcome guide with a default model set: its first step does not
    // ask for one.
    name: 'welcome-with-model',
    lane: 'own2',
    routes: [['GET', '/api/welcome-guide']],
    timeoutMs: 60_000,
    async run(page, ctx) {
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'welcome-with-model') })
      const api = (m, p, b) => call(core.base, ctx.token, m, p, b)
      const model = (await api('POST', '/api/models', { name: '默认助手', openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-welcome-0000', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 10, context_window: 32000 })).json
      expect(model?.id, 'a model')
      await api('PUT', '/api/settings', { default_model_id: model.id })
      expect((await api('GET', '/api/settings')).json?.default_model_id === model.id, 'the model to be the default')
      await at(page, core.base, '/dashboard')
      const guide = page.locator('[data-test=welcome-guide]')
      await guide.waitFor()
      const text = await guide.innerText()
      expect(!text.includes('先添加一个模型') && text.includes('默认助手'), `the guide to name the default model, not ask for one (saw ${text})`)
      await guide.locator('[data-test=welcome-start-chat]').click()
      await page.waitForURL(/\/chat/)
      await core.stop()
    },
  },
]

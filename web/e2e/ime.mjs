// Browser flows of Chinese input: a word is typed through an input method
// (CDP's composition calls) into every field that acts on Enter, and the
// Enter that commits the composition is delivered in the two orders real
// browsers use:
//   chromium: keydown (keyCode 229, isComposing) · compositionend · keyup 13
//   webkit:   compositionend · keydown (keyCode 229, not composing) · keyup 13
// (the desktop shell is WebKitGTK). That Enter must leave the field as it is
// with the whole word in it; the Enter after it submits, in the webkit runs
// as the keyCode-229 Enter that Chrome on macOS sends after a composition.
import fs from 'node:fs'
import path from 'node:path'
import { api } from './custfind.mjs'
import { expect, waitFor } from './helpers.mjs'

const kOrders = ['chromium', 'webkit']

// Every request the page makes, noted as it is made: its method, its
// decoded address and its body.
function noteRequests() {
  window.__sent = []
  const fetch0 = window.fetch
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
    let decoded = url
    try {
      decoded = decodeURIComponent(url)
    } catch {
      // kept as it is
    }
    window.__sent.push({ method: (init?.method ?? input?.method ?? 'GET').toUpperCase(), url: decoded, body: typeof init?.body === 'string' ? init.body : '' })
    return fetch0(input, init)
  }
  // The key and composition events, in the order the page saw them.
  window.__keys = []
  for (const type of ['compositionend', 'keydown', 'keyup']) {
    window.addEventListener(type, (e) => window.__keys.push(type === 'compositionend' ? type : `${type} ${e.keyCode}${e.isComposing ? ' composing' : ''}`), true)
  }
}

function key(cdp, type, keyCode) {
  return cdp.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode })
}

function compose(cdp, pinyin) {
  return cdp.send('Input.imeSetComposition', { text: pinyin, selectionStart: pinyin.length, selectionEnd: pinyin.length })
}

// 「我的」 chosen from the candidates without Enter, then 「笔记」 chosen with
// Enter in the given order.
async function typeThroughIme(page, cdp, order) {
  await compose(cdp, 'wo de')
  await cdp.send('Input.insertText', { text: '我的' })
  await page.evaluate(() => (window.__keys.length = 0))
  await compose(cdp, 'bi ji')
  if (order === 'chromium') {
    await key(cdp, 'rawKeyDown', 229)
    await cdp.send('Input.insertText', { text: '笔记' })
  } else {
    await cdp.send('Input.insertText', { text: '笔记' })
    await key(cdp, 'rawKeyDown', 229)
  }
  await key(cdp, 'keyUp', 13)
  const seen = await page.evaluate(() => window.__keys.join(' · '))
  const want = order === 'chromium' ? 'keydown 229 composing · compositionend · keyup 13' : 'compositionend · keydown 229 · keyup 13'
  expect(seen === want, `the committing Enter in the ${order} order (the page saw ${seen})`)
}

async function plainEnter(page, cdp, order) {
  if (order === 'chromium') return page.keyboard.press('Enter')
  await key(cdp, 'rawKeyDown', 229)
  await key(cdp, 'keyUp', 13)
}

// The requests made since the composition began that match a route and
// carry the text.
async function sentWith(page, route, text) {
  const sent = await page.evaluate(() => window.__sent)
  return sent.filter((r) => route.test(`${r.method} ${r.url}`) && (r.url + r.body).includes(text))
}

// The fields that act on Enter. open() brings the field up on the page (s:
// the flow's data) and gives its input; route is the request its submit
// makes; shown(text) is the page showing the submit's result.
function fields(s) {
  const prompt = (p, button, route, shown) => ({
    open: async (page) => {
      await page.goto(s.core.base + p, { waitUntil: 'load' })
      // A board that the live channel draws again while the button is
      // clicked can lose the click on a busy machine: click until the
      // prompt is open.
      const input = page.locator('[data-test=prompt-input] input')
      await waitFor(async () => {
        if (await input.isVisible()) return true
        await page.locator(`[data-test=${button}]`).click({ timeout: 10_000 }).catch(() => {})
        return input.waitFor({ state: 'visible', timeout: 3_000 }).then(() => true, () => false)
      }, `the prompt of ${button} to open`)
      return input
    },
    route,
    prompt: true,
    shown,
  })
  const input = (p, field, route, shown, tag = 'input') => ({
    open: async (page) => {
      await page.goto(s.core.base + p, { waitUntil: 'load' })
      return page.locator(field.startsWith('[') ? field : `[data-test=${field}] ${tag}`)
    },
    route,
    shown,
  })
  const title = (test) => (page, text) => page.locator(`[data-test=${test}][data-title="${text}"]`).waitFor()
  return [
    ['the new notebook prompt', prompt('/notebook', 'nb-new', /^POST \/api\/notebooks$/, title('nb-book'))],
    ['the new board prompt', prompt('/kanban', 'board-new', /^POST \/api\/kanban\/boards$/, (page, text) => page.locator('[data-test=board-title]', { hasText: text }).waitFor())],
    ['the new category prompt', prompt('/kanban', 'category-new', /^POST \/api\/kanban\/categories$/, title('kanban-category'))],
    ['the new card prompt', prompt(`/kanban/${s.board}`, 'column-new', /^POST \/api\/kanban\/boards\/[^/]+\/columns$/, title('kanban-column'))],
    ['the kanban item box', input(`/kanban/${s.board}`, '[data-test=kanban-column][data-title="待办"] [data-test=item-add] input', /^POST \/api\/kanban\/columns\/[^/]+\/items$/, title('kanban-item'))],
    // Once set, the library's folder is changed elsewhere: each run of its
    // first field has a server of its own.
    [
      'the library folder field',
      {
        open: async (page, run) => {
          const fresh = await s.launch(`library-${run}`)
          await page.goto(fresh.base + '/archives', { waitUntil: 'load' })
          return page.locator('[data-test=archive-path] input')
        },
        route: /^PUT \/api\/archives\/workspace$/,
        shown: (page) => page.locator('[data-test=archive-setup]').waitFor({ state: 'detached' }),
        archive: true,
      },
    ],
    ['the library search', input('/archives', 'archive-search', /^GET \/api\/archives\/search/, () => {})],
    ['the knowledge search', input('/knowledge', '[placeholder="搜索名称、摘要或标签"]', /^GET \/api\/project\/nodes/, () => {})],
    ['the notebook search', input('/notebook', 'nb-search', /^GET \/api\/notebooks\/search/, () => {})],
    ['the Douyin account search', input('/douyin', 'dy-search-input', /^GET \/api\/douyin\/v1\/search_users/, (page) => page.locator('[data-test=dy-search-error]').waitFor())],
    ['the history search', input('/history', 'history-search', /^GET \/api\/history/, () => {})],
    ['the chat composer', input('/chat', 'composer-input', /^POST \/api\/instances/, (page, text) => page.locator('[data-test=user-message]', { hasText: text }).waitFor(), 'textarea')],
  ]
}

export const imeScenarios = [
  {
    name: 'ime-enter',
    lane: 'ime',
    routes: [['GET', '/api/notebooks'], ['GET', '/api/kanban/boards']],
    timeoutMs: 300_000,
    async run(page, ctx) {
      const dir = path.join(ctx.root, 'ime-enter')
      const core = await ctx.launchCore({ dir })
      const call = async (m, p, b) => {
        const r = await api(core.base, ctx.token, m, p, b)
        expect(r.status === 200, `${m} ${p} to succeed (got ${r.status} ${r.text.slice(0, 300)})`)
        return r.json
      }
      await call('POST', '/api/models', { name: '测试模型', openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-0123456789', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 40, context_window: 128000 })
      const board = await call('POST', '/api/kanban/boards', { title: '输入法', category_id: '' })
      await call('POST', `/api/kanban/boards/${board.id}/columns`, { title: '待办', color: 'white', x: 40, y: 40, width: 260, height: 0, show_numbers: false })
      fs.mkdirSync(path.join(dir, 'library'), { recursive: true })
      await call('PUT', '/api/archives/workspace', { root_path: path.join(dir, 'library') })
      const others = []
      const launch = async (name) => {
        const c = await ctx.launchCore({ dir: path.join(ctx.root, name) })
        others.push(c)
        return c
      }
      const s = { core, board: board.id, launch }
      await page.addInitScript(noteRequests)
      const cdp = await page.context().newCDPSession(page)
      const failures = []
      let run = 0
      for (const order of kOrders) {
        for (const [name, f] of fields(s)) {
          run++
          // Text before the composition, so that each run's submit is told
          // apart: a folder to use for the library field.
          let before = `${run}号`
          if (f.archive) {
            fs.mkdirSync(path.join(ctx.root, `folder-${run}`, '我的笔记'), { recursive: true })
            before = path.join(ctx.root, `folder-${run}`) + '/'
          }
          const whole = `${before}我的笔记`
          const box = await f.open(page, run)
          await box.click()
          await box.fill(before)
          await page.evaluate(() => (window.__sent.length = 0))
          await typeThroughIme(page, cdp, order)
          const early = await sentWith(page, f.route, before)
          const value = await box.inputValue().catch(() => '(gone)')
          if (early.length || value !== whole) {
            failures.push(`${order}: ${name} acted on the Enter that ended the composition (sent ${JSON.stringify(early.map((r) => r.url + ' ' + r.body))}; the field holds ${JSON.stringify(value)})`)
            continue
          }
          if (f.prompt) expect(await box.isVisible(), `${name} to stay open`)
          await plainEnter(page, cdp, order)
          await waitFor(async () => (await sentWith(page, f.route, whole)).length > 0, `${order}: ${name} to submit 「${whole}」 on the next Enter`)
          await f.shown(page, whole)
          if (f.prompt) await page.locator('[data-test=prompt-input]').waitFor({ state: 'detached' })
        }
      }
      for (const c of [core, ...others]) await c.stop()
      expect(!failures.length, `no field to act on a composition's Enter:\n  ${failures.join('\n  ')}`)
    },
  },
]

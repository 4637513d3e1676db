// Browser flow of the models a chat runs on, with a hosted model as the
// default: the composer offers the custom and the hosted models by their
// names and shows the model each chat runs on; when the account service
// fails, the custom models stay listed and answer, and a chat on the
// hosted default says why it cannot start.
import path from 'node:path'
import { expect, shot, waitFor, watchToasts } from './helpers.mjs'
import { api } from './custfind.mjs'

const kHosted = { modelType: 'chat', name: '托管助手', cModelKey: 'hosted-chat', endpoints: ['/v1/chat/completions'], contextWindowTokens: 128000 }
const kLocal = '本地助手'

// The names the composer's model picker offers, and the one it shows.
async function picker(page) {
  const select = page.locator('.composer .n-select')
  const shown = (await select.locator('.n-base-selection-label').textContent()).trim()
  await select.click()
  const menu = page.locator('.n-base-select-menu')
  await menu.waitFor()
  const offered = (await menu.locator('.n-base-select-option').allTextContents()).map((t) => t.trim())
  await page.keyboard.press('Escape')
  await menu.waitFor({ state: 'hidden' })
  return { shown, offered }
}

async function pick(page, name) {
  await page.locator('.composer .n-select').click()
  await page.locator('.n-base-select-option', { hasText: name }).click()
}

async function send(page, text) {
  await page.locator('[data-test=composer-input] textarea').fill(text)
  await page.locator('[data-test=send]').click()
}

export const localModelScenarios = [
  {
    name: 'local-models-without-account',
    lane: 'own2',
    routes: [['GET', '/api/settings'], ['GET', '/api/auth/model-catalog']],
    timeoutMs: 180_000,
    async run(page, ctx) {
      const fake = await ctx.startFakeAccount({
        users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!' }],
        keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
        models: [kHosted],
        chat: [['托管模型的', '回答。']],
      })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'local-models'), env: fake.env() })
      const call = (m, p, b) => api(core.base, ctx.token, m, p, b)
      expect((await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })).status === 200, 'the login to succeed')
      const local = await call('POST', '/api/models', { name: kLocal, openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-0123456789', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 20, context_window: 32000 })
      expect(local.status === 200, `the custom model to be stored (${local.text})`)
      expect((await call('PUT', '/api/settings', { default_model_id: 'preset:hosted-chat' })).status === 200, 'the hosted model to become the default')
      const at = async (p) => {
        await page.goto(core.base + p, { waitUntil: 'load' })
        await page.locator('.nav').waitFor()
      }

      // The picker names every model a chat can run on.
      await at('/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      let seen = null
      await waitFor(async () => {
        seen = await picker(page)
        return seen.shown === '默认模型（托管助手）' && seen.offered.includes('托管助手') && seen.offered.includes(kLocal)
      }, 'the default by its name and both models in the picker').catch((err) => {
        throw new Error(`${err.message} (shown ${seen?.shown}, offered ${seen?.offered.join(', ')})`)
      })
      expect(!seen.offered.some((t) => t.includes('hosted-chat')), `no model key among the names (${seen.offered.join(', ')})`)

      // A chat on the hosted default: the header and the composer name it.
      await send(page, '你好')
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      await page.locator('[data-test=assistant-message]', { hasText: '托管模型的回答。' }).waitFor({ timeout: 60_000 })
      await page.locator('[data-test=chat-model]', { hasText: '托管助手' }).waitFor()
      expect(!(await page.locator('[data-test=chat-model]').textContent()).includes('hosted-chat'), 'the header to show the name, not the key')
      expect((await picker(page)).shown === '托管助手', 'the composer to show the model the chat runs on')
      const hostedChat = page.url()

      // A chat on the custom model shows that model after a reload.
      await at('/chat')
      ctx.fake.clear()
      ctx.fake.script({ text: ['本地模型的', '回答。'] })
      await pick(page, kLocal)
      await send(page, '用本地模型')
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      await page.locator('[data-test=assistant-message]', { hasText: '本地模型的回答。' }).waitFor({ timeout: 60_000 })
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=chat-model]', { hasText: kLocal }).waitFor()
      expect((await picker(page)).shown === kLocal, 'the composer to show the custom model of this chat')
      await page.goto(hostedChat, { waitUntil: 'load' })
      await page.locator('[data-test=chat-model]', { hasText: '托管助手' }).waitFor()
      expect((await picker(page)).shown === '托管助手', 'the composer to show the hosted model of that chat')

      // The account service now fails.
      await fake.setup({ replies: [{ method: 'GET', path: '/auth/models', status: 502, text: '<html>Bad Gateway</html>', content_type: 'text/html' }] })
      const settings = await call('GET', '/api/settings')
      expect(settings.status === 200 && settings.json.models.length === 1 && settings.json.default_model_error, `the settings to answer with the custom model and the cause (got ${settings.status} ${settings.text.slice(0, 300)})`)
      await at('/models')
      await page.locator('[data-test=model-row]', { hasText: kLocal }).waitFor()
      await page.locator('[data-test=default-unavailable]', { hasText: '托管助手' }).waitFor()

      // A new chat: the page says the default cannot answer, the picker
      // still offers the custom model, and a chat on the default is refused.
      await at('/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await page.locator('[data-test=default-unavailable]', { hasText: '托管助手' }).waitFor()
      expect(!(await page.locator('[data-test=default-unavailable]').textContent()).includes('<html>'), 'no HTML in the notice')
      expect((await page.locator('[data-test=no-model]').count()) === 0, 'no landing page that asks for a first model')
      await page.setViewportSize({ width: 1280, height: 800 })
      await shot(page, ctx, 'chat-default-unavailable')
      seen = await picker(page)
      expect(seen.offered.includes(kLocal), `the custom model offered (${seen.offered.join(', ')})`)
      const before = (await call('GET', '/api/instances?limit=100')).json.length
      const toasts = await watchToasts(page)
      await send(page, '用默认模型')
      await toasts.saw('')
      expect((await page.locator('[data-test=composer-input] textarea').inputValue()) === '用默认模型', 'the text to stay in the composer')
      expect((await call('GET', '/api/instances?limit=100')).json.length === before, 'no chat made on the default')

      // The same text on the custom model is answered.
      ctx.fake.clear()
      ctx.fake.script({ text: ['账户服务出错时', '本地模型照常回答。'] })
      await pick(page, kLocal)
      await page.locator('[data-test=default-unavailable]').waitFor({ state: 'hidden' })
      await page.locator('[data-test=send]').click()
      await page.waitForURL(/\/chat\/[0-9a-f]{32}$/)
      await page.locator('[data-test=assistant-message]', { hasText: '本地模型照常回答。' }).waitFor({ timeout: 60_000 })
      await page.locator('[data-test=chat-model]', { hasText: kLocal }).waitFor()
      await core.stop()
    },
  },
]

// Browser flows of the account pages, the hosted models, the preset sync
// and the updates, each against a server of its own that talks to the fake
// account service, and one against the main server, which has no account
// service at all.
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'
import { expect, open, rawBehindToggle, waitFor, watchToasts } from './helpers.mjs'

const kPassword = 'e2e-Pa55word!'
const kHostedModel = { modelType: 'chat', name: '托管助手', cModelKey: 'hosted-chat', endpoints: ['/v1/chat/completions'], contextWindowTokens: 128000, inputPrice: 0.5, outputPrice: 1.5 }
const kDecisionModel = { modelType: 'chat', name: '决策模型', cModelKey: 'decider', endpoints: ['/v1/decisions'], contextWindowTokens: 8000, inputPrice: 0, outputPrice: 0 }

async function accountCore(ctx, name, fixture, extraEnv = {}) {
  const fake = await ctx.startFakeAccount(fixture)
  const dir = path.join(ctx.root, name)
  const env = { ...fake.env(), ...extraEnv }
  const core = await ctx.launchCore({ dir, env })
  return { fake, core, dir, env }
}

async function at(page, base, p) {
  await page.goto(base + p, { waitUntil: 'load' })
  await page.locator('.nav').waitFor()
}

export const accountScenarios = [
  {
    // No account service configured: every account page explains it calmly.
    name: 'account-unconfigured',
    routes: [['GET', '/api/auth/me'], ['GET', '/api/auth/site-options'], ['GET', '/api/auth/model-catalog']],
    async run(page, ctx) {
      const probe = await ctx.api('GET', '/api/auth/site-options')
      expect(probe.status === 503, `the account routes to answer 503 without an account service (got ${probe.status})`)
      for (const p of ['/login', '/register']) {
        await open(page, ctx, p)
        await page.locator('[data-test=account-unavailable]', { hasText: '没有配置账户服务' }).waitFor()
        expect((await page.locator('[data-test=login-submit], [data-test=register-submit]').count()) === 0, `${p} to offer no form`)
      }
      await open(page, ctx, '/settings/account')
      await page.locator('[data-test=page-account]').waitFor()
      // Logged out is not an error: the page offers the login.
      await page.locator('[data-test=account-logged-out], [data-test=account-unavailable]').first().waitFor()
      await open(page, ctx, '/models')
      await page.locator('[data-test=hosted-models] [data-test=account-unavailable]').waitFor()
      // The sync without an account service: said in the user's words, the
      // server's behind 详情.
      const sync = await ctx.api('POST', '/api/client-presets/sync')
      expect(sync.status >= 500 && sync.json?.error, `the sync to fail without an account service (got ${sync.status})`)
      await open(page, ctx, '/rules')
      await page.locator('[data-test=preset-sync]').click()
      const refusal = page.locator('[data-test=preset-sync-error]')
      await refusal.locator('[data-test=failure-title]', { hasText: '无法同步云端预置' }).waitFor()
      await rawBehindToggle(refusal, sync.json.error)
    },
  },
  {
    name: 'account',
    routes: [['GET', '/api/auth/captcha'], ['POST', '/api/auth/login', {}], ['POST', '/api/auth/register', {}], ['POST', '/api/auth/email-code', {}], ['POST', '/api/auth/logout']],
    timeoutMs: 180_000,
    async run(page, ctx) {
      const { fake, core, dir, env } = await accountCore(ctx, 'account', {
        models: [kHostedModel, kDecisionModel],
        keys: [{ id: 7, enabled: false, plain: 'sk-disabled' }, { id: 9, enabled: true, plain: 'sk-fake-key-9' }],
        chat: [['你好，', '我是**托管模型**。']],
      })
      let base = core.base
      // Register by e-mail, with the code button and its cool-down.
      await at(page, base, '/register')
      await page.locator('[data-test=page-register]').waitFor()
      await page.locator('[data-test=site-title]', { hasText: '测试账号服务' }).waitFor()
      await page.locator('[data-test=reg-username] input').fill('e2e-user')
      await page.locator('[data-test=send-code]').click()
      await page.locator('[data-test=register-error]', { hasText: '请先填写邮箱' }).waitFor()
      await page.locator('[data-test=reg-email] input').fill('e2e@example.com')
      const toasts = await watchToasts(page)
      await page.locator('[data-test=send-code]').click()
      await toasts.saw('验证码已发送')
      await page.locator('[data-test=send-code]', { hasText: '秒后重发' }).waitFor()
      expect(await page.locator('[data-test=send-code]').isDisabled(), 'the code button to cool down')
      await page.locator('[data-test=reg-code] input').fill('246810')
      await page.locator('[data-test=reg-password] input').fill(kPassword)
      await page.locator('[data-test=reg-confirm] input').fill(kPassword)
      await page.locator('[data-test=register-submit]').click()
      await page.waitForURL(/\/account$/)
      await page.locator('[data-test=account-username]', { hasText: 'e2e-user' }).waitFor()
      await page.locator('[data-test=account-balance]', { hasText: '12.50' }).waitFor()
      const reg = await fake.journal('/auth/register')
      expect(reg.length === 1 && JSON.parse(reg[0].body).email === 'e2e@example.com' && JSON.parse(reg[0].body).code === '246810', 'the registration to carry the e-mail and its code')
      expect(!reg[0].body.includes(kPassword), 'the password never to travel in clear')

      // Log out, then log in with the captcha: a wrong password first.
      await page.locator('[data-test=logout]').click()
      await page.locator('[data-test=account-logged-out]').waitFor()
      await at(page, base, '/login')
      await page.locator('[data-test=captcha-image]').waitFor()
      await waitFor(() => page.locator('[data-test=captcha-image]').evaluate((img) => img.complete && img.naturalWidth > 0), 'the captcha image to load')
      await page.locator('[data-test=login-name] input').fill('e2e-user')
      await page.locator('[data-test=login-password] input').fill('wrong-password')
      await page.locator('[data-test=login-captcha] input').fill('1234')
      await page.locator('[data-test=login-submit]').click()
      await page.locator('[data-test=login-error]', { hasText: '账号或密码错误' }).waitFor()
      expect((await page.locator('[data-test=login-password] input').inputValue()) === '', 'the password to leave the form after the request')
      await page.locator('[data-test=login-password] input').fill(kPassword)
      await page.locator('[data-test=login-captcha] input').fill('1234')
      await page.locator('[data-test=login-submit]').click()
      await page.waitForURL(/\/account$/)
      await page.locator('[data-test=account-username]', { hasText: 'e2e-user' }).waitFor()
      const logins = await fake.journal('/auth/login')
      expect(logins.length === 2 && JSON.parse(logins[1].body).captcha === '1234', 'the login to carry the captcha answer')

      // A restart keeps the login.
      await core.stop()
      const again = await ctx.launchCore({ dir, env })
      base = again.base
      await at(page, base, '/account')
      await page.locator('[data-test=account-username]', { hasText: 'e2e-user' }).waitFor()

      // A hosted model answers a chat turn.
      await at(page, base, '/models')
      const row = page.locator('tr', { has: page.locator('[data-test=hosted-row]', { hasText: '托管助手' }) })
      await row.waitFor()
      await row.locator('td', { hasText: '128,000' }).waitFor()
      expect((await page.locator('[data-test=hosted-row]', { hasText: '决策模型' }).count()) === 0, 'a decision-only model to stay out of the list')
      await row.locator('[data-test=hosted-default]').click()
      await row.locator('.n-tag', { hasText: '默认' }).waitFor()
      await at(page, base, '/chat')
      await page.locator('[data-test=live-state]', { hasText: '已连接' }).waitFor()
      await page.locator('[data-test=composer-input] textarea').fill('你好，托管模型')
      await page.locator('[data-test=send]').click()
      const answer = page.locator('[data-test=assistant-message]', { hasText: '我是托管模型。' })
      await answer.waitFor({ timeout: 60_000 })
      await answer.locator('strong', { hasText: '托管模型' }).waitFor()
      const chats = await fake.journal('/api/v1/chat/completions')
      expect(chats.length >= 1 && JSON.parse(chats[0].body).model === 'hosted-chat', 'the turn to go to the gateway with the hosted model')

      // Logged out, the list says why it cannot answer.
      await at(page, base, '/settings/account')
      await page.locator('[data-test=logout]').click()
      await page.locator('[data-test=account-logged-out]').waitFor()
      await at(page, base, '/models')
      await page.locator('[data-test=hosted-logged-out]').waitFor()
      await page.locator('[data-test=hosted-row]', { hasText: '托管助手' }).waitFor()
      await again.stop()
    },
  },
]

// The preset sync and the updates.
export const releaseScenarios = [
  {
    name: 'preset-sync-local-name',
    routes: [['POST', '/api/client-presets/sync']],
    async run(page, ctx) {
      const { fake, core } = await accountCore(ctx, 'presets', {
        replies: [
          {
            method: 'GET',
            path: '/auth/client-presets',
            json: { ok: true, rules: [{ id: 'cloud-rule-1', name: '使用简体中文', content: '回答使用简体中文。', enabled: true }], skills: [], agents: [], tools: [] },
          },
        ],
      })
      const local = await fetch(core.base + '/api/rules', {
        method: 'POST',
        headers: { Authorization: `Bearer ${ctx.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: '使用简体中文', content: '我自己的规则。', enabled: true }),
      })
      expect(local.ok, `a local rule to be created (got ${local.status})`)
      await at(page, core.base, '/rules')
      await page.locator('[data-test=preset-sync]').click()
      // The clash named in the user's words, the server's behind 详情.
      const shown = page.locator('[data-test=preset-sync-error]')
      await shown.locator('[data-test=failure-detail]', { hasText: '「使用简体中文」和本地的一个规则同名' }).waitFor()
      await rawBehindToggle(shown, 'is a local item')
      expect((await fake.journal('/auth/client-presets')).length === 1, 'the presets to be fetched once')
      await core.stop()
    },
  },
  {
    name: 'updates',
    routes: [['GET', '/api/app-release/check'], ['POST', '/api/app-release/download']],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const bytes = crypto.randomBytes(3 << 20)
      const sha = crypto.createHash('sha256').update(bytes).digest('hex')
      const release = (silent, fileName) => ({
        method: 'GET',
        path: '/auth/app-release/check',
        json: { success: true, message: '', data: { hasUpdate: true, silentUpdate: silent, forceUpdate: false, versionName: '0.3.0', versionCode: 300, changelog: '修复若干问题', downloadUrl: '', fileName, fileSize: bytes.length, checksumSha256: sha } },
      })
      // A silent update: announced, staged in the background.
      const silent = await accountCore(ctx, 'update-silent', { files: [{ path: '/files/core.bin', base64: bytes.toString('base64') }] })
      const silentRelease = release(true, 'HalvoraCore-0.3.0')
      silentRelease.json.data.downloadUrl = silent.fake.base + '/files/core.bin'
      await silent.fake.setup({ replies: [silentRelease] })
      await at(page, silent.core.base, '/chat')
      await page.locator('[data-test=update-silent]', { hasText: '下次启动时生效' }).waitFor()
      const staged = path.join(silent.dir, 'updates', 'pending-HalvoraCore')
      await waitFor(() => fs.existsSync(staged) && fs.statSync(staged).size === bytes.length, 'the silent update to be staged', 60_000)
      await silent.core.stop()

      // A manual update: progress streamed to the end. The system's opener
      // is a stand-in that only succeeds.
      const bin = path.join(ctx.root, 'fake-opener')
      fs.mkdirSync(bin, { recursive: true })
      fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 })
      const manual = await accountCore(ctx, 'update-manual', { files: [{ path: '/files/setup.bin', base64: bytes.toString('base64') }] }, { PATH: `${bin}:${process.env.PATH}` })
      const manualRelease = release(false, 'Halvora-Setup-0.3.0.bin')
      manualRelease.json.data.downloadUrl = manual.fake.base + '/files/setup.bin'
      await manual.fake.setup({ replies: [manualRelease] })
      await at(page, manual.core.base, '/chat')
      await page.locator('[data-test=update-available]', { hasText: '0.3.0' }).waitFor()
      await page.evaluate(() => (window.close = () => {}))
      await page.locator('[data-test=update-download]').click()
      await page.locator('[data-test=update-done]').waitFor({ timeout: 60_000 })
      const file = path.join(manual.dir, 'updates', 'Halvora-Setup-0.3.0.bin')
      expect(fs.existsSync(file) && fs.statSync(file).size === bytes.length, 'the release to be saved whole')
      await manual.core.stop()
    },
  },
]

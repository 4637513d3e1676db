// Browser flow of the Douyin pages against the real server and the fake
// account service's data gateway: search a creator, save the analysis,
// its charts and a work's detail; two downloads to the end, the history,
// playback through the relay, a delete with the file; a copy extracted and
// read.
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'
import { expect, waitFor } from './helpers.mjs'
import { kFakeSecret } from './fakeaccount.mjs'
import { api } from './custfind.mjs'
import { douyinFixture } from './douyinfix.mjs'

export const douyinScenarios = [
  {
    name: 'douyin',
    routes: [['GET', '/api/douyin/analyses'], ['GET', '/api/douyin/downloads'], ['GET', '/api/douyin/copies'], ['GET', '/api/douyin/downloads/history']],
    timeoutMs: 300_000,
    async run(page, ctx) {
      const bytes = crypto.randomBytes(256 * 1024)
      const fake = await ctx.startFakeAccount({})
      await fake.setup(douyinFixture(fake.base, bytes))
      const dir = path.join(ctx.root, 'douyin')
      const core = await ctx.launchCore({ dir, env: { NODE_API_BASE: fake.base, API_SIGN_SECRET: kFakeSecret } })
      const call = (m, p, b) => api(core.base, ctx.token, m, p, b)
      expect((await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })).status === 200, 'the login to succeed')
      const remote = []
      page.on('request', (r) => {
        if (r.url().startsWith(fake.base)) remote.push(r.url())
      })

      // Search, analyse and save.
      await page.goto(core.base + '/douyin', { waitUntil: 'load' })
      await page.locator('[data-test=page-douyin]').waitFor()
      await page.locator('[data-test=dy-search-input] input').fill('装修小王')
      await page.locator('[data-test=dy-search]').click()
      await page.locator('[data-test=dy-user-row]', { hasText: '装修小王' }).waitFor()
      await page.locator('[data-test=dy-analyse]').first().click()
      await page.waitForURL(/\/douyin\/creator\/[0-9a-f]{32}$/)
      await page.locator('[data-test=dy-author-name]', { hasText: '装修小王' }).waitFor()
      const avatar = page.locator('[data-test=dy-author] img.avatar')
      await waitFor(() => avatar.evaluate((img) => img.complete && img.naturalWidth > 0), 'the cached avatar to load')
      expect((await avatar.getAttribute('src')).startsWith('/api/douyin/media/'), 'the avatar to come from the server')
      await page.locator('[data-test=dy-kpi]').first().waitFor()
      await page.locator('[data-test=dy-core-chart] canvas').waitFor()
      await waitFor(async () => (await page.locator('[data-test=dy-fans-chart] canvas').count()) === 18, 'the 18 fan charts to be drawn')
      await page.locator('[data-test=dy-trend]').waitFor()
      await page.locator('[data-test=dy-similar]', { hasText: '家装老李' }).waitFor()
      expect((await page.locator('[data-test=dy-work-row]').count()) === 3, 'the three works')

      // A work's detail page.
      await page.locator('[data-test=dy-work-row]').first().click()
      await page.waitForURL(/\/work\/7300000000000001$/)
      await page.locator('[data-test=dy-analyse-work]').click()
      await page.locator('[data-test=dy-music]', { hasText: '轻快的家' }).waitFor()
      await page.locator('[data-test=dy-audience] canvas').first().waitFor()
      await page.locator('[data-test=dy-index] canvas').first().waitFor()
      await page.locator('[data-test=dy-compare] canvas').first().waitFor()
      await page.reload({ waitUntil: 'load' })
      await page.locator('[data-test=dy-music]').waitFor()

      // Extract a copy (the long wait shows), then read it on the copies tab.
      await page.locator('[data-test=dy-extract]').click()
      await page.locator('[data-test=dy-extracted-text]', { hasText: '识别文本' }).waitFor({ timeout: 240_000 })
      await page.keyboard.press('Escape')

      // Two downloads to the end.
      await page.goBack()
      await page.locator('[data-test=dy-work-row]').nth(2).waitFor()
      const rows = page.locator('tr', { has: page.locator('[data-test=dy-work-row]') })
      await rows.nth(1).locator('[data-test=dy-download]').click()
      await rows.nth(2).locator('[data-test=dy-download]').click()
      await page.goto(core.base + '/douyin?tab=downloads', { waitUntil: 'load' })
      await waitFor(async () => (await page.locator('[data-test=dy-download-status]', { hasText: '已完成' }).count()) === 2, 'both downloads to finish', 90_000)
      await waitFor(async () => (await page.locator('[data-test=dy-history-row]').count()) === 2, 'two history rows')

      // Play one through the relay.
      const relayed = page.waitForResponse((r) => r.url().includes('/api/douyin/play?') && r.status() < 300)
      await page.locator('[data-test=dy-history-play]').first().click()
      await page.locator('[data-test=dy-history-player]').waitFor()
      expect((await page.locator('[data-test=dy-history-player]').getAttribute('src')).startsWith('/api/douyin/play?'), 'the player to use the relay')
      await relayed
      await page.keyboard.press('Escape')

      // Delete one with its file.
      const hist = (await call('GET', '/api/douyin/downloads/history')).json.list
      const gone = hist[0]
      expect(fs.existsSync(gone.file_path), 'the downloaded file to exist')
      await page.locator('[data-test=dy-history-delete]').first().click()
      await page.locator('[data-test=dy-delete-file]').click()
      await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
      await waitFor(async () => (await page.locator('[data-test=dy-history-row]').count()) === 1, 'one history row to stay')
      await waitFor(() => !fs.existsSync(gone.file_path), 'the file to be removed with its row')

      // The copy, read back.
      await page.goto(core.base + '/douyin?tab=copies', { waitUntil: 'load' })
      await page.locator('[data-test=dy-copy-row]').first().click()
      await page.locator('[data-test=dy-copy-text]', { hasText: '识别文本' }).waitFor()
      expect(remote.length === 0, `no media straight from a remote address (saw ${remote.join(', ')})`)
      await core.stop()
    },
  },
]

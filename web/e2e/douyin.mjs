// Browser flow of the Douyin pages against the real server and the fake
// account service's data gateway: search a creator, save the analysis,
// its charts and a work's detail; two downloads to the end, the history,
// playback through the relay, a delete with the file; a copy extracted and
// read; screenshots of each page over that data. A figure flow times the
// first load of a creator with 300 saved works.
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'
import { expect, waitFor } from './helpers.mjs'
import { kFakeSecret } from './fakeaccount.mjs'
import { api } from './custfind.mjs'
import { both } from './shots.mjs'
import { author, douyinFixture, fans, video } from './douyinfix.mjs'

// The charts are drawn as they come near the screen: brings each one of
// the boxes into view in turn and waits until all of them hold a canvas.
async function drawAll(page, boxes, n) {
  await waitFor(async () => (await page.locator(boxes).count()) === n, `${n} chart boxes`)
  for (const box of await page.locator(boxes).all()) await box.scrollIntoViewIfNeeded()
  await waitFor(async () => (await page.locator(`${boxes} canvas`).count()) === n, `the ${n} charts to be drawn`)
}

// Waits until every chart on the screen is drawn, then for its opening
// animation to end (for a screenshot).
async function chartsInView(page) {
  const drawn = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.lazy-chart')]
        .filter((e) => {
          const r = e.getBoundingClientRect()
          return r.bottom > 0 && r.top < window.innerHeight
        })
        .every((e) => e.querySelector('canvas')),
    )
  await waitFor(drawn, 'the charts on the screen to be drawn')
  await page.waitForTimeout(1000)
}

export const douyinScenarios = [
  {
    name: 'douyin',
    lane: 'own2',
    routes: [
      ['GET', '/api/douyin/v1/search_users'], ['GET', '/api/douyin/analyses'], ['PUT', '/api/douyin/analysis', {}], ['GET', '/api/douyin/downloads'], ['POST', '/api/douyin/downloads', {}],
      ['GET', '/api/douyin/downloads/settings'], ['GET', '/api/douyin/downloads/history'], ['GET', '/api/douyin/play?aweme_id=1'], ['POST', '/api/douyin/extract-copy', {}], ['GET', '/api/douyin/copies'],
    ],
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

      // At the size of the screenshots, taken along the way and at the end.
      await page.setViewportSize({ width: 1280, height: 800 })
      const at = (p) => () => page.goto(core.base + p, { waitUntil: 'load' })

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
      await drawAll(page, '[data-test=dy-fans-chart]', 18)
      await page.locator('[data-test=dy-trend]').waitFor()
      await page.locator('[data-test=dy-similar]', { hasText: '家装老李' }).waitFor()
      expect((await page.locator('[data-test=dy-work-row]').count()) === 3, 'the three works')

      // A work's detail page.
      await page.locator('[data-test=dy-work-row]').first().click()
      await page.waitForURL(/\/work\/7300000000000001$/)
      await page.locator('[data-test=dy-analyse-work]').click()
      await page.locator('[data-test=dy-music]', { hasText: '轻快的家' }).waitFor()
      await drawAll(page, '[data-test=dy-audience] .lazy-chart', 3)
      await drawAll(page, '[data-test=dy-index] .lazy-chart', 2)
      await drawAll(page, '[data-test=dy-compare] .lazy-chart', 3)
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
      const finished = async () => {
        await page.locator('[data-test=dy-history-row]').nth(1).waitFor()
        await page.locator('[data-test=dy-download-status]', { hasText: '已完成' }).nth(1).waitFor()
      }
      await both(page, ctx, 'douyin-downloads', at('/douyin?tab=downloads'), finished)
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
      await at('/douyin?tab=downloads')()
      await finished()

      // Play one through the relay.
      const relayed = page.waitForResponse((r) => r.url().includes('/api/douyin/play?') && r.status() < 300)
      await page.locator('[data-test=dy-history-play]').first().click()
      await page.locator('[data-test=dy-history-player]').waitFor()
      expect((await page.locator('[data-test=dy-history-player]').evaluate((e) => e.tagName)) === 'VIDEO', 'the player to be a video element')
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
      await page.keyboard.press('Escape')

      // Screenshots of every page over the data above.
      const creator = (await call('GET', '/api/douyin/analyses')).json.list[0].id
      await both(page, ctx, 'douyin-search', at('/douyin'), async () => {
        await page.locator('[data-test=dy-analysis-row]').first().waitFor()
        await page.locator('[data-test=dy-search-input] input').fill('装修小王')
        await page.locator('[data-test=dy-search]').click()
        await page.locator('[data-test=dy-user-row]').first().waitFor()
      })
      await both(page, ctx, 'douyin-hot', at('/douyin?tab=hot'), () => page.locator('[data-test=dy-hot-list] td', { hasText: '装修避坑' }).waitFor())
      const scrolled = (section) => async () => {
        await page.locator(section).scrollIntoViewIfNeeded()
        await chartsInView(page)
      }
      await both(page, ctx, 'douyin-creator', at(`/douyin/creator/${creator}`), scrolled('[data-test=dy-author]'))
      await both(page, ctx, 'douyin-creator-fans', at(`/douyin/creator/${creator}`), scrolled('[data-test=dy-fans]'))
      await both(page, ctx, 'douyin-creator-works', at(`/douyin/creator/${creator}`), scrolled('[data-test=dy-works]'))
      await both(page, ctx, 'douyin-work', at(`/douyin/creator/${creator}/work/7300000000000001`), scrolled('[data-test=dy-work]'))
      await both(page, ctx, 'douyin-work-compare', at(`/douyin/creator/${creator}/work/7300000000000001`), scrolled('[data-test=dy-compare]'))
      await both(page, ctx, 'douyin-history', at('/douyin?tab=downloads'), () => page.locator('[data-test=dy-history-row]').first().waitFor())
      await both(page, ctx, 'douyin-history-play', at('/douyin?tab=downloads'), async () => {
        await page.locator('[data-test=dy-history-play]').first().click()
        await page.locator('[data-test=dy-history-player]').waitFor()
        await page.locator('[data-test=dy-history-player]').evaluate((v) => v.pause())
      })
      await both(page, ctx, 'douyin-copies', at('/douyin?tab=copies'), async () => {
        await page.locator('[data-test=dy-copy-row]').first().click()
        await page.locator('[data-test=dy-copy-text]').waitFor()
      })
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
      await core.stop()
    },
  },
  {
    // A download from a slow CDN: its bar moves while it runs.
    name: 'douyin-progress',
    lane: 'own2',
    routes: [['GET', '/api/douyin/downloads'], ['POST', '/api/douyin/downloads', {}]],
    timeoutMs: 180_000,
    async run(page, ctx) {
      const size = 3 * 1024 * 1024
      const fake = await ctx.startFakeAccount({})
      await fake.setup({
        replies: [{ method: 'GET', path: '/media/slow.mp4', status: 200, text: 'v'.repeat(size), content_type: 'video/mp4', scramble: false, pace_chunk: 16 * 1024, pace_ms: 50 }],
      })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'douyin-progress'), env: fake.env() })
      const call = (m, p, b) => api(core.base, ctx.token, m, p, b)
      const made = await call('POST', '/api/douyin/downloads', { title: '慢慢来', play_url: `${fake.base}/media/slow.mp4` })
      expect(made.status === 200, `the download to be queued (${made.text})`)
      await page.goto(core.base + '/douyin?tab=downloads', { waitUntil: 'load' })
      const row = page.locator('[role=row]', { has: page.locator('[data-test=dy-download-row]', { hasText: '慢慢来' }) })
      await row.waitFor()
      // Two readings of the bar while the download runs, the second further.
      const widths = []
      await waitFor(async () => {
        const status = await row.locator('[data-test=dy-download-status]').textContent()
        const width = await row.locator('.n-progress-graph-line-fill').evaluate((e) => parseFloat(e.style.maxWidth) || 0)
        if (status === '下载中' && width > 0 && width < 100 && (widths.length === 0 || width > widths.at(-1))) widths.push(width)
        expect(status === '等待中' || status === '下载中', `the download to be on its way while the bar is read (it is ${status}, bar at ${widths.join(', ') || 0} %)`)
        return widths.length >= 2
      }, 'the bar of the running download to move', 120_000)
      const text = await row.locator('.prog').textContent()
      expect(/ \/ 3\.0 MB$/.test(text), `the bytes so far out of the whole (${text})`)
      expect((await call('POST', `/api/douyin/downloads/${made.json.id}/cancel`)).status === 200, 'the cancel to succeed')
      await core.stop()
    },
  },
]

// Figures, not checks: the first load of a creator's page with 300 saved
// works, the middle of three fresh loads.
const kManyWorks = 300

export const douyinLoadScenarios = [
  {
    name: 'douyin-load',
    routes: [['GET', '/api/douyin/analyses']],
    timeoutMs: 300_000,
    async run(page, ctx) {
      const fake = await ctx.startFakeAccount({})
      const fixture = douyinFixture(fake.base, crypto.randomBytes(1024))
      const png = fixture.files[0].base64
      fixture.files.push(...Array.from({ length: kManyWorks }, (_, i) => ({ path: `/img/many${i}.png`, base64: png })))
      await fake.setup(fixture)
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'douyin-load'), env: { NODE_API_BASE: fake.base, API_SIGN_SECRET: kFakeSecret } })
      const call = (m, p, b) => api(core.base, ctx.token, m, p, b)
      expect((await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })).status === 200, 'the login to succeed')
      const core3 = fixture.replies.find((r) => r.path.endsWith('/creator_insights')).json
      const videos = Array.from({ length: kManyWorks }, (_, i) => ({ ...video(fake.base, (i % 3) + 1), awemeId: `74${String(i).padStart(14, '0')}`, desc: `作品 ${i + 1}：装修的第 ${i + 1} 个小技巧`, cover: `${fake.base}/img/many${i}.png` }))
      const saved = await call('PUT', '/api/douyin/analysis', {
        share_url: '', author: author(fake.base), videos, max_cursor: '', has_more: false, core: core3.core, fans: fans(),
        similar: fixture.replies.find((r) => r.path.endsWith('/similar_users')).json, trend_compare: fixture.replies.find((r) => r.path.endsWith('/creator_insights_trend')).json, selected_aweme_id: '', details: {},
      })
      expect(saved.status === 200 && saved.json.videos.length === kManyWorks, `the analysis of ${kManyWorks} works to be saved (got ${saved.status} ${saved.text.slice(0, 200)})`)
      const target = `${core.base}/douyin/creator/${saved.json.id}`
      // Once to warm the page's chunks, as after any earlier visit.
      await page.goto(target, { waitUntil: 'load' })
      await page.locator('[data-test=dy-work-row]').first().waitFor()
      // The first screen: the account, its figures, the core chart and every
      // other chart on the screen drawn, and the first page of works in the
      // page; the time from the start of the navigation, read in the page
      // at the frame where it all holds.
      const shown = () => {
        if (!document.querySelector('[data-test=dy-author-name]') || !document.querySelector('[data-test=dy-core-chart] canvas') || !document.querySelector('[data-test=dy-work-row]')) return false
        const onScreen = [...document.querySelectorAll('.lazy-chart')].filter((e) => e.getBoundingClientRect().top < window.innerHeight)
        return onScreen.every((e) => e.querySelector('canvas')) && performance.now()
      }
      const runs = []
      for (let i = 0; i < 3; i++) {
        const fresh = await ctx.browser.newPage()
        try {
          const t0 = Date.now()
          await fresh.goto(target, { waitUntil: 'commit' })
          const at = Math.round(await (await fresh.waitForFunction(shown, null, { polling: 'raf', timeout: 60_000 })).jsonValue())
          const wall = Date.now() - t0
          const answer = await fresh.evaluate(() => {
            const r = performance.getEntriesByType('resource').find((e) => /\/api\/douyin\/analyses\/[0-9a-f]{32}$/.test(e.name))
            return r ? { ms: Math.round(r.responseEnd - r.requestStart), start: Math.round(r.startTime), end: Math.round(r.responseEnd), bytes: r.transferSize } : { ms: -1, start: -1, end: -1, bytes: 0 }
          })
          const rows = await fresh.locator('[data-test=dy-work-row]').count()
          const charts = await fresh.locator('.lazy-chart canvas').count()
          runs.push({ at, wall, answer, rows, charts })
        } finally {
          await fresh.close()
        }
      }
      runs.sort((a, b) => a.at - b.at)
      const mid = runs[1]
      ctx.notes.push(`first load of a creator with ${kManyWorks} saved works (middle of 3): first screen drawn ${mid.at} ms after the navigation began (${mid.wall} ms by the test's clock), ${mid.charts} of 19 charts drawn, ${mid.rows} work rows in the page; the analysis (${(mid.answer.bytes / 1024).toFixed(0)} KiB) asked ${mid.answer.start} ms in and answered in ${mid.answer.ms} ms; load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`)
      await core.stop()
    },
  },
]

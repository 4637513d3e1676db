// Browser flows of pages over data with parts missing: a saved analysis
// whose work has an audience of gender alone and an index of counts alone
// draws what it has and names what is missing; a page whose answer it
// cannot draw says so in its pane, and the next page draws as usual.
import path from 'node:path'
import { clickMenuEntry, expect, waitFor } from './helpers.mjs'
import { api } from './custfind.mjs'
import { author, video } from './douyinfix.mjs'

const trend = (name, k) => ({ name, items: Array.from({ length: 7 }, (_, d) => ({ name: `12-0${d + 1}`, value: (d + 1) * k })) })

// An analysis saved as the gateway gave it, with parts left out: no core
// figures, no trend, no similar accounts, fans by gender only, and one
// work's detail with an audience of gender only, counts but no rates, and
// no comparison.
export function partialAnalysis() {
  const who = { ...author(''), avatar: '' }
  const videos = [1, 2].map((i) => ({ ...video('', i), cover: '' }))
  return {
    share_url: '', author: who, videos, max_cursor: '', has_more: false, selected_aweme_id: '',
    core: null, trend_compare: null, similar: null,
    fans: { gender: [{ name: '女', value: 60 }, { name: '男', value: 40 }] },
    details: {
      [videos[0].awemeId]: {
        video: videos[0], playFetched: true,
        audience: { gender: [{ name: '女', value: 62 }, { name: '男', value: 38 }] },
        index: { counts: [trend('播放', 1000)] },
      },
    },
  }
}

export const partialScenarios = [
  {
    name: 'douyin-partial-data',
    lane: 'own2',
    routes: [['PUT', '/api/douyin/analysis', {}]],
    timeoutMs: 120_000,
    async run(page, ctx) {
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'douyin-partial') })
      const saved = await api(core.base, ctx.token, 'PUT', '/api/douyin/analysis', partialAnalysis())
      expect(saved.status === 200, `the analysis to be saved (got ${saved.status} ${saved.text.slice(0, 300)})`)
      const id = saved.json.id
      const work = saved.json.videos[0].awemeId

      // The work: the gender chart and the counts are drawn, the rest named.
      await page.goto(`${core.base}/douyin/creator/${id}/work/${work}`, { waitUntil: 'load' })
      await page.locator('[data-test=dy-work-title]').waitFor()
      const audience = page.locator('[data-test=dy-audience]')
      await audience.scrollIntoViewIfNeeded()
      await waitFor(async () => (await audience.locator('canvas').count()) === 1, 'the gender chart to be drawn')
      expect((await audience.locator('[data-test=dy-none]').count()) === 2, 'age and province to say they have no data')
      const index = page.locator('[data-test=dy-index]')
      await index.scrollIntoViewIfNeeded()
      await waitFor(async () => (await index.locator('canvas').count()) === 1, 'the counts chart to be drawn')
      expect((await index.locator('[data-test=dy-none]').count()) === 1, 'the rates to say they have no data')
      const missing = (await page.locator('[data-test=dy-missing]').textContent()) ?? ''
      for (const part of ['年龄', '省份', '比率', '对比']) expect(missing.includes(part), `the missing parts to name ${part} (they say ${missing})`)
      expect(!missing.includes('性别') && !missing.includes('数量'), `the parts that are there to stay out of the missing ones (${missing})`)

      // The other work has no detail: it offers the analysis.
      await page.goto(`${core.base}/douyin/creator/${id}/work/${saved.json.videos[1].awemeId}`, { waitUntil: 'load' })
      await page.locator('[data-test=dy-analyse-work]').waitFor()

      // The creator: the account and the works, the fans by gender, and the
      // missing parts named.
      await page.goto(`${core.base}/douyin/creator/${id}`, { waitUntil: 'load' })
      await page.locator('[data-test=dy-author-name]', { hasText: '装修小王' }).waitFor()
      expect((await page.locator('[data-test=dy-work-row]').count()) === 2, 'the two works')
      const said = (await page.locator('[data-test=dy-missing]').textContent()) ?? ''
      for (const part of ['核心数据', '运营', '相似账号']) expect(said.includes(part), `the creator's missing parts to name ${part} (they say ${said})`)
      const fans = page.locator('[data-test=dy-fans]')
      await fans.scrollIntoViewIfNeeded()
      await waitFor(async () => (await fans.locator('canvas').count()) >= 1, 'the gender share of the fans to be drawn')
      expect((await page.locator('[data-test=page-fault]').count()) === 0, 'no page failure')
      await core.stop()
    },
  },
  {
    // An answer of a shape the page cannot draw: the pane says so, and the
    // menu leads on to a page that draws.
    name: 'page-fault',
    timeoutMs: 60_000,
    async run(page, ctx) {
      await page.route('**/api/tools', (r) => (r.request().method() === 'GET' ? r.fulfill({ json: { tools: 'not a list' } }) : r.fallback()))
      await page.goto(ctx.base + '/tools', { waitUntil: 'load' })
      const fault = page.locator('[data-test=page-fault]')
      await fault.waitFor()
      expect(((await fault.textContent()) ?? '').includes('没能显示'), 'the pane to say that the page did not draw')
      await clickMenuEntry(page, 'models')
      await page.locator('[data-test=page-models]').waitFor()
      expect((await fault.count()) === 0, 'the next page to draw')
    },
  },
]

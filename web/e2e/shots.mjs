// Screenshots at 1280×800, light and dark, of the pages of this release:
// the account pages and hosted models against a server with the fake
// account service, and the Douyin and customer-finding pages. While the
// server does not serve the Douyin or customer-finding routes, those pages
// are shown over fixture answers, and the run says so.
import path from 'node:path'
import { expect, setTheme, shot } from './helpers.mjs'
import { kFakeSecret } from './fakeaccount.mjs'
import { api } from './custfind.mjs'
import { author, detail, fans, video } from './douyinfix.mjs'

const kPNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')
const kAnalysisId = 'a'.repeat(32)
const kTaskId = 'c'.repeat(32)
const t = new Date(Date.now() - 3600_000).toISOString()

function analysisFixture() {
  const media = '/api/douyin/media'
  const a = author(media)
  a.avatar = `${media}/avatar.png`
  const videos = [1, 2, 3].map((i) => ({ ...video('', i), cover: `${media}/cover${i}.png` }))
  return {
    id: kAnalysisId, share_url: '', author: a, video_count: 3, created_at: t, updated_at: t, max_cursor: '', has_more: false, selected_aweme_id: '', videos,
    core: { kpis: [{ name: '播放量', week: 1_200_000, month: 5_600_000, weekChange: 0.12, monthChange: -0.03 }, { name: '点赞', week: 85_000, month: 320_000, weekChange: 0.2, monthChange: 0.05 }, { name: '评论', week: 9_100, month: 40_000, weekChange: 0.04, monthChange: 0.02 }], chart: [{ name: '播放', week: 120, month: 560 }, { name: '点赞', week: 8.5, month: 32 }, { name: '评论', week: 0.9, month: 4 }] },
    fans: fans(),
    similar: { list: [{ userId: 's1', name: '家装老李', avatar: '', followers: 860_000, likes: 9_100_000, works: 410, firstTag: '家居', secondTag: '装修', awemeUrl: '', rank: 1 }] },
    trend_compare: { days: 30, newFans: 52000, newFansChange: 0.18, newLikes: 410000, newLikesChange: 0.1, newPosts: 12, newPostsChange: 0, newComments: 9800, newCommentsChange: -0.05, newShares: 6100, newSharesChange: 0.02, avgFans: 1733, avgFansChange: 0.18, avgLikes: 13666, avgLikesChange: 0.1, avgComments: 326, avgCommentsChange: -0.05, avgShares: 203, avgSharesChange: 0.02 },
    details: { [videos[0].awemeId]: { video: videos[0], playFetched: true, ...detail('', 1) } },
  }
}

function taskFixture() {
  return {
    id: kTaskId, mode: 'keyword', keyword: '', customer_demand: '准备装修新房的业主', links: '[]', platforms: '["douyin","xiaohongshu"]', target_count: 200, target_region: '杭州', demand_insight: true, keyword_expand: true,
    max_works_per_keyword: 100, max_comments_per_work: 500, min_work_comment_count: 3, status: 'paused', keywords: '["杭州新房装修怎么选设计师","杭州装修预算多少合适","杭州小户型装修"]', found_count: 128, error: '', created_at: t, updated_at: t,
  }
}

function leadsFixture() {
  return Array.from({ length: 40 }, (_, k) => ({
    id: `l${k}`, task_id: kTaskId, platform: k % 3 ? 'douyin' : 'xiaohongshu', user_id: `u${k}`, user_url: `https://www.douyin.com/user/u${k}`, nickname: `业主${k}`, region: ['杭州', '上海', '苏州'][k % 3],
    comment_text: k % 2 ? '想装修新房，求推荐靠谱的设计师' : '刚买了房，装修预算大概多少？', comment_at: new Date(Date.now() - k * 3600_000).toISOString(), work_id: '7001', work_title: '新房装修避坑指南', work_url: 'https://www.douyin.com/video/7001', found_at: t,
  }))
}

const answers = {
  'GET /api/douyin/analyses': () => ({ list: [{ ...analysisFixture(), videos: undefined }] }),
  [`GET /api/douyin/analyses/${kAnalysisId}`]: analysisFixture,
  'GET /api/douyin/downloads': () => ({ dir: '/home/user/Downloads/douyin', list: [
    { id: 'd1', aweme_id: '7300000000000001', title: '小户型客厅这样装显大', play_url: '', cover_url: '', kind: 'video', file_path: '/home/user/Downloads/douyin/1.mp4', status: 'done', error: '', bytes_total: 8_400_000, bytes_written: 8_400_000, sort_order: 1, created_at: t, updated_at: t },
    { id: 'd2', aweme_id: '7300000000000002', title: '厨房装修五个避坑点', play_url: '', cover_url: '', kind: 'video', file_path: '', status: 'running', error: '', bytes_total: 12_000_000, bytes_written: 5_100_000, sort_order: 2, created_at: t, updated_at: t },
    { id: 'd3', aweme_id: '7300000000000003', title: '全屋定制到底值不值', play_url: '', cover_url: '', kind: 'video', file_path: '', status: 'failed', error: 'download video status 403', bytes_total: 0, bytes_written: 0, sort_order: 3, created_at: t, updated_at: t },
  ] }),
  'GET /api/douyin/downloads/settings': () => ({ concurrency: 2, dir: '/home/user/Downloads/douyin', default_dir: '/home/user/Downloads/douyin', updated_at: t }),
  'GET /api/douyin/downloads/history': () => ({ list: [{ id: 'h1', download_id: 'd1', aweme_id: '7300000000000001', title: '小户型客厅这样装显大', cover_url: '', file_path: '/home/user/Downloads/douyin/1.mp4', downloaded_at: t }] }),
  'GET /api/douyin/copies': () => ({ list: [{ aweme_id: '7300000000000001', title: '小户型客厅这样装显大', file_path: '/home/user/Downloads/douyin/copies/小户型客厅这样装显大.txt', created_at: t, updated_at: t }] }),
  'GET /api/customer-find/tasks': () => ({ list: [taskFixture(), { ...taskFixture(), id: 'd'.repeat(32), status: 'done', customer_demand: '想开奶茶店的创业者', found_count: 60, target_count: 60 }], total: 2 }),
  'GET /api/customer-find/task': () => ({ task: taskFixture() }),
  'GET /api/customer-find/leads': () => ({ list: leadsFixture(), total: 128 }),
}

async function fixtureRoutes(page, which) {
  await page.route('**/api/{douyin,customer-find}/**', async (route) => {
    const url = new URL(route.request().url())
    if (url.pathname.startsWith('/api/douyin/') ? !which.douyin : !which.custfind) return route.fallback()
    if (url.pathname.startsWith('/api/douyin/media/')) return route.fulfill({ status: 200, contentType: 'image/png', body: kPNG })
    const key = `${route.request().method()} ${url.pathname}`
    if (key in answers) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers[key]()) })
    return route.fallback()
  })
}

export async function both(page, ctx, name, go, ready) {
  for (const theme of ['light', 'dark']) {
    await go()
    await setTheme(page, theme)
    await ready()
    await page.waitForTimeout(400)
    await shot(page, ctx, `${name}-${theme}`)
  }
}

export const shotScenarios = [
  {
    name: 'release-screenshots',
    timeoutMs: 240_000,
    async run(page, ctx) {
      await page.setViewportSize({ width: 1280, height: 800 })
      // The account pages, with a real login at the fake.
      const fake = await ctx.startFakeAccount({
        users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!', email: 'demo@example.com' }],
        keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
        models: [
          { modelType: 'chat', name: '托管助手', cModelKey: 'hosted-chat', endpoints: ['/v1/chat/completions'], contextWindowTokens: 128000, inputPrice: 0.5, outputPrice: 1.5 },
          { modelType: 'chat', name: '深度推理', cModelKey: 'hosted-reason', endpoints: ['/v1/responses'], contextWindowTokens: 200000, inputPrice: 2, outputPrice: 8 },
        ],
        replies: [{ method: 'GET', path: '/auth/site-options', json: { ok: true, emailRegisterEnabled: true, smsRegisterEnabled: true, brandLogoUrl: '', siteTitle: 'Halvora 账户', siteAnnouncement: '新用户注册即送体验额度。' } }],
      })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'shots'), env: { NODE_API_BASE: fake.base, API_SIGN_SECRET: kFakeSecret } })
      const at = (p) => page.goto(core.base + p, { waitUntil: 'load' })
      await both(page, ctx, 'login', () => at('/login'), () => page.locator('[data-test=captcha-image]').waitFor())
      await both(page, ctx, 'register', () => at('/register'), () => page.locator('[data-test=register-submit]').waitFor())
      expect((await api(core.base, ctx.token, 'POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '1234' })).status === 200, 'the login to succeed')
      await both(page, ctx, 'account', () => at('/account'), () => page.locator('[data-test=account-username]').waitFor())
      await both(page, ctx, 'models-hosted', () => at('/models'), () => page.locator('[data-test=hosted-row]').first().waitFor())
      await core.stop()

      // Douyin and, while its routes are missing, customer finding (the
      // customer-finding flow takes its own screenshots of real data).
      const douyinServed = (await ctx.api('GET', '/api/douyin/analyses')).status !== 404
      const custFindServed = (await ctx.api('GET', '/api/customer-find/tasks')).status !== 404
      if (!douyinServed || !custFindServed) {
        ctx.notes.push(`screenshots over fixture answers for: ${[!douyinServed && 'Douyin', !custFindServed && 'customer finding'].filter(Boolean).join(', ')} (the server does not serve those routes yet)`)
        await fixtureRoutes(page, { douyin: !douyinServed, custfind: !custFindServed })
      }
      const main = (p) => page.goto(ctx.base + p, { waitUntil: 'load' })
      if (!douyinServed) {
        await both(page, ctx, 'douyin', () => main('/douyin'), () => page.locator('[data-test=dy-analysis-row]').first().waitFor())
        await both(page, ctx, 'douyin-downloads', () => main('/douyin?tab=downloads'), () => page.locator('[data-test=dy-download-row]').first().waitFor())
        await both(page, ctx, 'douyin-creator', () => main(`/douyin/creator/${kAnalysisId}`), () => page.locator('[data-test=dy-fans-chart] canvas').first().waitFor())
        await both(page, ctx, 'douyin-work', () => main(`/douyin/creator/${kAnalysisId}/work/7300000000000001`), () => page.locator('[data-test=dy-audience] canvas').first().waitFor())
      }
      if (!custFindServed) {
        await both(page, ctx, 'customer-find', () => main('/marketing/customer-find'), () => page.locator('[data-test=cf-task-row]').first().waitFor())
        await both(page, ctx, 'customer-find-new', () => main('/marketing/customer-find/new'), () => page.locator('[data-test=cf-start]').waitFor())
        await both(page, ctx, 'customer-find-task', () => main(`/marketing/customer-find/${kTaskId}`), () => page.locator('[data-test=cf-lead-comment]').first().waitFor())
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
]

// A Douyin account as the fake account service's data gateway gives it:
// the profile, works, core figures, the 18 fan lists, the trend, similar
// accounts, one work's detail, media files and the transcription. Used by
// the Douyin flow and, for the screenshots, by the analysis it saves.
const kPNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

export const kSecUid = 'MS4wLjABAAAA-e2e-creator'
const kFansKeys = ['gender', 'age', 'province', 'city', 'cityLabel', 'devicePrice', 'deviceBrand', 'firstTag', 'secondTag']
const kNames = {
  gender: ['女', '男'],
  age: ['18-23', '24-30', '31-40', '41-50', '50+'],
  province: ['浙江', '江苏', '广东', '上海', '山东'],
  city: ['杭州', '上海', '苏州', '宁波', '南京'],
  cityLabel: ['一线', '新一线', '二线', '三线', '四线及以下'],
  devicePrice: ['1000 以下', '1000-2000', '2000-3000', '3000-5000', '5000 以上'],
  deviceBrand: ['苹果', '华为', '小米', 'OPPO', 'vivo'],
  firstTag: ['家居', '美食', '旅行', '母婴', '时尚'],
  secondTag: ['装修', '收纳', '烘焙', '亲子游', '穿搭'],
}

export function fans() {
  const out = {}
  for (const k of kFansKeys) {
    const names = kNames[k]
    out[k] = names.map((name, i) => ({ name, value: Math.round((100 / names.length) * (1 + (names.length - i) / 10) * 10) / 10 }))
    out[k + 'Tgi'] = names.map((name, i) => ({ name, value: 80 + i * 15 }))
  }
  return out
}

export function author(base) {
  return {
    uid: '110', secUid: kSecUid, nickname: '装修小王', uniqueId: 'zx_wang', avatar: `${base}/img/avatar.png`, cover: '', follower: 1_285_000, following: 120, awemeCount: 3,
    totalFavorited: 23_400_000, favoritingCount: 10, maxFollower: 1_300_000, signature: '十年装修经验，分享避坑技巧', ipLocation: '浙江', userAge: 32, gender: 1, city: '杭州', province: '浙江',
    customVerify: '家装设计师', enterpriseVerify: '', labels: ['家装', '设计'], liveStatus: 0,
  }
}

export function video(base, i) {
  return {
    awemeId: `730000000000000${i}`, desc: ['小户型客厅这样装显大', '厨房装修五个避坑点', '全屋定制到底值不值'][i - 1] ?? `作品 ${i}`, cover: `${base}/img/cover${i}.png`, playUrl: `${base}/media/v${i}.mp4`,
    awemeType: 0, imageCount: 0, images: [], createTime: 1_760_000_000 + i * 86400, duration: 45_000, stats: { play: 520_000 * i, digg: 31_000 * i, comment: 1200 * i, share: 800 * i, collect: 2100 * i },
    music: { id: `m${i}`, title: '轻快的家', author: '配乐师', ownerHandle: 'music', duration: 30, original: false, cover: '', playUrl: `${base}/media/a${i}.mp3`, userCount: 8800, collectCount: 100 },
  }
}

const trend = (name, k) => ({ name, items: Array.from({ length: 7 }, (_, d) => ({ name: `12-0${d + 1}`, value: (d + 1) * k })) })

export function detail(base, i) {
  return {
    index: { counts: [trend('播放', 1000), trend('点赞', 80)], rates: [trend('完播率', 0.05)] },
    audience: { gender: [{ name: '女', value: 62 }, { name: '男', value: 38 }], age: [{ name: '24-30', value: 40 }, { name: '31-40', value: 35 }, { name: '41-50', value: 25 }], province: [{ name: '浙江', value: 30 }, { name: '江苏', value: 20 }] },
    aweme: { recommend: 1200, admire: 0, download: 300, danmaku: 12, durationMs: 45000, width: 1080, height: 1920, ratio: '9:16', region: '杭州', ip: '浙江', shareUrl: '', hashtags: ['#装修', '#小户型'], tags: ['家居'], seriesName: '', seriesDesc: '', seriesStatus: '', episode: '', trendTitle: '', music: video(base, i).music },
    compare: { summary: [{ title: '播放', value: 520000, diff: 0.12 }], comparisons: [{ title: '互动', mine: 5, avgItems: [{ name: '点赞', value: 2 }, { name: '评论', value: 1 }], maxItems: [{ name: '点赞', value: 9 }, { name: '评论', value: 4 }], vsAvg: [] }], dailyTrends: [trend('播放', 900)], accTrends: [trend('累计播放', 5000)], avgs: [] },
  }
}

const kTrending = [['装修避坑', '家居'], ['年货清单', '生活'], ['冬季穿搭', '时尚'], ['家常菜做法', '美食'], ['春节出行攻略', '旅行'], ['小户型改造', '家居'], ['宝宝辅食', '母婴'], ['跨年烟花', '热点']]
const kSearched = [['小户型设计', ''], ['厨房收纳', ''], ['全屋定制价格', ''], ['地暖还是空调', '']]
const hot = (items, top) => items.map(([word, category], i) => ({ word, heat: Math.round(top / (1 + i * 0.35)), play: 0, eventTime: 0, mark: '', category, cover: '', author: '', comment: 0, duration: 0 }))

export function douyinFixture(base, bytes) {
  const g = (action, json, extra = {}) => ({ method: '*', path: `/api/douyin/v1/${action}`, json, ...extra })
  const videos = [1, 2, 3].map((i) => video(base, i))
  return {
    users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!' }],
    keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
    files: [
      { path: '/img/avatar.png', base64: kPNG },
      ...[1, 2, 3].map((i) => ({ path: `/img/cover${i}.png`, base64: kPNG })),
      ...[1, 2, 3].map((i) => ({ path: `/media/v${i}.mp4`, base64: bytes.toString('base64') })),
      ...[1, 2, 3].map((i) => ({ path: `/media/a${i}.mp3`, base64: bytes.toString('base64') })),
    ],
    replies: [
      g('search_users', { list: [{ userId: kSecUid, name: '装修小王', avatar: `${base}/img/avatar.png`, followers: 1_285_000, likes: 23_400_000, works: 3, firstTag: '家居', secondTag: '装修', awemeUrl: 'https://www.douyin.com/user/x', rank: 1 }] }),
      g('user_profile', author(base)),
      g('user_videos', { list: videos, maxCursor: '', hasMore: false }),
      g('creator_insights', {
        core: { kpis: [{ name: '播放量', week: 1_200_000, month: 5_600_000, weekChange: 0.12, monthChange: -0.03 }, { name: '点赞', week: 85_000, month: 320_000, weekChange: 0.2, monthChange: 0.05 }], chart: [{ name: '播放', week: 120, month: 560 }, { name: '点赞', week: 8.5, month: 32 }] },
        fans: fans(),
      }),
      g('creator_insights_trend', { days: 30, newFans: 52000, newFansChange: 0.18, newLikes: 410000, newLikesChange: 0.1, newPosts: 12, newPostsChange: 0, newComments: 9800, newCommentsChange: -0.05, newShares: 6100, newSharesChange: 0.02, avgFans: 1733, avgFansChange: 0.18, avgLikes: 13666, avgLikesChange: 0.1, avgComments: 326, avgCommentsChange: -0.05, avgShares: 203, avgSharesChange: 0.02 }),
      g('similar_users', { list: [{ userId: 'sec-s1', name: '家装老李', avatar: '', followers: 860_000, likes: 9_100_000, works: 410, firstTag: '家居', secondTag: '装修', awemeUrl: '', rank: 1 }] }),
      g('video_info', { video: videos[0] }),
      g('creator_insights_detail', detail(base, 1)),
      g('hot_search_board', { trending: hot(kTrending, 9_800_000), search: hot(kSearched, 5_100_000) }),
      g('realtime_hot_topics', { list: [{ word: '年终大扫除', heat: 3_300_000, play: 0, eventTime: 0, mark: '', category: '生活', cover: '', author: '', comment: 0, duration: 0 }] }),
      g('creator_hot_video_rank', { list: [{ word: '厨房收纳神器', heat: 2_000_000, play: 8_000_000, eventTime: 0, mark: '', category: '', cover: '', author: '收纳达人', comment: 0, duration: 0 }] }),
    ],
  }
}

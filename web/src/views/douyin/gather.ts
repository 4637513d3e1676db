// Gathering a creator's analysis from the data gateway: the profile, the
// first pages of works, the core figures and fan portrait, the 30-day
// trend and the benchmark accounts, then saving it as one analysis. A part
// the gateway cannot give is saved as absent (null), so one failed panel
// never loses the rest; the profile alone is required.
import { douyin, type Analysis, type Author, type HotItem, type SimilarCreator, type Video, type VideoDetail } from '@/api/douyin'

// The gateway actions the pages call.
export const kActions = {
  searchUsers: 'search_users',
  profile: 'user_profile',
  works: 'user_videos',
  insights: 'creator_insights',
  trend: 'creator_insights_trend',
  similar: 'similar_users',
  detail: 'creator_insights_detail',
  videoInfo: 'video_info',
  hotBoard: 'hot_search_board',
  hotTopics: 'realtime_hot_topics',
  hotCreators: 'creator_hot_video_rank',
} as const

// Gateway answers come either bare or inside "data".
function unwrap(j: unknown): Record<string, unknown> {
  const o = (j ?? {}) as Record<string, unknown>
  return (o.data && typeof o.data === 'object' ? o.data : o) as Record<string, unknown>
}

export async function searchUsers(name: string): Promise<SimilarCreator[]> {
  const r = unwrap(await douyin.call(kActions.searchUsers, { user_name: name }))
  return (r.list as SimilarCreator[]) ?? []
}

export interface HotLists {
  trending: HotItem[]
  search: HotItem[]
  topics: HotItem[]
  creators: HotItem[]
}

export async function hotBoard(refresh: boolean): Promise<Pick<HotLists, 'trending' | 'search'>> {
  const r = unwrap(await douyin.call(kActions.hotBoard, { board_type: 0, refresh: refresh ? 1 : undefined }))
  return { trending: (r.trending as HotItem[]) ?? [], search: (r.search as HotItem[]) ?? [] }
}

export async function hotList(action: string, refresh: boolean): Promise<HotItem[]> {
  const r = unwrap(await douyin.call(action, { board_type: 0, refresh: refresh ? 1 : undefined }))
  return (r.list as HotItem[]) ?? []
}

async function optional<T>(work: () => Promise<T>): Promise<T | null> {
  try {
    return await work()
  } catch {
    return null
  }
}

export interface WorksPage {
  list: Video[]
  maxCursor: string
  hasMore: boolean
}

export async function worksPage(secUid: string, cursor = ''): Promise<WorksPage> {
  const r = unwrap(await douyin.call(kActions.works, { sec_uid: secUid, max_cursor: cursor || undefined }))
  return {
    list: ((r.list ?? r.videos) as Video[]) ?? [],
    maxCursor: String(r.maxCursor ?? r.max_cursor ?? ''),
    hasMore: !!(r.hasMore ?? r.has_more),
  }
}

// Gathers and saves; the saved analysis comes back with local media.
export async function analyse(secUid: string, shareURL = '', pages = 1): Promise<Analysis> {
  const profile = unwrap(await douyin.call(kActions.profile, { sec_uid: secUid }))
  const author = ((profile.user ?? profile.author ?? profile) as Author) || ({} as Author)
  if (!author.secUid) author.secUid = secUid
  const videos: Video[] = []
  let cursor = ''
  let hasMore = false
  for (let i = 0; i < pages; i++) {
    const page = await optional(() => worksPage(secUid, cursor))
    if (!page) break
    videos.push(...page.list)
    cursor = page.maxCursor
    hasMore = page.hasMore
    if (!page.hasMore) break
  }
  const [insights, trend, similar] = await Promise.all([
    optional(async () => unwrap(await douyin.call(kActions.insights, { sec_uid: secUid }))),
    optional(async () => unwrap(await douyin.call(kActions.trend, { sec_uid: secUid }))),
    optional(async () => unwrap(await douyin.call(kActions.similar, { sec_uid: secUid }))),
  ])
  return douyin.saveAnalysis({
    share_url: shareURL,
    author,
    videos,
    max_cursor: cursor,
    has_more: hasMore,
    core: insights?.core ?? null,
    fans: insights?.fans ?? null,
    similar: similar ?? null,
    trend_compare: trend ?? null,
    selected_aweme_id: '',
    details: {},
  })
}

// One work's detail, added to the saved analysis.
export async function analyseWork(a: Analysis, awemeId: string): Promise<Analysis> {
  const video = a.videos.find((v) => v.awemeId === awemeId)
  const [info, detail] = await Promise.all([
    optional(async () => unwrap(await douyin.call(kActions.videoInfo, { aweme_id: awemeId }))),
    optional(async () => unwrap(await douyin.call(kActions.detail, { aweme_id: awemeId, sec_uid: a.author.secUid }))),
  ])
  const v = ((info?.video as Video) ?? video) as Video
  if (!v) throw new Error('作品不在这个分析里')
  const entry: VideoDetail = {
    video: { ...v, cover: video?.cover ?? v.cover },
    index: (detail?.index as VideoDetail['index']) ?? null,
    audience: (detail?.audience as VideoDetail['audience']) ?? null,
    aweme: (detail?.aweme as VideoDetail['aweme']) ?? undefined,
    compare: (detail?.compare as VideoDetail['compare']) ?? null,
    playFetched: !!info,
  }
  return douyin.saveAnalysis({
    share_url: a.share_url,
    author: a.author,
    videos: a.videos,
    max_cursor: a.max_cursor,
    has_more: a.has_more,
    core: a.core,
    fans: a.fans,
    similar: a.similar,
    trend_compare: a.trend_compare,
    selected_aweme_id: awemeId,
    details: { ...a.details, [awemeId]: entry },
  })
}

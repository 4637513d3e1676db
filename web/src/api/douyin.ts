// Calls of the Douyin routes: the data gateway and hot lists, saved
// analyses and their cached media, copies, the download queue, its
// settings and history, and the playback relay. Every failure carries the
// server's own {error} text.
import { ApiError, api, apiURL, request } from './http'

export interface Author {
  uid: string
  secUid: string
  nickname: string
  uniqueId: string
  avatar: string
  cover: string
  follower: number
  following: number
  awemeCount: number
  totalFavorited: number
  favoritingCount: number
  maxFollower: number
  signature: string
  ipLocation: string
  userAge: number
  gender: number
  city: string
  province: string
  customVerify: string
  enterpriseVerify: string
  labels: string[]
  liveStatus: number
}

export interface Stats {
  play: number
  digg: number
  comment: number
  share: number
  collect: number
}

export interface MusicInfo {
  id: string
  title: string
  author: string
  ownerHandle: string
  duration: number
  original: boolean
  cover: string
  playUrl: string
  userCount: number
  collectCount: number
}

export interface Video {
  awemeId: string
  desc: string
  cover: string
  playUrl: string
  awemeType: number
  imageCount: number
  images: string[]
  createTime: number
  duration: number
  stats: Stats
  author?: Author
  music?: MusicInfo
}

export interface NamedShare {
  name: string
  value: number
}
export interface NamedTrend {
  name: string
  items: NamedShare[]
}
export interface CoreKPI {
  name: string
  week: number
  month: number
  weekChange: number
  monthChange: number
}
export interface CoreMetrics {
  kpis: CoreKPI[]
  chart: { name: string; week: number; month: number }[]
}
export type FansKey =
  | 'gender' | 'age' | 'province' | 'city' | 'cityLabel' | 'devicePrice' | 'deviceBrand' | 'firstTag' | 'secondTag'
  | 'genderTgi' | 'ageTgi' | 'provinceTgi' | 'cityTgi' | 'cityLabelTgi' | 'devicePriceTgi' | 'deviceBrandTgi' | 'firstTagTgi' | 'secondTagTgi'
export type FansPortrait = Record<FansKey, NamedShare[]>

export interface SimilarCreator {
  userId: string
  name: string
  avatar: string
  followers: number
  likes: number
  works: number
  firstTag: string
  secondTag: string
  awemeUrl: string
  rank: number
}

export interface CreatorTrend {
  days: number
  [key: string]: number
}

export interface ReportTrend {
  empty?: boolean
  counts: NamedTrend[]
  rates: NamedTrend[]
}
export interface AudiencePortrait {
  empty?: boolean
  gender: NamedShare[]
  age: NamedShare[]
  province: NamedShare[]
}
export interface AwemeExtra {
  recommend: number
  admire: number
  download: number
  danmaku: number
  durationMs: number
  width: number
  height: number
  ratio: string
  region: string
  ip: string
  shareUrl: string
  hashtags: string[]
  tags: string[]
  seriesName: string
  seriesDesc: string
  seriesStatus: string
  episode: string
  trendTitle: string
  music: MusicInfo | null
}
export interface VideoCompareView {
  empty?: boolean
  summary: { title: string; value: number; diff: number }[]
  comparisons: { title: string; mine: number; avgItems: NamedShare[]; maxItems: NamedShare[]; vsAvg: { name: string; ratio: number }[] }[]
  dailyTrends: NamedTrend[]
  accTrends: NamedTrend[]
  avgs: NamedShare[]
}
export interface VideoDetail {
  video: Video
  index: ReportTrend | null
  audience: AudiencePortrait | null
  aweme?: AwemeExtra
  compare: VideoCompareView | null
  playFetched: boolean
}

type Optional<T> = T | null | { empty: true }

export interface AnalysisSummary {
  id: string
  share_url: string
  author: Author
  video_count: number
  created_at: string
  updated_at: string
}

export interface Analysis extends AnalysisSummary {
  max_cursor: string
  has_more: boolean
  selected_aweme_id: string
  videos: Video[]
  core: Optional<CoreMetrics>
  fans: Optional<FansPortrait>
  similar: Optional<{ list: SimilarCreator[] }>
  trend_compare: Optional<CreatorTrend>
  details: Record<string, VideoDetail>
}

export interface AnalysisBody {
  share_url: string
  author: Author
  videos: Video[]
  max_cursor: string
  has_more: boolean
  core: unknown
  fans: unknown
  similar: unknown
  trend_compare: unknown
  selected_aweme_id: string
  details: Record<string, VideoDetail>
}

export interface HotItem {
  word: string
  heat: number
  play: number
  eventTime: number
  mark: string
  category: string
  cover: string
  author: string
  comment: number
  duration: number
}

export interface Copy {
  aweme_id: string
  title: string
  file_path: string
  created_at: string
  updated_at: string
  text?: string
  audio_url?: string
}

export type DownloadStatus = 'pending' | 'running' | 'done' | 'failed' | 'canceled'

// A folder a list could not use, named beside what it did read.
export interface Refusal {
  path: string
  error: string
}

export interface Download {
  id: string
  aweme_id: string
  title: string
  play_url: string
  cover_url: string
  kind: 'video' | 'images'
  file_path: string
  status: DownloadStatus
  error: string
  bytes_total: number
  bytes_written: number
  sort_order: number
  created_at: string
  updated_at: string
}
export interface DownloadHistory {
  id: string
  download_id: string
  aweme_id: string
  title: string
  cover_url: string
  file_path: string
  downloaded_at: string
}
export interface DownloadSettings {
  concurrency: number
  dir: string
  default_dir: string
  updated_at: string
}

// A part that holds data (not absent, not the empty marker).
export function present<T>(part: Optional<T> | undefined): T | null {
  if (!part || (typeof part === 'object' && (part as { empty?: boolean }).empty === true)) return null
  return part as T
}

// A list inside a part as the gateway gave it: anything but a list (an
// absent key among them) reads as an empty one.
export function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : []
}

// Images are shown only from the server's own media cache, never from a
// remote address.
export function localMedia(url: string | undefined): string {
  return url && url.startsWith('/api/douyin/media/') ? url : ''
}

// The player's address: the server's relay, which fetches the media with
// the player's ranges.
export function playURL(awemeId: string, playUrl = ''): string {
  return apiURL('/douyin/play', { aweme_id: awemeId, play_url: playUrl })
}

const enc = encodeURIComponent

export const douyin = {
  // The gateway pass-through: the body of the account service's answer.
  call: <T>(action: string, query: Record<string, string | number | undefined> = {}, method: 'GET' | 'POST' = 'GET', body?: unknown) =>
    request<T>(method, `/douyin/v1/${enc(action)}`, method === 'POST' ? body ?? {} : undefined, { query }),
  hot: () => api.get<unknown>('/douyin/hot'),

  analyses: () => api.get<{ list: AnalysisSummary[] }>('/douyin/analyses').then((r) => r.list ?? []),
  analysis: (id: string) => api.get<Analysis>(`/douyin/analyses/${enc(id)}`),
  saveAnalysis: (body: AnalysisBody) => api.put<Analysis>('/douyin/analysis', body),
  deleteAnalysis: (id: string) => api.del<{ ok: boolean }>(`/douyin/analyses/${enc(id)}`),

  copies: () => api.get<{ list: Copy[] }>('/douyin/copies').then((r) => r.list ?? []),
  copy: (awemeId: string) => api.get<Copy>(`/douyin/copies/${enc(awemeId)}`),
  openCopyFolder: (awemeId: string) => api.post<{ ok: boolean }>(`/douyin/copies/${enc(awemeId)}/open-folder`),
  extractCopy: (body: { aweme_id: string; audio_url: string; title: string }, signal?: AbortSignal) =>
    api.post<Copy>('/douyin/extract-copy', body, { signal }),

  downloads: () => api.get<{ dir: string; list: Download[]; refused?: Refusal[] }>('/douyin/downloads'),
  enqueue: (body: { aweme_id: string; title: string; play_url: string; cover_url: string; kind: string; images: string[] }) =>
    api.post<Download>('/douyin/downloads', body),
  settings: () => api.get<DownloadSettings>('/douyin/downloads/settings'),
  saveSettings: (concurrency: number, dir: string) => api.put<DownloadSettings>('/douyin/downloads/settings', { concurrency, dir }),
  retry: (id: string) => api.post<Download>(`/douyin/downloads/${enc(id)}/retry`),
  cancel: (id: string) => api.post<Download>(`/douyin/downloads/${enc(id)}/cancel`),
  removeDownload: (id: string) => api.del<{ ok: boolean }>(`/douyin/downloads/${enc(id)}`),
  openDownload: (id: string) => api.post<{ ok: boolean }>(`/douyin/downloads/${enc(id)}/open`),
  openDownloadFolder: (id: string) => api.post<{ ok: boolean }>(`/douyin/downloads/${enc(id)}/open-folder`),
  openDir: () => api.post<{ ok: boolean; dir: string }>('/douyin/downloads/open-dir'),
  downloadFileURL: (id: string) => apiURL(`/douyin/downloads/${enc(id)}/file`),
  history: () => api.get<{ list: DownloadHistory[] }>('/douyin/downloads/history').then((r) => r.list ?? []),
  historyFileURL: (id: string) => apiURL(`/douyin/downloads/history/${enc(id)}/file`),
  openHistoryFolder: (id: string) => api.post<{ ok: boolean }>(`/douyin/downloads/history/${enc(id)}/open-folder`),
  deleteHistory: (id: string, deleteFile: boolean) => api.del<{ ok: boolean }>(`/douyin/downloads/history/${enc(id)}`, { delete_file: deleteFile }),
}

export { ApiError }

// Calls of the customer-finding routes. The server answers every failure
// with {error} already worded for the user in Chinese.
import { api, apiURL, fetchAPI } from './http'

export type CustFindStatus = 'planning' | 'running' | 'paused' | 'done'

export interface CustFindTask {
  id: string
  mode: 'keyword' | 'link'
  keyword: string
  customer_demand: string
  links: string // JSON array text
  platforms: string // JSON array text
  target_count: number
  target_region: string
  demand_insight: boolean
  keyword_expand: boolean
  max_works_per_keyword: number
  max_comments_per_work: number
  min_work_comment_count: number
  status: CustFindStatus
  keywords: string // JSON array text
  found_count: number
  error: string
  created_at: string
  updated_at: string
}

export interface CustFindLead {
  id: string
  task_id: string
  platform: string
  user_id: string
  user_url: string
  nickname: string
  region: string
  comment_text: string
  comment_at: string
  work_id: string
  work_title: string
  work_url: string
  found_at: string
}

export interface CustFindStartBody {
  task_id?: string
  platforms: string[]
  keyword: string
  customer_demand: string
  links: string
  target_count: number
  target_region: string
  demand_insight: boolean
  keyword_expand: boolean
  max_works_per_keyword: number
  max_comments_per_work: number
  min_work_comment_count: number
}

export interface LeadFilter {
  task_id: string
  region?: string
  platform?: string
  comment?: string
  work?: string
  comment_sort?: 'asc' | 'desc'
}

export const kPlatforms: { value: string; label: string }[] = [
  { value: 'douyin', label: '抖音' },
  { value: 'xiaohongshu', label: '小红书' },
]

export function platformLabel(p: string): string {
  return kPlatforms.find((x) => x.value === p)?.label ?? p
}

// The stored JSON array texts of a task as lists; a broken text is an
// empty list.
export function jsonList(text: string): string[] {
  try {
    const v = JSON.parse(text || '[]')
    return Array.isArray(v) ? v.map(String) : []
  } catch {
    return []
  }
}

function filterQuery(f: LeadFilter): Record<string, string> {
  const q: Record<string, string> = { task_id: f.task_id }
  for (const k of ['region', 'platform', 'comment', 'work', 'comment_sort'] as const) {
    const v = f[k]?.trim()
    if (v) q[k] = v
  }
  return q
}

export const custfind = {
  start: (body: CustFindStartBody) => api.post<CustFindTask>('/customer-find/start', body),
  resume: (t: CustFindTask) =>
    api.post<CustFindTask>('/customer-find/start', {
      task_id: t.id,
      platforms: jsonList(t.platforms),
      keyword: t.keyword,
      customer_demand: t.customer_demand,
      links: jsonList(t.links).join('\n'),
      target_count: t.target_count,
      target_region: t.target_region,
      demand_insight: t.demand_insight,
      keyword_expand: true,
      max_works_per_keyword: t.max_works_per_keyword,
      max_comments_per_work: t.max_comments_per_work,
      min_work_comment_count: t.min_work_comment_count,
    }),
  pause: () => api.post<CustFindTask>('/customer-find/pause'),
  reset: (taskId: string) => api.post<null>('/customer-find/reset', { task_id: taskId }),
  replan: (body: { task_id: string; keyword: string; target_count: number; target_region: string }) =>
    api.post<{ keywords: string[]; task?: CustFindTask }>('/customer-find/replan-keywords', { ...body, keyword_expand: true }),
  tasks: (page: number, pageSize: number) =>
    api.get<{ list: CustFindTask[]; total: number }>('/customer-find/tasks', { query: { page, pageSize } }),
  remove: (id: string) => api.del<null>(`/customer-find/tasks/${encodeURIComponent(id)}`),
  task: (id: string) => api.get<{ task: CustFindTask | null }>('/customer-find/task', { query: { id } }).then((r) => r.task),
  leads: (f: LeadFilter, page: number, pageSize: number) =>
    api.get<{ list: CustFindLead[]; total: number }>('/customer-find/leads', { query: { ...filterQuery(f), page, pageSize } }),
  exportURL: (f: LeadFilter) => apiURL('/customer-find/export', filterQuery(f)),

  // The workbook of every lead that matches the filter, as a blob.
  async exportBlob(f: LeadFilter): Promise<Blob> {
    const res = await fetchAPI('GET', '/customer-find/export', {}, filterQuery(f))
    return res.blob()
  },
}

export const kStatusText: Record<CustFindStatus, string> = {
  planning: '规划搜索词',
  running: '采集中',
  paused: '已暂停',
  done: '已结束',
}

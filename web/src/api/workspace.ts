// Typed calls of the workspace routes: file library, knowledge base,
// notebooks, plans, kanban boards, the relation graph, briefings, discover,
// the profile, datasources and the welcome guide.
import { ApiError, api, eventData, fetchAPI, requestText, upload, type RequestOptions } from './http'

const enc = encodeURIComponent

export interface Tag {
  id: string
  name: string
}

export interface ArchiveEntry {
  id: string
  rel_path: string
  parent_path: string
  name: string
  is_dir: boolean
  size: number
  mod_time: string
  summary: string
  has_dir_child: boolean
  tags: Tag[]
  color: string
  accessed_at: string
  created_at: string
  updated_at: string
}

export interface ArchiveHit extends ArchiveEntry {
  snippet: string
  hit_fields: string[] | null
}

export interface ArchiveWorkspace {
  root_path: string
  last_scanned_at: string
  last_scan_error: string
  entry_count: number
  total_size: number
  scanning: boolean
  updated_at: string
}

export const archive = {
  workspace: () => api.get<ArchiveWorkspace>('/archives/workspace'),
  setWorkspace: (root_path: string) => api.put<ArchiveWorkspace>('/archives/workspace', { root_path }),
  pickWorkspace: () => api.post<{ cancelled: boolean; path: string }>('/archives/workspace/pick'),
  scan: () => api.post<ArchiveWorkspace>('/archives/scan'),
  list: (dir: string, dirsOnly = false) => api.get<ArchiveEntry[]>('/archives/entries', { query: { dir, dirs_only: dirsOnly ? 'true' : undefined } }),
  search: (q: { q?: string; name?: string; tag_id?: string; scope?: string }) => api.get<ArchiveHit[]>('/archives/search', { query: q }),
  recent: (limit = 10) => api.get<ArchiveEntry[]>('/archives/recent', { query: { limit } }),
  get: (id: string) => api.get<ArchiveEntry>(`/archives/entries/${enc(id)}`),
  importFiles: (dest_dir: string) => api.post<{ cancelled: boolean; entries: ArchiveEntry[] }>('/archives/entries/import', { dest_dir }),
  importFolder: (dest_dir: string) => api.post<{ cancelled: boolean; entries: ArchiveEntry[] }>('/archives/entries/import-folder', { dest_dir }),
  ingest: (dest_dir: string, files: File[]) => {
    const form = new FormData()
    form.append('dest_dir', dest_dir)
    for (const f of files) form.append('files', f, f.name)
    return upload<{ entries: ArchiveEntry[] }>('/archives/entries/ingest', form)
  },
  mkdir: (dest_dir: string, name: string) => api.post<ArchiveEntry>('/archives/entries/mkdir', { dest_dir, name }),
  open: (id: string) => api.post<ArchiveEntry>(`/archives/entries/${enc(id)}/open`),
  reveal: (id: string) => api.post<ArchiveEntry>(`/archives/entries/${enc(id)}/reveal`),
  rename: (id: string, name: string) => api.post<ArchiveEntry>(`/archives/entries/${enc(id)}/rename`, { name }),
  copy: (id: string, dest_dir: string) => api.post<ArchiveEntry>(`/archives/entries/${enc(id)}/copy`, { dest_dir }),
  move: (id: string, dest_dir: string) => api.post<ArchiveEntry>(`/archives/entries/${enc(id)}/move`, { dest_dir }),
  remove: (id: string) => api.del<{ ok: boolean; trash_id: string }>(`/archives/entries/${enc(id)}`),
  restore: (trashId: string) => api.post<ArchiveEntry>(`/archives/trash/${enc(trashId)}/restore`),
  updateMeta: (id: string, summary: string, tag_names: string[]) => api.put<ArchiveEntry>(`/archives/entries/${enc(id)}`, { summary, tag_names }),
  setColor: (id: string, color: string) => api.put<ArchiveEntry>(`/archives/entries/${enc(id)}/color`, { color }),
  tags: () => api.get<Tag[]>('/archives/tags'),
  fileURL: (id: string) => `/api/archives/entries/${enc(id)}/file`,
}

export interface KnowledgeNode {
  id: string
  parent_id: string
  kind: 'folder' | 'file'
  name: string
  mime_type: string
  size: number
  color: string
  summary: string
  tags: Tag[]
  created_at: string
  updated_at: string
}

export const knowledge = {
  tree: () => api.get<{ items: KnowledgeNode[] }>('/project/tree'),
  count: () => api.get<{ count: number }>('/project/count'),
  tags: () => api.get<Tag[]>('/project/tags'),
  nodes: (q: { parentId?: string; keyword?: string; name?: string; tag_id?: string }) => api.get<{ items: KnowledgeNode[] }>('/project/nodes', { query: q }),
  accept: () => api.get<{ extensions: string[] }>('/project/accept'),
  workspace: () => api.get<{ root_path: string }>('/project/workspace'),
  mkdir: (parent_id: string, name: string) => api.post<KnowledgeNode>('/project/folders', { parent_id, name }),
  addFiles: (parent_id: string, files: File[]) => {
    const form = new FormData()
    form.append('parent_id', parent_id)
    for (const f of files) form.append('files', f, f.name)
    return upload<{ items: KnowledgeNode[] }>('/project/files', form)
  },
  fromArchive: (entry_id: string, parent_id: string) => api.post<{ items: KnowledgeNode[] }>('/project/from-archive', { entry_id, parent_id }),
  rename: (id: string, name: string) => api.put<KnowledgeNode>(`/project/nodes/${enc(id)}`, { name }),
  updateMeta: (id: string, summary: string, tag_names: string[]) => api.put<KnowledgeNode>(`/project/nodes/${enc(id)}/meta`, { summary, tag_names }),
  setColor: (id: string, color: string) => api.put<KnowledgeNode>(`/project/nodes/${enc(id)}/color`, { color }),
  move: (id: string, parent_id: string) => api.post<KnowledgeNode>(`/project/nodes/${enc(id)}/move`, { parent_id }),
  copy: (id: string, parent_id: string) => api.post<KnowledgeNode>(`/project/nodes/${enc(id)}/copy`, { parent_id }),
  remove: (id: string) => api.del<{ ok: boolean; trash_id: string }>(`/project/nodes/${enc(id)}`),
  restore: (trashId: string) => api.post<KnowledgeNode>(`/project/trash/${enc(trashId)}/restore`),
  fileURL: (id: string) => `/api/project/nodes/${enc(id)}/file`,
}

export interface Notebook {
  id: string
  parent_id: string
  title: string
  description: string
  color: string
  mark_color: string
  pinned: boolean
  page_count: number
  created_at: string
  updated_at: string
}

export interface PageLink {
  kind: string
  id: string
  aux: string
  label: string
  title?: string
  stale?: boolean
}

export interface NotebookPage {
  id: string
  notebook_id: string
  title: string
  body: string
  color: string
  sort_order: number
  links: PageLink[]
  accessed_at: string
  notebook_title: string
  notebook_color: string
  created_at: string
  updated_at: string
}

// A page as the page list shows it: the body and links come when it is opened.
export type NotebookPageListed = Omit<NotebookPage, 'body' | 'links'>

export type NotebookHit = (Partial<NotebookPage> & Partial<Notebook>) & { kind: 'page' | 'notebook'; id: string; title: string; snippet: string; hit_fields: string[] }

// The notebook id of the page routes for pages outside every notebook.
export const kRootNotebook = 'root'
const nb = (id: string) => enc(id || kRootNotebook)

export const notebooks = {
  list: () => api.get<Notebook[]>('/notebooks'),
  create: (body: { title: string; description?: string; color?: string; pinned?: boolean; parent_id?: string; bare?: boolean }) => api.post<Notebook>('/notebooks', body),
  search: (q: string, limit = 40) => api.get<NotebookHit[]>('/notebooks/search', { query: { q, limit } }),
  recent: (limit = 10) => api.get<NotebookPage[]>('/notebooks/recent-pages', { query: { limit } }),
  get: (id: string) => api.get<Notebook>(`/notebooks/${enc(id)}`),
  update: (id: string, body: { title: string; description: string; color: string; pinned: boolean }) => api.put<Notebook>(`/notebooks/${enc(id)}`, body),
  move: (id: string, parent_id: string) => api.post<Notebook>(`/notebooks/${enc(id)}/move`, { parent_id }),
  setMark: (id: string, color: string) => api.put<Notebook>(`/notebooks/${enc(id)}/color`, { color }),
  remove: (id: string) => api.del<{ ok: boolean }>(`/notebooks/${enc(id)}`),
  pages: (id: string) => api.get<NotebookPageListed[]>(`/notebooks/${nb(id)}/pages`, { query: { view: 'list' } }),
  createPage: (id: string, body: { title: string; body: string; color?: string }) => api.post<NotebookPage>(`/notebooks/${nb(id)}/pages`, body),
  page: (id: string, pageId: string) => api.get<NotebookPage>(`/notebooks/${nb(id)}/pages/${enc(pageId)}`),
  updatePage: (id: string, pageId: string, body: { title: string; body: string; color?: string; links?: PageLink[]; version?: string }, opts?: RequestOptions) =>
    api.put<NotebookPage>(`/notebooks/${nb(id)}/pages/${enc(pageId)}`, body, opts),
  movePage: (id: string, pageId: string, notebook_id: string) => api.post<NotebookPage>(`/notebooks/${nb(id)}/pages/${enc(pageId)}/move`, { notebook_id: notebook_id || kRootNotebook }),
  touch: (id: string, pageId: string) => api.post<NotebookPage>(`/notebooks/${nb(id)}/pages/${enc(pageId)}/touch`),
  removePage: (id: string, pageId: string) => api.del<{ ok: boolean }>(`/notebooks/${nb(id)}/pages/${enc(pageId)}`),
  uploadImage: (id: string, file: File) => {
    const form = new FormData()
    form.append('file', file, file.name)
    return upload<{ id: string; filename: string; mime: string; url: string }>(`/notebooks/${nb(id)}/images`, form)
  },
}

// The organise stream: POST with a body, so read through fetch. Each
// "delta" carries the whole organised HTML so far.
export async function organizeMindmap(title: string, body: string, onDelta: (html: string) => void, signal: AbortSignal): Promise<string> {
  const path = '/ai/organize-mindmap'
  const res = await fetchAPI('POST', path, { headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' }, body: JSON.stringify({ title, body }), signal }, { stream: 1 })
  let last = ''
  for await (const data of eventData(res)) {
    let ev: { type?: string; body?: string; error?: string }
    try {
      ev = JSON.parse(data)
    } catch {
      continue
    }
    if (ev.type === 'delta' && ev.body) {
      last = ev.body
      onDelta(ev.body)
    } else if (ev.type === 'done') {
      return ev.body ?? last
    } else if (ev.type === 'error') {
      throw new ApiError(400, ev.error || '整理失败', path, 'POST')
    }
  }
  if (last) return last
  throw new ApiError(0, '整理中断', path, 'POST')
}

export interface PlanRef {
  id: string
  plan_item_id: string
  ref_kind: string
  ref_id: string
  ref_aux: string
  created_at: string
}

export type PlanStatus = 'open' | 'doing' | 'done' | 'cancelled'

export interface PlanItem {
  id: string
  title: string
  notes: string
  start_at: string
  end_at: string
  all_day: boolean
  status: PlanStatus | string
  refs: PlanRef[]
  created_at: string
  updated_at: string
}

export interface PlanBody {
  title: string
  notes: string
  start_at: string
  end_at: string
  all_day: boolean
  status: string
  // On update, the item's updated_at as it was read.
  version?: string
}

export const plans = {
  list: (from: string, to: string, unscheduled = false) => api.get<PlanItem[]>('/plan/items', { query: { from, to, unscheduled: unscheduled ? '1' : undefined } }),
  unscheduled: () => api.get<PlanItem[]>('/plan/items', { query: { unscheduled: '1' } }),
  search: (q: string) => api.get<PlanItem[]>('/plan/items/search', { query: { q } }),
  create: (body: PlanBody) => api.post<PlanItem>('/plan/items', body),
  get: (id: string) => api.get<PlanItem>(`/plan/items/${enc(id)}`),
  update: (id: string, body: PlanBody) => api.patch<PlanItem>(`/plan/items/${enc(id)}`, body),
  remove: (id: string) => api.del<{ ok: boolean }>(`/plan/items/${enc(id)}`),
  addRef: (id: string, ref_kind: string, ref_id: string, ref_aux = '') => api.post<PlanItem>(`/plan/items/${enc(id)}/refs`, { ref_kind, ref_id, ref_aux }),
  removeRef: (id: string, refId: string) => api.del<PlanItem>(`/plan/items/${enc(id)}/refs/${enc(refId)}`),
}

export interface KanbanItem {
  id: string
  column_id: string
  title: string
  done: boolean
  color: string
  show_numbers: boolean
  sort_index: number
  created_at: string
  updated_at: string
}

export interface KanbanColumn {
  id: string
  board_id: string
  title: string
  color: string
  x: number
  y: number
  width: number
  height: number
  sort_index: number
  show_numbers: boolean
  items: KanbanItem[]
  created_at: string
  updated_at: string
}

export interface KanbanBoard {
  id: string
  category_id: string
  title: string
  color: string
  viewport_x: number
  viewport_y: number
  viewport_zoom: number
  arrange_mode: 'natural' | 'order' | string
  columns: KanbanColumn[]
  created_at: string
  updated_at: string
}

export interface KanbanBoardSummary {
  id: string
  category_id: string
  title: string
  color: string
  column_count: number
  arrange_mode: string
  created_at: string
  updated_at: string
}

export interface KanbanCategory {
  id: string
  parent_id: string
  title: string
  color: string
}

// What the column routes take: a card's own fields, without its items.
export type ColumnBody = Pick<KanbanColumn, 'title' | 'color' | 'x' | 'y' | 'width' | 'height' | 'show_numbers'>

export const kanban = {
  categories: () => api.get<KanbanCategory[]>('/kanban/categories'),
  createCategory: (title: string, parent_id = '', color = '') => api.post<KanbanCategory>('/kanban/categories', { title, parent_id, color }),
  renameCategory: (id: string, title: string) => api.patch<KanbanCategory>(`/kanban/categories/${enc(id)}`, { title }),
  setCategoryColor: (id: string, color: string) => api.put<KanbanCategory>(`/kanban/categories/${enc(id)}/color`, { color }),
  moveCategory: (id: string, parent_id: string) => api.post<KanbanCategory>(`/kanban/categories/${enc(id)}/move`, { parent_id }),
  removeCategory: (id: string) => api.del<{ ok: boolean }>(`/kanban/categories/${enc(id)}`),
  boards: () => api.get<KanbanBoardSummary[]>('/kanban/boards'),
  createBoard: (title: string, category_id = '') => api.post<KanbanBoard>('/kanban/boards', { title, category_id }),
  moveBoard: (id: string, category_id: string) => api.post<{ ok: boolean }>(`/kanban/boards/${enc(id)}/move`, { category_id }),
  board: (id: string) => api.get<KanbanBoard>(`/kanban/boards/${enc(id)}`),
  renameBoard: (id: string, title: string) => api.patch<KanbanBoard>(`/kanban/boards/${enc(id)}`, { title }),
  setBoardColor: (id: string, color: string) => api.put<KanbanBoard>(`/kanban/boards/${enc(id)}/color`, { color }),
  removeBoard: (id: string) => api.del<{ ok: boolean }>(`/kanban/boards/${enc(id)}`),
  viewport: (id: string, x: number, y: number, zoom: number) => api.patch<KanbanBoard>(`/kanban/boards/${enc(id)}/viewport`, { x, y, zoom }),
  arrange: (id: string, mode: string) => api.patch<KanbanBoard>(`/kanban/boards/${enc(id)}/arrange`, { mode }),
  restore: (id: string, snapshot: { arrange_mode: string; columns: KanbanColumn[] }) => api.put<KanbanBoard>(`/kanban/boards/${enc(id)}/restore`, snapshot),
  createColumn: (boardId: string, body: ColumnBody) => api.post<KanbanColumn>(`/kanban/boards/${enc(boardId)}/columns`, body),
  updateColumn: (id: string, body: ColumnBody & { version?: string }) => api.patch<KanbanColumn>(`/kanban/columns/${enc(id)}`, body),
  removeColumn: (id: string) => api.del<{ ok: boolean }>(`/kanban/columns/${enc(id)}`),
  createItem: (columnId: string, body: { title: string; done: boolean; color: string; show_numbers: boolean }) => api.post<KanbanItem>(`/kanban/columns/${enc(columnId)}/items`, body),
  updateItem: (id: string, body: { title: string; done: boolean; color: string; show_numbers: boolean; version?: string }) => api.patch<KanbanItem>(`/kanban/items/${enc(id)}`, body),
  moveItem: (id: string, column_id: string, sort_index: number) => api.post<KanbanItem>(`/kanban/items/${enc(id)}/move`, { column_id, sort_index }),
  removeItem: (id: string) => api.del<{ ok: boolean }>(`/kanban/items/${enc(id)}`),
}

export interface GraphNode {
  id: string
  kind: string
  ref_id: string
  aux: string
  title: string
  sub: string
  stale: boolean
  degree: number
}

export interface GraphEdge {
  id: string
  from: string
  to: string
  edge_source: string
  label: string
}

export interface Graph {
  nodes: GraphNode[]
  edges: GraphEdge[]
  truncated: boolean
  truncate_reason: string
}

export const graph = {
  read: (q: { seed_kind?: string; seed_id?: string; seed_aux?: string; hops?: number; kinds?: string }) => api.get<Graph>('/graph', { query: q }),
}

export interface Briefing {
  id: string
  day: string
  generated_at: string
  items: { id: string; briefing_id: string; body: string; sort_order: number }[]
  created_at: string
  updated_at: string
}

export const briefings = {
  get: (day = '') => api.get<Briefing>('/briefings', { query: { day } }),
}

export interface ProfileItem {
  id: string
  kind: string
  title: string
  content: string
  source: string
  source_ref: string
  enabled: boolean
  sort_order: number
}

export interface Profile {
  display_name: string
  summary: string
  empty: boolean
  items: ProfileItem[]
  created_at: string
  updated_at: string
}

export const profile = {
  get: () => api.get<Profile>('/profile'),
  clear: () => api.del<Profile>('/profile'),
  onboarding: (model_id: string) => api.post<{ id: string }>('/profile/onboarding', { model_id }),
}

export const welcome = {
  get: () => api.get<{ done: boolean }>('/welcome-guide'),
  done: () => api.put<{ done: boolean }>('/welcome-guide', { done: true }),
}

export interface DiscoverFollow {
  id: string
  platform: string
  handle: string
  display_name: string
  avatar: string
  url: string
  last_post_at: string
}

export interface DiscoverHot {
  id: string
  day: string
  platform: string
  rank: number
  title: string
  heat: string
  summary: string
  url: string
}

export interface DiscoverNews {
  id: string
  day: string
  source: string
  region: string
  title: string
  summary: string
  url: string
  cover: string
  published_at: string
}

export interface DiscoverPost {
  id: string
  day: string
  follow_id: string
  text: string
  media_hint: string
  url: string
  likes: string
  published_at: string
}

export interface Feed<T> {
  day: string
  items: T[]
}

export const discover = {
  hots: (day = '', platform = '') => api.get<Feed<DiscoverHot>>('/discover/hots', { query: { day, platform } }),
  news: (day = '', region = '') => api.get<Feed<DiscoverNews>>('/discover/news', { query: { day, region } }),
  posts: (day = '', follow_id = '') => api.get<Feed<DiscoverPost>>('/discover/follow-posts', { query: { day, follow_id } }),
  follows: () => api.get<DiscoverFollow[]>('/discover/follows'),
  follow: (body: { platform: string; handle: string; display_name: string; avatar: string; url: string }) => api.post<DiscoverFollow>('/discover/follows', body),
  unfollow: (id: string) => api.del<{ ok: boolean }>(`/discover/follows/${enc(id)}`),
}

export interface Datasource {
  id: string
  code: string
  name: string
  name_zh: string
  description: string
  category_id: string
  category_name: string
  mcp_url: string
  mcp_server_id: string
  headers: Record<string, string>
  connected: boolean
  tools: { name: string; description: string; enabled: boolean }[]
  featured: boolean
  sort_order: number
  enabled: boolean
}

export interface DatasourceCategory {
  id: string
  name: string
}

export const datasources = {
  list: () => api.get<Datasource[]>('/datasources'),
  importJSON: (text: string) => requestText<{ items: Datasource[] }>('POST', '/datasources', text),
  update: (id: string, text: string) => requestText<Datasource>('PUT', `/datasources/${enc(id)}`, text),
  remove: (id: string) => api.del<{ ok: boolean }>(`/datasources/${enc(id)}`),
  connect: (id: string, api_key: string) => api.post<Datasource>(`/datasources/${enc(id)}/connect`, { api_key }),
  disconnect: (id: string) => api.post<{ ok: boolean }>(`/datasources/${enc(id)}/disconnect`),
  categories: () => api.get<DatasourceCategory[]>('/datasource-categories'),
  createCategory: (name: string) => api.post<DatasourceCategory>('/datasource-categories', { name }),
  removeCategory: (id: string) => api.del<{ ok: boolean }>(`/datasource-categories/${enc(id)}`),
}

// A route that the server does not serve yet answers its generic "Not
// Found"; pages show that plainly instead of a bare error.
export function notServed(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 501 || (err.status === 404 && err.message === 'Not Found'))
}

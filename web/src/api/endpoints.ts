// Typed calls of the agent API routes the UI uses.
import { api, upload } from './http'
import type {
  EnvironmentSnapshot,
  FileInfo,
  GeneralSettings,
  HistoryPage,
  HistorySession,
  InstanceUsage,
  ModelBody,
  ModelView,
  Permission,
  PreviewItem,
  SessionCategory,
  SettingsView,
  Snapshot,
  SnapshotInstance,
  TokenUsage,
  ToolView,
} from './types'

const enc = encodeURIComponent

export const instances = {
  list: (limit = 200) => api.get<SnapshotInstance[]>('/instances', { query: { limit } }),
  get: (id: string) => api.get<Snapshot>(`/instances/${enc(id)}`),
  create: (body: { workspace?: string; title?: string; model_id?: string }) =>
    api.post<SnapshotInstance>('/instances', body),
  rename: (id: string, title: string) => api.patch<SnapshotInstance>(`/instances/${enc(id)}`, { title }),
  remove: (id: string) => api.del<{ ok: boolean }>(`/instances/${enc(id)}`),
  send: (id: string, body: { content: string; model_id?: string; ui_page?: string; ui_path?: string; ui_detail?: string }) =>
    api.post<{ ok: boolean }>(`/instances/${enc(id)}/messages`, body),
  setColor: (id: string, color: string) => api.put<SnapshotInstance>(`/instances/${enc(id)}/color`, { color }),
  setCategory: (id: string, categoryId: string) =>
    api.put<SnapshotInstance>(`/instances/${enc(id)}/category`, { category_id: categoryId }),
  cancel: (id: string) => api.post<{ ok: boolean }>(`/instances/${enc(id)}/cancel`),
  approve: (id: string, body: { call_id: string; approved?: boolean; permanent?: boolean; skip?: boolean }) =>
    api.post<{ ok: boolean }>(`/instances/${enc(id)}/approve`, body),
  answer: (id: string, body: { answers?: Record<string, string>; skip?: boolean; confirmed?: boolean }) =>
    api.post<{ ok: boolean }>(`/instances/${enc(id)}/answers`, body),
  upload: (id: string, file: File) => {
    const form = new FormData()
    form.append('file', file, file.name)
    return upload<FileInfo>(`/instances/${enc(id)}/uploads`, form)
  },
  uploadURL: (id: string, fileId: string) => `/api/instances/${enc(id)}/uploads/${enc(fileId)}`,
  previewURL: (id: string, path: string) =>
    `/api/instances/${enc(id)}/preview/${path.split('/').map(enc).join('/')}`,
}

export const categories = {
  list: () => api.get<SessionCategory[]>('/session-categories'),
  create: (body: { title: string; parent_id?: string; color?: string }) =>
    api.post<SessionCategory>('/session-categories', body),
  rename: (id: string, title: string) => api.patch<SessionCategory>(`/session-categories/${enc(id)}`, { title }),
  setColor: (id: string, color: string) =>
    api.put<SessionCategory>(`/session-categories/${enc(id)}/color`, { color }),
  move: (id: string, parentId: string) =>
    api.post<SessionCategory>(`/session-categories/${enc(id)}/move`, { parent_id: parentId }),
  remove: (id: string) =>
    api.del<{ ok: boolean; parent_id: string; session_ids: string[] }>(`/session-categories/${enc(id)}`),
}

export const history = {
  list: (q: { page: number; page_size: number; q?: string }) =>
    api.get<HistoryPage>('/history', { query: { page: q.page, page_size: q.page_size, q: q.q } }),
  // The records come without their model requests (request_json is ""); a
  // step's request is fetched on its own.
  get: (id: string) => api.get<{ session: HistorySession; records: unknown[] }>(`/history/${enc(id)}`),
  request: (id: string, recordId: string) =>
    api.get<unknown>(`/history/${enc(id)}/records/${enc(recordId)}/request`),
  usage: () => api.get<TokenUsage>('/history/usage'),
  instanceUsage: (id: string) => api.get<InstanceUsage>(`/history/${enc(id)}/usage`),
  remove: (ids: string[]) => api.del<{ ok: boolean }>('/history', { ids }),
  rename: (id: string, title: string) =>
    api.patch<{ instance_id: string; title: string; updated_at: string }>(`/history/${enc(id)}`, { title }),
}

export const previews = {
  list: () => api.get<{ items: PreviewItem[] }>('/previews'),
  // The preview origin's base address: the panel frames pages from there.
  origin: () => api.get<{ base: string }>('/preview/origin'),
}

export const settings = {
  get: () => api.get<SettingsView>('/settings'),
  save: (defaultModelId: string) => api.put<SettingsView>('/settings', { default_model_id: defaultModelId }),
  models: () => api.get<ModelView[]>('/models'),
  createModel: (body: ModelBody) => api.post<ModelView>('/models', body),
  updateModel: (id: string, body: Partial<ModelBody>) => api.put<ModelView>(`/models/${enc(id)}`, body),
  deleteModel: (id: string) => api.del<{ ok: boolean }>(`/models/${enc(id)}`),
  // One short call to the model the form describes; id, when the form
  // edits a stored model, lets the server use its stored key.
  testModel: (body: Partial<ModelBody> & { id?: string }) =>
    api.post<{ ok: boolean; reply?: string; error?: string; duration_ms: number }>('/models/test', body),
}

export const general = {
  get: () => api.get<GeneralSettings>('/general'),
  save: (body: GeneralSettings & { version?: GeneralSettings }) => api.put<GeneralSettings>('/general', body),
}

export const tools = {
  list: () => api.get<ToolView[]>('/tools'),
  update: (name: string, body: { enabled: boolean; permission: Permission }) =>
    api.put<ToolView>(`/tools/${enc(name)}`, body),
  batch: (names: string[], enabled: boolean) => api.put<{ items: ToolView[] }>('/tools/batch', { names, enabled }),
}

export const system = {
  environment: () => api.get<EnvironmentSnapshot>('/environment'),
  health: () => api.get<{ status: string; message: string; uptime: number; timestamp: string }>('/health'),
  me: () => api.get<{ name: string; username: string }>('/me'),
  openURL: (url: string) => api.post<{ ok: boolean }>('/local/open-url', { url }),
  // Whether the desktop's folder picker can open (a display and zenity).
  picker: () => api.get<{ available: boolean }>('/workspace/picker'),
}

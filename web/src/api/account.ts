// Calls of the account routes: the captcha, the site options, login and
// registration, the codes, the current user, the hosted model catalogue,
// the release check and download, and the cloud preset sync. The account
// routes answer a failure as {ok: false, error, message}, sometimes with
// status 200; every such answer becomes an ApiError with the server's text.
import { ApiError, eventData, fetchAPI, failure, request } from './http'

export interface AccountUser {
  id: number
  username: string
  nickname: string
  email: string
  mobile: string
  status: number
  balance: number
  createdAt: string
}

export interface SiteOptions {
  ok: boolean
  emailRegisterEnabled: boolean
  smsRegisterEnabled: boolean
  brandLogoUrl: string
  siteTitle: string
  siteAnnouncement: string
}

export interface CatalogModel {
  name: string
  openai_model: string
  chat_mode: string
  context_window: number
  model_type: string
  input_price: number
  output_price: number
}

export interface ModelCatalog {
  ok: boolean
  api_key: string
  base_url: string
  models: CatalogModel[]
}

export interface ReleaseData {
  hasUpdate?: boolean
  silentUpdate?: boolean
  forceUpdate?: boolean
  versionName?: string
  versionCode?: number
  changelog?: string
  currentVersionCode?: number
}

export interface ReleaseCheck {
  success?: boolean
  message?: string
  data?: ReleaseData
}

export interface ReleaseEvent {
  type: 'progress' | 'error' | 'done'
  received?: number
  total?: number
  path?: string
  error?: string
}

// Whether an error means that no account service is configured.
export function accountUnavailable(err: unknown): boolean {
  return err instanceof ApiError && err.status === 503
}

async function call<T extends { ok?: boolean; message?: string; error?: string }>(method: string, path: string, body?: unknown): Promise<T> {
  const out = await request<T>(method, path, body)
  if (out && out.ok === false) throw new ApiError(200, out.message || out.error || '账户服务拒绝了请求', path, method)
  return out
}

export const account = {
  siteOptions: () => call<SiteOptions>('GET', '/auth/site-options'),
  me: () => call<{ ok: boolean; user: AccountUser | null }>('GET', '/auth/me').then((r) => r.user),
  login: (login: string, password: string, captcha: string) =>
    call<{ ok: boolean; user: AccountUser }>('POST', '/auth/login', { login, password, captcha }).then((r) => r.user),
  register: (sms: boolean, fields: Record<string, string>) =>
    call<{ ok: boolean; user: AccountUser }>('POST', sms ? '/auth/register-sms' : '/auth/register', fields).then((r) => r.user),
  emailCode: (email: string) => call<{ ok: boolean; message: string }>('POST', '/auth/email-code', { email }),
  smsCode: (mobile: string) => call<{ ok: boolean; message: string }>('POST', '/auth/sms-code', { mobile }),
  logout: () => call<{ ok: boolean }>('POST', '/auth/logout'),
  catalog: () => call<ModelCatalog>('GET', '/auth/model-catalog'),
  syncPresets: () => call<{ ok: boolean }>('POST', '/client-presets/sync'),
  checkRelease: () => request<ReleaseCheck>('GET', '/app-release/check'),

  // The captcha image as an object URL (the caller revokes it).
  async captcha(): Promise<string> {
    const res = await fetchAPI('GET', '/auth/captcha', { cache: 'no-store' })
    return URL.createObjectURL(await res.blob())
  },

  // Starts the manual release download and hands each streamed event to
  // onEvent; resolves when the stream ends.
  async downloadRelease(onEvent: (e: ReleaseEvent) => void, signal?: AbortSignal): Promise<void> {
    const res = await fetchAPI('POST', '/app-release/download', { signal })
    if (!res.body || !(res.headers.get('content-type') ?? '').includes('text/event-stream')) throw await failure(res, '/app-release/download', 'POST')
    for await (const data of eventData(res)) onEvent(parseEvent(data))
  },
}

export function parseEvent(data: string): ReleaseEvent {
  try {
    return JSON.parse(data) as ReleaseEvent
  } catch {
    return { type: 'error', error: data }
  }
}

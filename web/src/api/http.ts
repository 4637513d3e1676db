// One place for every call of the local API. The page is served by the
// same server, which gave it the access token as an HttpOnly cookie when it
// was opened with ?token=, so a same-origin request carries it without the
// script ever seeing it.
import { ref } from 'vue'
import { describeFailure } from './errors'

// Set once the server refuses a call for want of the token: the page was
// opened without the link that carries it, and says so.
export const unauthorized = ref(false)

export class ApiError extends Error {
  readonly status: number
  readonly path: string
  readonly method: string
  constructor(status: number, message: string, path: string, method = 'GET') {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.path = path
    this.method = method
  }
  get notFound(): boolean {
    return this.status === 404
  }
}

// The text to show a user for any failure in one line: what failed, in
// the UI's words, then the server's own message as its detail.
export function errorText(err: unknown): string {
  const f = describeFailure(err)
  return f.detail ? `${f.title}：${f.detail}` : f.title
}

async function failure(res: Response, path: string, method: string): Promise<ApiError> {
  let message = ''
  try {
    const text = await res.text()
    try {
      const body = JSON.parse(text)
      if (body && typeof body.error === 'string') message = body.error
    } catch {
      message = text.trim().slice(0, 300)
    }
  } catch {
    // the body is lost; the status says enough
  }
  if (!message) message = `请求失败（${res.status}）`
  if (res.status === 401 && message === 'unauthorized') unauthorized.value = true
  return new ApiError(res.status, message, path, method)
}

export interface RequestOptions {
  signal?: AbortSignal
  // The request outlives the page (a save sent while the page unloads).
  keepalive?: boolean
  query?: Record<string, string | number | undefined>
}

export function apiURL(path: string, query?: RequestOptions['query']): string {
  let url = '/api' + path
  if (query) {
    const q = new URLSearchParams()
    for (const [k, v] of Object.entries(query)) {
      if (v !== undefined && v !== '') q.set(k, String(v))
    }
    const s = q.toString()
    if (s) url += '?' + s
  }
  return url
}

async function send<T>(method: string, path: string, body: BodyInit | undefined, headers: HeadersInit, opts?: RequestOptions): Promise<T> {
  let res: Response
  try {
    res = await fetch(apiURL(path, opts?.query), {
      method,
      headers,
      body,
      credentials: 'same-origin',
      signal: opts?.signal,
      keepalive: opts?.keepalive,
    })
  } catch (err) {
    if ((err as Error)?.name === 'AbortError') throw err
    throw new ApiError(0, '无法连接到本地服务', path, method)
  }
  if (!res.ok) throw await failure(res, path, method)
  const text = await res.text()
  return (text ? JSON.parse(text) : null) as T
}

export function request<T>(method: string, path: string, body?: unknown, opts?: RequestOptions): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' }
  let payload: string | undefined
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    payload = JSON.stringify(body)
  }
  return send<T>(method, path, payload, headers, opts)
}

export function upload<T>(path: string, form: FormData, opts?: RequestOptions): Promise<T> {
  return send<T>('POST', path, form, { Accept: 'application/json' }, opts)
}

// A body that is a JSON document already (a pasted configuration), sent
// as it stands so that the server sees the user's own text. Failures read
// as those of every other call, a refused token included.
export function requestText<T>(method: string, path: string, text: string): Promise<T> {
  return send<T>(method, path, text, { Accept: 'application/json', 'Content-Type': 'application/json' })
}

export const api = {
  get: <T>(path: string, opts?: RequestOptions) => request<T>('GET', path, undefined, opts),
  post: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('POST', path, body ?? {}, opts),
  put: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('PUT', path, body ?? {}, opts),
  patch: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('PATCH', path, body ?? {}, opts),
  del: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('DELETE', path, body, opts),
}

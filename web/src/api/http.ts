// One place for every call of the local API. The page is served by the
// same server, which gave it the access token as an HttpOnly cookie when it
// was opened with ?token=, so a same-origin request carries it without the
// script ever seeing it.
import { ref } from 'vue'
import { describeFailure } from './errors'
import { noteReached, noteUnreachable } from './reach'

// Set once the server refuses a call for want of the token: the page was
// opened without the link that carries it, and says so.
export const unauthorized = ref(false)

export class ApiError extends Error {
  readonly status: number
  readonly path: string
  readonly method: string
  // A save refused for naming an older version: the record as stored now.
  readonly current?: unknown
  constructor(status: number, message: string, path: string, method = 'GET', current?: unknown) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.path = path
    this.method = method
    this.current = current
  }
  get notFound(): boolean {
    return this.status === 404
  }
}

// The text to show a user for any failure in one line: what failed, in
// the UI's words, then why.
export function errorText(err: unknown, action = ''): string {
  const f = describeFailure(err, action)
  return f.detail ? `${f.title}：${f.detail}` : f.title
}

// An upstream's error page as the text it shows ("Bad Gateway"): markup,
// scripts and styles go, entities are read, white space folds.
export function pageText(text: string): string {
  if (!/^\s*</.test(text) && !/<\/?(html|body|head|title|h\d|div|p|center|pre)\b/i.test(text)) return text
  const entities: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ', '#39': "'" }
  return text
    .replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, ' ')
    .replace(/<!--[\s\S]*?-->/g, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(amp|lt|gt|quot|apos|nbsp|#39);/g, (_, e: string) => entities[e])
    .replace(/\s+/g, ' ')
    .trim()
}

// The message of a failed answer: the "error" of a JSON body (or its
// "message", as the gateway's upstreams word it), else the body's text,
// never markup. Empty when the body says nothing.
export async function failureMessage(res: Response): Promise<string> {
  let text = ''
  try {
    text = await res.text()
  } catch {
    return ''
  }
  let message = ''
  try {
    const body = JSON.parse(text)
    if (body && typeof body === 'object') {
      for (const key of ['error', 'message', 'msg', 'detail']) {
        if (typeof body[key] === 'string' && body[key].trim()) {
          message = body[key]
          break
        }
      }
    }
  } catch {
    message = text
  }
  return pageText(message.trim()).slice(0, 300)
}

export async function failure(res: Response, path: string, method = 'GET'): Promise<ApiError> {
  const copy = res.status === 409 ? res.clone() : null
  const message = (await failureMessage(res)) || `请求失败（${res.status}）`
  if (res.status === 401 && message === 'unauthorized') unauthorized.value = true
  let current: unknown
  if (copy) {
    try {
      current = (JSON.parse(await copy.text()) as { current?: unknown })?.current
    } catch {
      current = undefined
    }
  }
  return new ApiError(res.status, message, path, method, current)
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

// One call of the local API, answered ok: the response, for the caller to
// read. A call that cannot reach the server fails with status 0 and has
// the server checked; any other failure carries the server's status and
// text.
export async function fetchAPI(method: string, path: string, init: RequestInit = {}, query?: RequestOptions['query']): Promise<Response> {
  let res: Response
  try {
    res = await fetch(apiURL(path, query), { ...init, method, credentials: 'same-origin' })
  } catch (err) {
    if ((err as Error)?.name === 'AbortError') throw err
    noteUnreachable()
    throw new ApiError(0, '无法连接到本地服务', path, method)
  }
  noteReached()
  if (!res.ok) throw await failure(res, path, method)
  return res
}

async function send<T>(method: string, path: string, body: BodyInit | undefined, headers: HeadersInit, opts?: RequestOptions): Promise<T> {
  const res = await fetchAPI(method, path, { headers, body, signal: opts?.signal, keepalive: opts?.keepalive }, opts?.query)
  const text = await res.text()
  return (text ? JSON.parse(text) : null) as T
}

// The data of each event of a server-sent event stream, as it comes.
export async function* eventData(res: Response): AsyncGenerator<string> {
  if (!res.body) return
  const reader = res.body.getReader()
  const decoder = new TextDecoder()
  let buf = ''
  for (;;) {
    const { value, done } = await reader.read()
    if (done) return
    buf += decoder.decode(value, { stream: true })
    let cut: number
    while ((cut = buf.indexOf('\n\n')) >= 0) {
      const frame = buf.slice(0, cut)
      buf = buf.slice(cut + 2)
      const data = frame
        .split('\n')
        .filter((l) => l.startsWith('data:'))
        .map((l) => l.slice(5).trimStart())
        .join('\n')
      if (data) yield data
    }
  }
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

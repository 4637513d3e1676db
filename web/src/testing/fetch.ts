// A stand-in for fetch in unit tests: answers by "METHOD /path" (query
// left out) and records every call with its decoded body.
import { vi } from 'vitest'

export interface Call {
  method: string
  path: string
  query: URLSearchParams
  body: unknown
}

export type Reply = { status?: number; body?: unknown } | ((call: Call) => { status?: number; body?: unknown } | Promise<{ status?: number; body?: unknown }>)

export function fakeFetch(routes: Record<string, Reply>) {
  const calls: Call[] = []
  const fn = vi.fn(async (input: string, init?: RequestInit) => {
    const url = new URL(input, 'http://127.0.0.1:3000')
    const method = (init?.method ?? 'GET').toUpperCase()
    let body: unknown
    if (typeof init?.body === 'string') body = JSON.parse(init.body)
    else body = init?.body
    const call: Call = { method, path: url.pathname, query: url.searchParams, body }
    calls.push(call)
    const route = routes[`${method} ${url.pathname}`]
    const reply = typeof route === 'function' ? await route(call) : route ?? { status: 404, body: { error: 'Not Found', path: url.pathname } }
    const status = reply.status ?? 200
    return new Response(reply.body === undefined ? '' : JSON.stringify(reply.body), { status, headers: { 'Content-Type': 'application/json' } })
  })
  vi.stubGlobal('fetch', fn)
  return { calls, fn }
}

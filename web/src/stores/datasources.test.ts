import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { Datasource } from '@/api/workspace'
import { fakeFetch } from '@/testing/fetch'
import { useDatasourcesStore } from './datasources'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

const source = (over: Partial<Datasource> = {}): Datasource => ({
  id: 'd1', code: 'weather', name: 'Weather', name_zh: '天气', description: '', category_id: '', category_name: '', mcp_url: 'http://127.0.0.1:1/mcp',
  mcp_server_id: 'm1', headers: {}, connected: false, tools: [], featured: false, sort_order: 0, enabled: true, ...over,
})

describe('datasources store', () => {
  it('shows the chosen category, featured first, then in catalogue order', () => {
    const store = useDatasourcesStore()
    store.list = [source({ id: 'a', sort_order: 2 }), source({ id: 'b', sort_order: 1 }), source({ id: 'c', featured: true, sort_order: 9 }), source({ id: 'x', category_id: 'other' })]
    store.category = ''
    expect(store.shown.map((d) => d.id)).toEqual(['c', 'x', 'b', 'a'])
    store.category = 'other'
    expect(store.shown.map((d) => d.id)).toEqual(['x'])
  })

  it('follows a connection until the source is connected with its tools', async () => {
    let reads = 0
    fakeFetch({
      'GET /api/datasources': () => {
        reads++
        return { body: [reads < 3 ? source() : source({ connected: true, tools: [{ name: 'forecast', description: '', enabled: true }] })] }
      },
      'GET /api/datasource-categories': { body: [] },
    })
    const store = useDatasourcesStore()
    store.reset()
    await store.load()
    store.follow('d1')
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(3)
    expect(store.list[0].connected).toBe(true)
  })

  it('gives up after its bound, and stops when asked', async () => {
    let reads = 0
    fakeFetch({
      'GET /api/datasources': () => (reads++, { body: [source()] }),
      'GET /api/datasource-categories': { body: [] },
    })
    const store = useDatasourcesStore()
    store.reset()
    await store.load()
    store.follow('d1', 3)
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(1 + 3)
    store.follow('d1')
    store.stop()
    await vi.advanceTimersByTimeAsync(5000)
    expect(reads).toBe(4)
  })
})

import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { ToolView } from '@/api/types'
import { fakeFetch } from '@/testing/fetch'
import { useToolsStore } from './tools'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

const tool = (name: string): ToolView => ({ name, description: '', permission: 'auto', default_permission: 'auto', enabled: true, source: 'builtin', group: '', type: '', parameters: null })

describe('tools read ahead', () => {
  it('fills an empty list, and reads nothing when the list is there', async () => {
    const { calls } = fakeFetch({ 'GET /api/tools': { body: [tool('Read'), tool('Glob')] } })
    const store = useToolsStore()
    await store.prefetch()
    expect(store.list.map((t) => t.name)).toEqual(['Read', 'Glob'])
    await store.prefetch()
    expect(calls).toHaveLength(1)
  })

  it.each([
    ['a server error', { status: 500, body: { error: 'boom' } }],
    ['an answer that is not a list', { body: null }],
  ])('stays silent on %s', async (_name, reply) => {
    fakeFetch({ 'GET /api/tools': reply })
    const store = useToolsStore()
    await store.prefetch()
    expect(store.list).toEqual([])
    expect(store.error).toBe('')
    expect(store.loading).toBe(false)
  })

  it('lets the page read join the read ahead that runs, and read anew once it ended', async () => {
    let release: (() => void) | null = null
    let reads = 0
    const { calls } = fakeFetch({
      'GET /api/tools': async () => {
        reads++
        if (reads === 1) await new Promise<void>((r) => (release = r))
        return { body: [tool(`read ${reads}`)] }
      },
    })
    const store = useToolsStore()
    const ahead = store.prefetch()
    const opened = store.refresh()
    await vi.waitFor(() => expect(release).not.toBeNull())
    release!()
    await Promise.all([ahead, opened])
    expect(calls).toHaveLength(1)
    expect(store.list.map((t) => t.name)).toEqual(['read 1'])
    await store.refresh()
    expect(store.list.map((t) => t.name)).toEqual(['read 2'])
  })

  it('tells the page of a failed read that it joined', async () => {
    let fail: (() => void) | null = null
    fakeFetch({ 'GET /api/tools': () => new Promise((r) => (fail = () => r({ status: 500, body: { error: 'boom' } }))) })
    const store = useToolsStore()
    const ahead = store.prefetch()
    const opened = store.refresh()
    await vi.waitFor(() => expect(fail).not.toBeNull())
    fail!()
    await ahead
    await expect(opened).rejects.toThrow()
    expect(store.error).not.toBe('')
    expect(store.list).toEqual([])
  })
})

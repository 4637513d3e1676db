import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { ArchiveEntry } from '@/api/workspace'
import { fakeFetch } from '@/testing/fetch'
import { fileSize } from '@/components/workspace/files/entries'
import { useArchiveStore } from './archive'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

const t = '2025-01-01T00:00:00Z'
const entry = (rel_path: string, is_dir = true): ArchiveEntry => ({
  id: 'e-' + rel_path, rel_path, parent_path: rel_path.split('/').slice(0, -1).join('/'), name: rel_path.split('/').pop()!, is_dir, size: 0, mod_time: t, summary: '', has_dir_child: false, tags: [], color: '', accessed_at: t, created_at: t, updated_at: t,
})
const workspace = { root_path: '/data/lib', last_scanned_at: t, last_scan_error: '', entry_count: 2, total_size: 10, scanning: false, updated_at: t }

describe('archive store', () => {
  it.each([
    [0, '0 B'],
    [1536, '1.5 KB'],
    [3 * 1024 * 1024, '3.0 MB'],
  ])('writes %i bytes as %s', (n, want) => {
    expect(fileSize(n)).toBe(want)
  })

  it('ends the search on an empty query and shows a failed one as finding nothing', async () => {
    const { calls } = fakeFetch({ 'GET /api/archives/search': { status: 500, body: { error: 'index busy' } } })
    const store = useArchiveStore()
    store.reset(() => {})
    store.hits = []
    await store.search()
    expect(store.hits).toBeNull()
    expect(calls.length).toBe(0)
    store.query = { q: ' 合同 ', scope: 'content', tag: null }
    const err = await store.search().catch((e) => e)
    expect(err.message).toBe('index busy')
    expect(store.hits).toEqual([])
    expect(calls[0].query.get('q')).toBe('合同')
    expect(calls[0].query.get('scope')).toBe('content')
  })

  it('reads again the folder, every open branch and the search on refresh', async () => {
    const { calls } = fakeFetch({
      'GET /api/archives/workspace': { body: workspace },
      'GET /api/archives/entries': (c) => ({ body: c.query.get('dir') === 'docs' ? [entry('docs/a')] : [entry('docs')] }),
      'GET /api/archives/tags': { body: [] },
      'GET /api/archives/search': { body: [] },
    })
    const warnings: string[] = []
    const store = useArchiveStore()
    store.reset((w) => warnings.push(w))
    store.toggle('docs')
    store.query.q = 'a'
    store.hits = []
    await store.refresh()
    const listed = calls.filter((c) => c.path === '/api/archives/entries').map((c) => `${c.query.get('dir') ?? ''}:${c.query.get('dirs_only') ?? ''}`)
    expect(listed).toEqual(expect.arrayContaining([':', ':true', 'docs:true']))
    expect(store.folders.docs?.map((e) => e.rel_path)).toEqual(['docs/a'])
    expect(calls.some((c) => c.path === '/api/archives/search')).toBe(true)
    expect(warnings).toEqual([])
  })
})

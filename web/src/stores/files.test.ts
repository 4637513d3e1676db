import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { ArchiveEntry, KnowledgeNode } from '@/api/workspace'
import { fakeFetch } from '@/testing/fetch'
import { fileSize } from '@/components/workspace/files/entries'
import { useArchivesStore } from './archives'
import { folderPath, folderTree, useKnowledgeStore } from './knowledge'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

const t = '2025-01-01T00:00:00Z'
const folder = (id: string, parent_id: string, name = id): KnowledgeNode => ({
  id, parent_id, kind: 'folder', name, mime_type: '', size: 0, color: '', summary: '', tags: [], created_at: t, updated_at: t,
})
const entry = (rel_path: string, is_dir = true): ArchiveEntry => ({
  id: 'e-' + rel_path, rel_path, parent_path: rel_path.split('/').slice(0, -1).join('/'), name: rel_path.split('/').pop()!, is_dir, size: 0, mod_time: t, summary: '', has_dir_child: false, tags: [], color: '', accessed_at: t, created_at: t, updated_at: t,
})
const workspace = { root_path: '/data/lib', last_scanned_at: t, last_scan_error: '', entry_count: 2, total_size: 10, scanning: false, updated_at: t }

describe('knowledge folders', () => {
  const all = [folder('a', ''), folder('b', 'a'), folder('c', 'b'), folder('d', ''), folder('x', 'y'), folder('y', 'x')]

  it('lists the folders depth first with their depth, leaving out loops and orphans', () => {
    expect(folderTree(all).map((r) => `${r.folder.id}${r.depth}`)).toEqual(['a0', 'b1', 'c2', 'd0'])
  })

  it('shows a deep folder no deeper than the bound', () => {
    const chain = Array.from({ length: 5 }, (_, i) => folder('f' + i, i ? 'f' + (i - 1) : ''))
    expect(folderTree(chain, 2).map((r) => r.depth)).toEqual([0, 1, 2, 2, 2])
  })

  it.each([
    ['the top', '', 12, []],
    ['a nested folder', 'c', 12, ['a', 'b', 'c']],
    ['a folder in a loop, bounded', 'x', 3, ['x', 'y', 'x']],
  ])('gives the path to %s', (_, id, bound, want) => {
    expect(folderPath(all, id, bound).map((f) => f.id)).toEqual(want)
  })

  it('refuses files of a type the knowledge base does not take', () => {
    const store = useKnowledgeStore()
    store.accept = ['.md', '.pdf']
    const files = ['a.MD', 'b.exe', 'c.pdf'].map((n) => new File(['x'], n))
    expect(store.refused(files).map((f) => f.name)).toEqual(['b.exe'])
  })
})

describe('archives store', () => {
  it.each([
    [0, '0 B'],
    [1536, '1.5 KB'],
    [3 * 1024 * 1024, '3.0 MB'],
  ])('writes %i bytes as %s', (n, want) => {
    expect(fileSize(n)).toBe(want)
  })

  it('ends the search on an empty query and shows a failed one as finding nothing', async () => {
    const { calls } = fakeFetch({ 'GET /api/archives/search': { status: 500, body: { error: 'index busy' } } })
    const store = useArchivesStore()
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
    const store = useArchivesStore()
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

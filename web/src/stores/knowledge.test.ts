import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { KnowledgeNode } from '@/api/workspace'
import { folderPath, folderTree, useKnowledgeStore } from './knowledge'

beforeEach(() => setActivePinia(createPinia()))

const t = '2025-01-01T00:00:00Z'
const folder = (id: string, parent_id: string, name = id): KnowledgeNode => ({
  id, parent_id, kind: 'folder', name, mime_type: '', size: 0, color: '', summary: '', tags: [], created_at: t, updated_at: t,
})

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

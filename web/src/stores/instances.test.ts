import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { SessionCategory, SnapshotInstance } from '@/api/types'
import { fakeFetch } from '@/testing/fetch'
import { buildTree, descendants, useInstancesStore } from './instances'

const t = '2025-01-01T00:00:00Z'
const cat = (id: string, parent = '', title = id): SessionCategory => ({ id, parent_id: parent, title, color: '', created_at: t, updated_at: t })
const inst = (id: string, category = '', status: SnapshotInstance['status'] = 'completed'): SnapshotInstance => ({
  id, status, workspace: '', model_id: '', model: '', title: id, role: 'main', color: '', category_id: category, created_at: t, updated_at: t,
})

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

describe('category tree', () => {
  it('nests categories and files instances, with orphans and loops at the top', () => {
    const cats = [cat('b', 'a', '乙'), cat('a', '', '甲'), cat('lost', 'gone'), cat('x', 'y'), cat('y', 'x')]
    const { roots, loose } = buildTree(cats, [inst('i1'), inst('i2', 'b'), inst('i3', 'nope')])
    expect(loose.map((i) => i.id)).toEqual(['i1', 'i3'])
    const a = roots.find((n) => n.category.id === 'a')!
    expect(a.children.map((n) => n.category.id)).toEqual(['b'])
    expect(a.children[0].instances.map((i) => i.id)).toEqual(['i2'])
    expect(roots.map((n) => n.category.id).sort()).toEqual(['a', 'lost', 'x', 'y'])
  })

  it('lists a category with everything below it', () => {
    expect([...descendants([cat('a'), cat('b', 'a'), cat('c', 'b'), cat('d')], 'a')].sort()).toEqual(['a', 'b', 'c'])
  })
})

describe('instances store', () => {
  it('follows statuses live and reads the list again after a user message', async () => {
    vi.useFakeTimers()
    try {
      const { calls } = fakeFetch({ 'GET /api/instances': { body: [inst('i1')] }, 'GET /api/session-categories': { body: [] } })
      const store = useInstancesStore()
      await store.refresh()
      expect(calls[0].query.get('limit')).toBe('200')
      store.onEvent({ type: 'instance.status', instance_id: 'i1', time: t, status: 'running' })
      expect(store.list[0].status).toBe('running')
      store.onEvent({ type: 'error', instance_id: 'i1', time: t, status: 'failed', error: 'x' })
      expect(store.list[0].status).toBe('failed')
      store.onEvent({ type: 'message', instance_id: 'i9', time: t, message: { id: 'm', role: 'user', content: 'hi', time: t } })
      await vi.advanceTimersByTimeAsync(400)
      expect(calls.filter((c) => c.path === '/api/instances')).toHaveLength(2)
    } finally {
      vi.useRealTimers()
    }
  })

  it('moves the instances and children of a deleted category to its parent', async () => {
    fakeFetch({
      'GET /api/instances': { body: [inst('i1', 'b'), inst('i2', 'b'), inst('i3', 'a')] },
      'GET /api/session-categories': { body: [cat('a'), cat('b', 'a'), cat('c', 'b')] },
      'DELETE /api/session-categories/b': { body: { ok: true, parent_id: 'a', session_ids: ['i1', 'i2'] } },
    })
    const store = useInstancesStore()
    await store.refresh()
    await store.removeCategory('b')
    expect(store.categories.map((c) => [c.id, c.parent_id])).toEqual([['a', ''], ['c', 'a']])
    expect(store.list.map((i) => i.category_id)).toEqual(['a', 'a', 'a'])
  })

  it('keeps the list unchanged when the server refuses', async () => {
    fakeFetch({
      'GET /api/instances': { body: [inst('i1')] },
      'GET /api/session-categories': { body: [] },
      'PUT /api/instances/i1/category': { status: 400, body: { error: 'session i1 not found' } },
    })
    const store = useInstancesStore()
    await store.refresh()
    await expect(store.setCategory('i1', 'a')).rejects.toThrow('session i1 not found')
    expect(store.list[0].category_id).toBe('')
  })
})

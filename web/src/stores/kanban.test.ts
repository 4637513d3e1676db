import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { kanban, type KanbanBoard, type KanbanColumn } from '@/api/workspace'
import { fakeFetch } from '@/testing/fetch'
import { boardSnapshot, dropIndex, kUndoDepth, pushBounded, zoomAt } from '@/lib/kanban'
import { useKanbanStore } from './kanban'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

const t = '2025-01-01T00:00:00Z'
const column = (id: string, title: string): KanbanColumn => ({
  id, board_id: 'b1', title, color: 'sky', x: 0, y: 0, width: 300, height: 0, sort_index: 0, show_numbers: false, items: [], created_at: t, updated_at: t,
})
const board = (columns: KanbanColumn[]): KanbanBoard => ({
  id: 'b1', category_id: '', title: 'Board', color: '', viewport_x: 0, viewport_y: 0, viewport_zoom: 1, arrange_mode: 'natural', columns, created_at: t, updated_at: t,
})

describe('kanban helpers', () => {
  it('keeps at most the undo depth, dropping the oldest', () => {
    let stack: number[] = []
    for (let i = 0; i < kUndoDepth + 5; i++) stack = pushBounded(stack, i)
    expect(stack.length).toBe(kUndoDepth)
    expect(stack[0]).toBe(5)
    expect(stack.at(-1)).toBe(kUndoDepth + 4)
  })

  it('copies the board so later edits leave the snapshot as it was', () => {
    const b = board([column('c1', 'A')])
    const snap = boardSnapshot(b)
    b.columns[0].title = 'changed'
    expect(snap.columns[0].title).toBe('A')
    expect(Object.keys(snap)).toEqual(['arrange_mode', 'columns'])
  })

  it('zooms about the pointer', () => {
    const v = zoomAt({ x: 10, y: 20, zoom: 1 }, 110, 220, true)
    expect(v.zoom).toBe(1.1)
    // The canvas point under the pointer stays under it.
    expect((110 - v.x) / v.zoom).toBeCloseTo((110 - 10) / 1)
    expect((220 - v.y) / v.zoom).toBeCloseTo((220 - 20) / 1)
    expect(zoomAt({ x: 0, y: 0, zoom: 0.35 }, 0, 0, false).zoom).toBe(0.35)
  })

  const rows = [0, 30, 60].map((top) => ({ top, height: 30 }))
  it.each([
    ['above the first row', 5, -1, 0],
    ['below the second row', 50, -1, 2],
    ['below every row', 200, -1, 3],
    ['below its own row, from the same card', 50, 0, 1],
    ['above its own row, from the same card', 5, 2, 0],
  ])('places a dropped item %s', (_, y, own, want) => {
    expect(dropIndex(rows, y, 3, own)).toBe(want)
  })
})

describe('kanban store', () => {
  it('undoes a change through the restore route with the board as it was', async () => {
    let current = board([column('c1', 'A')])
    const { calls } = fakeFetch({
      'GET /api/kanban/boards/b1': () => ({ body: current }),
      'POST /api/kanban/boards/b1/columns': () => {
        current = board([column('c1', 'A'), column('c2', 'B')])
        return { body: current.columns[1] }
      },
      'PUT /api/kanban/boards/b1/restore': (c) => ({ body: { ...current, ...(c.body as object) } }),
    })
    const store = useKanbanStore()
    store.reset('b1')
    await store.loadBoard()
    await store.change(() => kanban.createColumn('b1', { title: 'B', color: 'sky', x: 0, y: 0, width: 300, height: 0, show_numbers: false }))
    expect(store.board?.columns.map((c) => c.title)).toEqual(['A', 'B'])
    expect(store.undoStack.length).toBe(1)
    expect(await store.undo()).toBe(true)
    const restore = calls.find((c) => c.method === 'PUT')!
    expect((restore.body as { columns: KanbanColumn[] }).columns.map((c) => c.title)).toEqual(['A'])
    expect(store.board?.columns.map((c) => c.title)).toEqual(['A'])
    expect(store.undoStack.length).toBe(0)
    expect(await store.undo()).toBe(false)
  })

  it('keeps no undo step for a change that failed, and reads the board again', async () => {
    const { calls } = fakeFetch({
      'GET /api/kanban/boards/b1': { body: board([column('c1', 'A')]) },
      'DELETE /api/kanban/columns/c1': { status: 400, body: { error: 'column not found' } },
    })
    const store = useKanbanStore()
    store.reset('b1')
    await store.loadBoard()
    const err = await store.change(() => kanban.removeColumn('c1')).catch((e) => e)
    expect(err.message).toBe('column not found')
    expect(store.undoStack.length).toBe(0)
    expect(calls.filter((c) => c.method === 'GET').length).toBe(2)
  })

  it('starts another board with an empty history', async () => {
    fakeFetch({
      'GET /api/kanban/boards/b1': { body: board([]) },
      'GET /api/kanban/boards/b2': { body: { ...board([]), id: 'b2' } },
    })
    const store = useKanbanStore()
    store.reset('b1')
    store.undoStack = [boardSnapshot(board([]))]
    await store.open('b2')
    expect(store.undoStack).toEqual([])
    expect(store.board?.id).toBe('b2')
  })

  it('follows live changes by what is shown', async () => {
    const { calls } = fakeFetch({
      'GET /api/kanban/boards': { body: [] },
      'GET /api/kanban/categories': { body: [] },
      'GET /api/kanban/boards/b1': { body: board([]) },
    })
    const store = useKanbanStore()
    store.reset('b1')
    const paths = async (fn: () => void) => {
      calls.length = 0
      fn()
      await vi.waitFor(() => expect(calls.length).toBeGreaterThan(0))
      return calls.map((c) => c.path)
    }
    expect(await paths(() => store.onChange({ type: 'catalog' }))).toContain('/api/kanban/boards')
    expect(await paths(() => store.onChange({ type: 'updated', board_id: 'b1' }))).toEqual(['/api/kanban/boards/b1'])
    calls.length = 0
    store.dragging = true
    store.onChange({ type: 'updated', board_id: 'b1' })
    store.onChange({ type: 'updated', board_id: 'other' })
    expect(calls.length).toBe(0)
    expect(await paths(() => store.reread())).toEqual(['/api/kanban/boards/b1'])
  })
})

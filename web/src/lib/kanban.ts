import type { ColumnBody, KanbanColumn, KanbanItem } from '@/api/workspace'

// Card colours of kanban cards and items, with the swatch shown for each.
export const kCardColors: Record<string, string> = {
  white: '#ffffff', sky: '#dcecfb', mint: '#dcf3ea', peach: '#fde3d6', lemon: '#fbf6c8', lilac: '#ece4fb', rose: '#fbdde6', sand: '#f3e7cf',
  fog: '#e6e9ee', coral: '#fcd9d2', teal: '#d3efed', indigo: '#e0e3fa', amber: '#fcebc8', blush: '#fbe3e5', ocean: '#d5e9f5', sage: '#e3ecdc',
}

// The names the colour menus show.
export const kCardColorNames: Record<string, string> = {
  white: '白色', sky: '天蓝', mint: '薄荷', peach: '蜜桃', lemon: '柠檬', lilac: '丁香', rose: '玫瑰', sand: '沙色',
  fog: '雾灰', coral: '珊瑚', teal: '青绿', indigo: '靛蓝', amber: '琥珀', blush: '浅粉', ocean: '海蓝', sage: '灰绿',
}

export const kZoomMin = 0.35
export const kZoomMax = 2.8

export function clampZoom(z: number): number {
  return Math.min(kZoomMax, Math.max(kZoomMin, Math.round(z * 100) / 100))
}

export interface CategoryLike {
  id: string
  parent_id: string
  title: string
}

// The categories in tree order, each with its depth: children follow their
// parent, siblings by title. A category whose parent is gone stands at the
// top, and a loop in the stored parents cannot hide or repeat one.
export function categoryTree<T extends CategoryLike>(cats: T[]): { cat: T; depth: number }[] {
  const ids = new Set(cats.map((c) => c.id))
  const kids = new Map<string, T[]>()
  for (const c of cats) {
    const p = c.parent_id && ids.has(c.parent_id) && c.parent_id !== c.id ? c.parent_id : ''
    ;(kids.get(p) ?? kids.set(p, []).get(p)!).push(c)
  }
  for (const list of kids.values()) list.sort((a, b) => a.title.localeCompare(b.title, 'zh'))
  const out: { cat: T; depth: number }[] = []
  const seen = new Set<string>()
  const walk = (p: string, depth: number) => {
    for (const c of kids.get(p) ?? []) {
      if (seen.has(c.id)) continue
      seen.add(c.id)
      out.push({ cat: c, depth })
      walk(c.id, depth + 1)
    }
  }
  walk('', 0)
  for (const c of cats) if (!seen.has(c.id)) out.push({ cat: c, depth: 0 })
  return out
}

// The id of a category and of every category below it.
export function categoryAndBelow(cats: CategoryLike[], id: string): Set<string> {
  const out = new Set<string>([id])
  let grew = true
  while (grew) {
    grew = false
    for (const c of cats) {
      if (!out.has(c.id) && out.has(c.parent_id)) {
        out.add(c.id)
        grew = true
      }
    }
  }
  return out
}

// The content of a board as undo keeps it and the restore route takes it:
// a deep copy, so later edits of the shown board leave it as it was.
export interface BoardSnapshot {
  arrange_mode: string
  columns: KanbanColumn[]
}

export function boardSnapshot(b: { arrange_mode: string; columns: KanbanColumn[] }): BoardSnapshot {
  return JSON.parse(JSON.stringify({ arrange_mode: b.arrange_mode, columns: b.columns }))
}

// How many changes undo can take back.
export const kUndoDepth = 30

// The stack with one more entry on top, the oldest dropped beyond the limit.
export function pushBounded<T>(stack: T[], entry: T, limit = kUndoDepth): T[] {
  const out = [...stack, entry]
  return out.length > limit ? out.slice(out.length - limit) : out
}

export function columnBody(c: KanbanColumn, patch: Partial<ColumnBody> = {}): ColumnBody {
  return { title: c.title, color: c.color, x: c.x, y: c.y, width: c.width, height: c.height, show_numbers: c.show_numbers, ...patch }
}

export function itemBody(i: KanbanItem, patch: Partial<KanbanItem> = {}) {
  return { title: i.title, done: i.done, color: i.color || 'white', show_numbers: i.show_numbers, ...patch }
}

export interface Viewport {
  x: number
  y: number
  zoom: number
}

// One wheel step of zoom about the point (px, py) of the canvas: the point
// under the pointer stays where it is.
export function zoomAt(v: Viewport, px: number, py: number, zoomIn: boolean): Viewport {
  const z0 = v.zoom || 1
  const z1 = clampZoom(z0 * (zoomIn ? 1.1 : 1 / 1.1))
  return { x: px - ((px - v.x) * z1) / z0, y: py - ((py - v.y) * z1) / z0, zoom: z1 }
}

// Where an item dropped at height y lands among a card's rows (given by
// their top and height), counted without the item itself when it comes
// from the same card (at index own, or -1).
export function dropIndex(rows: { top: number; height: number }[], y: number, count: number, own: number): number {
  let idx = 0
  for (const r of rows) if (y > r.top + r.height / 2) idx++
  idx = Math.min(idx, count)
  return own >= 0 && own < idx ? idx - 1 : idx
}

// The notebook tree as the side bar shows it.
import type { Notebook } from '@/api/workspace'

export interface NotebookTreeNode {
  notebook: Notebook
  depth: number
}

// The path of a page: the pages outside every notebook live at
// /notebook/pages; notebook ids are hexadecimal, so the word never names a
// notebook.
export function pagePath(nb: string, id: string) {
  return nb ? `/notebook/${nb}/pages/${id}` : `/notebook/pages/${id}`
}

// Depth-first, pinned first, then by title; a notebook whose parent is
// missing stands at the top level.
export function notebookTree(all: Notebook[]): NotebookTreeNode[] {
  const ids = new Set(all.map((n) => n.id))
  const kids = new Map<string, Notebook[]>()
  for (const n of all) {
    const p = n.parent_id && ids.has(n.parent_id) && n.parent_id !== n.id ? n.parent_id : ''
    if (!kids.has(p)) kids.set(p, [])
    kids.get(p)!.push(n)
  }
  const order = (a: Notebook, b: Notebook) => Number(b.pinned) - Number(a.pinned) || a.title.localeCompare(b.title, 'zh-CN')
  const out: NotebookTreeNode[] = []
  const seen = new Set<string>()
  const walk = (parent: string, depth: number) => {
    for (const n of (kids.get(parent) ?? []).sort(order)) {
      if (seen.has(n.id)) continue
      seen.add(n.id)
      out.push({ notebook: n, depth })
      walk(n.id, depth + 1)
    }
  }
  walk('', 0)
  return out
}

// Cover colours of notebooks and pages, with the swatch shown for each.
export const kCoverColors: Record<string, string> = {
  none: 'transparent', white: '#ffffff', snow: '#f8fafc', ivory: '#fffbea', cloud: '#eef2f7', mist: '#e3eaf2', petal: '#fde7ef', frost: '#e6f4fb', lilac: '#ece4fb', linen: '#f7efe3',
  yellow: '#f7d774', peach: '#f6b89c', mint: '#9fdcc4', sky: '#9ccbf0', lavender: '#c3b3ea', rose: '#f2a7bd', cream: '#f3e6c4', fog: '#c9d1d9', coral: '#f49a87', lemon: '#f0ea7a',
  teal: '#5fc4bd', indigo: '#8c97e8', sand: '#e3cfa5', blush: '#f5c3c8', ocean: '#5aa8d6', amber: '#f2b84b',
}

// The strip beside a page in the page list: the white covers mean no
// colour, and would stand out as bright bars on a dark panel.
export function stripColor(color: string): string {
  if (!color || color === 'none' || color === 'white' || color === 'snow') return 'transparent'
  return kCoverColors[color] ?? 'transparent'
}

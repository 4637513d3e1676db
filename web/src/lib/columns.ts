// The columns of a virtual table (VirtualTable.vue): a title, a width (or
// the least width of the one column that takes the rest) and what a cell
// draws. Rows and cells get the roles of a table, so a screen reader reads
// a row's place among all rows, drawn or not.
import type { VNodeChild } from 'vue'

export interface Column<T> {
  key: string
  title: string
  width?: number
  // The column that takes the width left over, never narrower than this.
  minWidth?: number
  render?: (row: T, index: number) => VNodeChild
  // The cell's text on one line, cut with an ellipsis (a name, a path).
  oneLine?: boolean
  // What the head cell draws instead of the title (a box that selects all).
  head?: () => VNodeChild
}

// The grid track of each column, in order.
export function gridTracks<T>(columns: Column<T>[]): string {
  return columns.map((c) => (c.width ? `${c.width}px` : `minmax(${c.minWidth ?? 120}px, 1fr)`)).join(' ')
}

// The width under which the table scrolls sideways.
export function leastWidth<T>(columns: Column<T>[]): number {
  return columns.reduce((n, c) => n + (c.width ?? c.minWidth ?? 120), 0)
}

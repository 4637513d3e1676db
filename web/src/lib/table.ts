// Tables in a narrow window: the key column (a name or a title) keeps at
// least a readable width and shows its text on one line, cut with an
// ellipsis; when the window is narrower than the columns need, the table
// scrolls sideways instead of squeezing the key column letter by letter.
import type { DataTableColumn } from '@/components/ui'

// The least width of a key column.
export const kKeyWidth = 180
// The width given to a column that sets none of its own, other than the key.
const kOtherWidth = 120
// The width of a selection or expand column.
const kMarkWidth = 48

// A key column: one line, cut with an ellipsis, its whole text on hover.
export function keyColumn<T>(column: DataTableColumn<T>, min = kKeyWidth): DataTableColumn<T> {
  return { ...column, minWidth: min, ellipsis: { tooltip: true }, ellipsisComponent: 'performant-ellipsis' } as DataTableColumn<T>
}

// The width under which a table with these columns scrolls sideways: the
// widths the columns set, a key column's least width, and a plain width
// for any other column without one.
export function tableWidth<T>(columns: DataTableColumn<T>[]): number {
  let sum = 0
  for (const c of columns) {
    const col = c as { type?: string; width?: number | string; minWidth?: number | string }
    const w = typeof col.width === 'number' ? col.width : typeof col.minWidth === 'number' ? col.minWidth : col.type ? kMarkWidth : kOtherWidth
    sum += w
  }
  return sum
}

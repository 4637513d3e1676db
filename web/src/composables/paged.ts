// The source of a virtual list: the rows of one answer (a folder, a search,
// a notebook's pages, the history), held as they came. The list draws a
// window of them; the rows themselves stay plain objects, not reactive
// proxies, so ten thousand rows cost their JSON and nothing more. A change
// to a row is a new answer (the store reads the list again) or a new array
// given to `replace`, never an edit in place.
import { markRaw, shallowRef, type ShallowRef } from 'vue'

export interface PagedSource<T> {
  rows: ShallowRef<readonly T[]>
  replace: (list: readonly T[] | null | undefined) => void
}

// Rows of an answer as a virtual list takes them: plain, never proxied.
export function rawRows<T>(list: readonly T[] | null | undefined): readonly T[] {
  return markRaw(list ? [...list] : [])
}

export function usePagedSource<T>(): PagedSource<T> {
  const rows = shallowRef<readonly T[]>(rawRows<T>([]))
  const replace = (list: readonly T[] | null | undefined) => {
    rows.value = rawRows(list)
  }
  return { rows, replace }
}

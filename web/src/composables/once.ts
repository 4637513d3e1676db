// Sending once. An action that sends something runs once at a time: a
// second start while the first waits for its answer (a double click, Enter
// after a click, the form's submit beside a key handler) is not sent
// again. `busy` says meanwhile that it is on its way, for its button's
// spinner; an action per row takes a key, and `busyFor` tells the rows
// apart.
import { reactive } from 'vue'

export interface Once<A extends unknown[], T> {
  // Undefined when a start of the same key is still waiting.
  (...args: A): Promise<T | undefined>
  readonly busy: boolean
  busyFor(key: string): boolean
}

export function once<A extends unknown[], T>(work: (...args: A) => T | Promise<T>, keyOf?: (...args: A) => string): Once<A, T> {
  const pending = reactive(new Set<string>())
  const start = async (...args: A): Promise<T | undefined> => {
    const key = keyOf ? keyOf(...args) : ''
    if (pending.has(key)) return undefined
    pending.add(key)
    try {
      return await work(...args)
    } finally {
      pending.delete(key)
    }
  }
  Object.defineProperties(start, {
    busy: { get: () => pending.size > 0 },
    busyFor: { value: (key: string) => pending.has(key) },
  })
  return start as Once<A, T>
}

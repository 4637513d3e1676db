// The draft of a form: what get() gives is kept under the name as it
// changes, and put back with set() when the view opens again (after a
// reload, another page or, for a name that changes, another record).
// A form as it opened keeps no draft; clear() forgets it once the form is
// sent or saved. Secrets (passwords, keys, codes) stay out of what get()
// gives: they are never stored.
import { toValue, watch, type MaybeRefOrGetter } from 'vue'
import { readStored, writeStored } from '@/lib/drafts'

export interface Draft {
  // Forgets the stored draft; the form as it is now counts as untouched.
  clear(): void
}

export function useDraft<T>(name: MaybeRefOrGetter<string>, get: () => T, set: (v: T) => void): Draft {
  const blank = get()
  const asText = typeof blank === 'string'
  const encode = (v: T) => (asText ? (v as string) : JSON.stringify(v))
  let untouched = encode(blank)
  const decode = (s: string): T | null => {
    if (asText) return s as T
    try {
      const v = JSON.parse(s)
      // A stored draft fills the fields the form has; others are dropped.
      if (!v || typeof v !== 'object' || Array.isArray(v) || !blank || typeof blank !== 'object') return v as T
      return (Object.keys(blank).length ? { ...blank, ...pick(v, blank) } : v) as T
    } catch {
      return null
    }
  }
  watch(
    () => toValue(name),
    (n, old) => {
      const saved = readStored(n)
      const v = saved === null ? null : decode(saved)
      if (v === null && old === undefined) return
      set(v ?? blank)
    },
    { immediate: true },
  )
  watch(
    get,
    (v) => {
      const s = encode(v)
      writeStored(toValue(name), s === untouched ? null : s)
    },
    { deep: true },
  )
  return {
    clear() {
      untouched = encode(get())
      writeStored(toValue(name), null)
    },
  }
}

function pick(v: Record<string, unknown>, shape: object): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const k of Object.keys(shape)) if (k in v) out[k] = v[k]
  return out
}

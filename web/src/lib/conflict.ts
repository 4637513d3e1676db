// Saving a record that may have changed elsewhere (another window, an
// agent). A save names the version it edits; the server refuses one of an
// older version with 409 and the record as stored now. Fields changed on
// one side only are then merged and saved again over the stored version;
// where both sides changed a field, the user is asked once: keep mine (save
// again over the stored version) or take theirs (show the stored one). The
// shell's host component shows the question; every form saves through here.
import { reactive } from 'vue'
import { ApiError } from '@/api/http'

export const kChangedElsewhere = '这个页面已在别处修改'

export type Choice = 'mine' | 'theirs'

interface ConflictState {
  open: boolean
  resolve: ((c: Choice) => void) | null
}

export const conflictState = reactive<ConflictState>({ open: false, resolve: null })

// Asks which version stays. A question asked while one is open takes its
// place; the earlier one keeps the user's text.
export function askChangedElsewhere(): Promise<Choice> {
  conflictState.resolve?.('mine')
  return new Promise((resolve) => {
    Object.assign(conflictState, { open: true, resolve })
  })
}

export function answerChangedElsewhere(c: Choice) {
  const r = conflictState.resolve
  conflictState.open = false
  conflictState.resolve = null
  r?.(c)
}

// The record as stored now, when err is the refusal of a save of an older
// version; undefined for any other failure.
export function storedNow<R>(err: unknown): R | undefined {
  if (err instanceof ApiError && err.status === 409 && err.current !== undefined) return err.current as R
  return undefined
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

// Three versions of a form merged field by field: a field changed on one
// side only takes that side's value; one changed on both sides to different
// values is a clash and keeps mine.
export function mergeFields<F extends object>(base: F, mine: F, theirs: F): { merged: F; clashes: (keyof F)[] } {
  const merged = { ...theirs }
  const clashes: (keyof F)[] = []
  for (const key of Object.keys(mine) as (keyof F)[]) {
    const changedMine = !same(mine[key], base[key])
    if (!changedMine) continue
    if (!same(theirs[key], base[key]) && !same(theirs[key], mine[key])) clashes.push(key)
    merged[key] = mine[key]
  }
  return { merged, clashes }
}

export interface VersionedSave<F extends object, R> {
  // The form as it was read, and as the user has it now.
  base: F
  mine: F
  // The version the form was read at.
  version: unknown
  save: (form: F, version: unknown) => Promise<R>
  // The form fields and the version of a stored record.
  formOf: (r: R) => F
  versionOf: (r: R) => unknown
  // The record of a refused save's answer, where save gives it another
  // shape than the server's.
  fromStored?: (stored: unknown) => R
  // Asks on a clash; askChangedElsewhere by default.
  ask?: () => Promise<Choice>
}

export interface Saved<R> {
  record: R
  // 'theirs' when the user took the stored version, which was not saved
  // over; the form is to show record.
  kept: Choice
  // Whether a version stored meanwhile was met: record may then hold
  // fields of theirs that the form does not show yet.
  met: boolean
}

// Saves the form, merging with a version stored meanwhile as above. Other
// failures throw as they came.
export async function saveVersioned<F extends object, R>(s: VersionedSave<F, R>): Promise<Saved<R>> {
  let { base, mine, version } = s
  for (let round = 0; ; round++) {
    try {
      return { record: await s.save(mine, version), kept: 'mine', met: round > 0 }
    } catch (err) {
      const stored = storedNow<unknown>(err)
      if (stored === undefined || round >= 4) throw err
      const now = s.fromStored ? s.fromStored(stored) : (stored as R)
      const theirs = s.formOf(now)
      const { merged, clashes } = mergeFields(base, mine, theirs)
      if (clashes.length && (await (s.ask ?? askChangedElsewhere)()) === 'theirs') return { record: now, kept: 'theirs', met: true }
      base = theirs
      mine = merged
      version = s.versionOf(now)
    }
  }
}

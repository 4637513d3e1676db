// Saving as the user types: an edit starts a short wait, and a pause in
// typing saves. Only one save is in flight at a time; an edit made while
// it runs is saved right after it, so the last edit is the one that stays.
// A failed save keeps the edit and is shown as failed until the next save
// succeeds.

export type SaveState = 'saved' | 'pending' | 'saving' | 'failed'

export interface AutosaveOptions<T> {
  // Stores one version; throws when it could not.
  save: (value: T) => Promise<void>
  // Takes the version to save at the moment of saving.
  snapshot: () => T
  // Whether two versions are the same (no save needed).
  same: (a: T, b: T) => boolean
  onState: (state: SaveState, error: unknown) => void
  delayMs?: number
}

export interface Autosave<T> {
  // The user changed something: save after the wait.
  edit(): void
  // Saves now what is not saved yet; resolves when nothing is left to save
  // (or a save failed).
  flush(): Promise<void>
  // Forgets what is pending and takes value as the saved version (a page
  // was opened or read again).
  reset(value: T): void
  state(): SaveState
  // The version last stored.
  saved(): T
  // Whether a save runs now.
  inFlight(): boolean
}

export function createAutosave<T>(opts: AutosaveOptions<T>, initial: T): Autosave<T> {
  const delay = opts.delayMs ?? 700
  let stored = initial
  let state: SaveState = 'saved'
  let timer: ReturnType<typeof setTimeout> | null = null
  let running: Promise<void> | null = null
  let generation = 0

  const set = (s: SaveState, err: unknown = null) => {
    state = s
    opts.onState(s, err)
  }

  const stopTimer = () => {
    if (timer) clearTimeout(timer)
    timer = null
  }

  async function loop(gen: number): Promise<void> {
    for (;;) {
      const value = opts.snapshot()
      if (opts.same(value, stored)) {
        set('saved')
        return
      }
      set('saving')
      try {
        await opts.save(value)
      } catch (err) {
        if (gen !== generation) return
        set('failed', err)
        return
      }
      if (gen !== generation) return
      stored = value
      // An edit made while this save ran: go round again.
    }
  }

  function start(): Promise<void> {
    stopTimer()
    if (running) return running
    const gen = generation
    running = loop(gen).finally(() => {
      if (gen === generation) running = null
    })
    return running
  }

  return {
    edit() {
      if (opts.same(opts.snapshot(), stored) && !running) {
        stopTimer()
        set('saved')
        return
      }
      if (!running) set('pending')
      stopTimer()
      timer = setTimeout(() => {
        timer = null
        void start()
      }, delay)
    },
    async flush() {
      stopTimer()
      // A save in flight first, then whatever is still left.
      if (running) await running
      if (!opts.same(opts.snapshot(), stored)) await start()
    },
    reset(value: T) {
      stopTimer()
      generation++
      running = null
      stored = value
      set('saved')
    },
    state: () => state,
    saved: () => stored,
    inFlight: () => running !== null,
  }
}

// A poll: `read` runs when asked, and again `ms` after each run for as long
// as `more()` holds after it, at most `times` waits (endless when omitted)
// until `reset` gives the count back. At most one run waits at a time;
// `cancel` drops the waiting one and `stop` ends the poll for good, for the
// owner that goes away.
export interface Poll {
  // Drops the waiting run, reads now, then waits again if it should.
  run(): Promise<void>
  // Waits for one more run, unless one waits already, the condition fails,
  // the count is spent or the poll is stopped.
  follow(): void
  // Drops the waiting run and gives the count back, or sets it to n.
  reset(n?: number): void
  cancel(): void
  stop(): void
}

export function poll(read: () => Promise<unknown> | unknown, more: () => boolean, ms: number, times = Infinity): Poll {
  let timer: ReturnType<typeof setTimeout> | null = null
  let stopped = false
  let left = times

  function cancel() {
    if (timer) clearTimeout(timer)
    timer = null
  }

  function follow() {
    if (stopped || timer || left <= 0 || !more()) return
    left--
    timer = setTimeout(run, ms)
  }

  async function run() {
    cancel()
    await read()
    follow()
  }

  function reset(n = times) {
    cancel()
    left = n
  }

  function stop() {
    stopped = true
    cancel()
  }

  return { run, follow, reset, cancel, stop }
}

// Whether the local server answers. A call that cannot reach it, or a
// live socket that loses it, has it checked: when its health route does
// not answer either, it is away, and the route is asked again at a growing
// interval until it answers. Any answer, a refusal included, means it is
// there. Listeners hear when it is back.
import { ref } from 'vue'

export const serverAway = ref(false)
// Raised when the pages opened while the server was away are to be read
// again: the shell keys its page on it.
export const viewRound = ref(0)

const kFirstRetryMs = 500
const kLastRetryMs = 4000

const backListeners = new Set<() => void>()
let checking: Promise<boolean> | null = null
let retry: ReturnType<typeof setTimeout> | null = null
let delay = kFirstRetryMs

async function healthAnswers(): Promise<boolean> {
  try {
    await fetch('/api/health', { credentials: 'same-origin', cache: 'no-store' })
    return true
  } catch {
    return false
  }
}

// An answer came: the server is there.
export function noteReached() {
  if (retry !== null) clearTimeout(retry)
  retry = null
  delay = kFirstRetryMs
  if (!serverAway.value) return
  serverAway.value = false
  backListeners.forEach((fn) => fn())
}

// Asks the health route now (one question at a time); true when the
// server answers. A server that does not is away, and asked again later.
export function checkServer(): Promise<boolean> {
  if (checking) return checking
  checking = healthAnswers().then((there) => {
    checking = null
    if (there) {
      noteReached()
      return true
    }
    serverAway.value = true
    if (retry === null) {
      retry = setTimeout(() => {
        retry = null
        void checkServer()
      }, delay)
      delay = Math.min(delay * 2, kLastRetryMs)
    }
    return false
  })
  return checking
}

// A call could not reach the server.
export function noteUnreachable() {
  void checkServer()
}

export function onServerBack(fn: () => void): () => void {
  backListeners.add(fn)
  return () => backListeners.delete(fn)
}

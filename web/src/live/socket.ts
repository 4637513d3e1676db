// The one live connection to /api/instances/live. It reconnects by itself
// with a growing delay, and tells its listener each time it is open again,
// so that views can read what they missed while it was down. Frames that
// are not JSON events are ignored.
import type { AgentEvent } from '@/api/types'

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null
  onclose: ((ev: unknown) => void) | null
  onerror: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
  close(): void
}

export interface LiveOptions {
  url: string
  connect?: (url: string) => SocketLike
  onEvent: (ev: AgentEvent) => void
  // Called on every open; reconnected is false only for the first one.
  onOpen?: (reconnected: boolean) => void
  onState?: (connected: boolean) => void
  // Which frames are events; by default those of the agent socket, which
  // name their instance.
  accept?: (frame: Record<string, unknown>) => boolean
  minDelayMs?: number
  maxDelayMs?: number
  // A handshake that neither opens nor fails within this time is dropped.
  connectTimeoutMs?: number
  timers?: { set: (fn: () => void, ms: number) => unknown; clear: (handle: unknown) => void }
}

export function liveURL(loc: { protocol: string; host: string } = window.location): string {
  return (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + '/api/instances/live'
}

export class LiveSocket {
  private readonly opts: Required<Omit<LiveOptions, 'onOpen' | 'onState' | 'accept'>> & Pick<LiveOptions, 'onOpen' | 'onState' | 'accept'>
  private socket: SocketLike | null = null
  private retryTimer: unknown = null
  private connectTimer: unknown = null
  private attempt = 0
  private opened = 0
  private stopped = true
  connected = false

  constructor(opts: LiveOptions) {
    this.opts = {
      connect: (url) => new WebSocket(url) as unknown as SocketLike,
      minDelayMs: 500,
      maxDelayMs: 10000,
      connectTimeoutMs: 10000,
      timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      ...opts,
    }
  }

  start(): void {
    if (!this.stopped) return
    this.stopped = false
    this.open()
  }

  stop(): void {
    this.stopped = true
    this.clearTimers()
    const s = this.socket
    this.socket = null
    if (s) {
      s.onopen = s.onclose = s.onerror = s.onmessage = null
      try {
        s.close()
      } catch {
        // already closed
      }
    }
    this.setConnected(false)
  }

  // Tries again at once instead of after the wait, from the first delay
  // again (the server is known to be back).
  retryNow(): void {
    if (this.stopped || this.retryTimer === null) return
    this.opts.timers.clear(this.retryTimer)
    this.retryTimer = null
    this.attempt = 0
    this.open()
  }

  // The wait before the next attempt: doubles per failed attempt, capped.
  nextDelay(): number {
    const d = this.opts.minDelayMs * 2 ** Math.min(this.attempt, 16)
    return Math.min(d, this.opts.maxDelayMs)
  }

  private clearTimers() {
    if (this.retryTimer !== null) this.opts.timers.clear(this.retryTimer)
    if (this.connectTimer !== null) this.opts.timers.clear(this.connectTimer)
    this.retryTimer = this.connectTimer = null
  }

  private setConnected(v: boolean) {
    if (this.connected === v) return
    this.connected = v
    this.opts.onState?.(v)
  }

  private open() {
    if (this.stopped) return
    let s: SocketLike
    try {
      s = this.opts.connect(this.opts.url)
    } catch {
      this.scheduleRetry()
      return
    }
    this.socket = s
    this.connectTimer = this.opts.timers.set(() => {
      this.connectTimer = null
      if (this.socket === s && !this.connected) this.drop(s)
    }, this.opts.connectTimeoutMs)
    s.onopen = () => {
      if (this.socket !== s) return
      if (this.connectTimer !== null) this.opts.timers.clear(this.connectTimer)
      this.connectTimer = null
      this.attempt = 0
      this.opened++
      this.setConnected(true)
      this.opts.onOpen?.(this.opened > 1)
    }
    s.onmessage = (msg) => {
      if (this.socket !== s || typeof msg.data !== 'string') return
      let ev: AgentEvent
      try {
        ev = JSON.parse(msg.data)
      } catch {
        return
      }
      if (!ev || typeof ev !== 'object' || typeof ev.type !== 'string') return
      if (this.opts.accept ? !this.opts.accept(ev as unknown as Record<string, unknown>) : typeof ev.instance_id !== 'string') return
      this.opts.onEvent(ev)
    }
    s.onerror = () => {
      // onclose follows and schedules the retry
    }
    s.onclose = () => {
      if (this.socket !== s) return
      this.drop(s)
    }
  }

  private drop(s: SocketLike) {
    if (this.connectTimer !== null) this.opts.timers.clear(this.connectTimer)
    this.connectTimer = null
    s.onopen = s.onclose = s.onerror = s.onmessage = null
    try {
      s.close()
    } catch {
      // already closed
    }
    if (this.socket === s) this.socket = null
    this.setConnected(false)
    this.scheduleRetry()
  }

  private scheduleRetry() {
    if (this.stopped || this.retryTimer !== null) return
    const delay = this.nextDelay()
    this.attempt++
    this.retryTimer = this.opts.timers.set(() => {
      this.retryTimer = null
      this.open()
    }, delay)
  }
}

import { describe, expect, it } from 'vitest'
import type { AgentEvent } from '@/api/types'
import { LiveSocket, liveURL, type SocketLike } from './socket'

class FakeSocket implements SocketLike {
  onopen: SocketLike['onopen'] = null
  onclose: SocketLike['onclose'] = null
  onerror: SocketLike['onerror'] = null
  onmessage: SocketLike['onmessage'] = null
  closed = false
  constructor(readonly url: string) {}
  close() {
    this.closed = true
  }
  open() {
    this.onopen?.({})
  }
  drop() {
    this.onerror?.({})
    this.onclose?.({})
  }
  send(data: unknown) {
    this.onmessage?.({ data })
  }
}

// Timers that run only when the test says so.
function manualTimers() {
  let now = 0
  const queue: { at: number; fn: () => void; id: number }[] = []
  let next = 1
  return {
    set: (fn: () => void, ms: number) => {
      const id = next++
      queue.push({ at: now + ms, fn, id })
      return id
    },
    clear: (h: unknown) => {
      const i = queue.findIndex((q) => q.id === h)
      if (i >= 0) queue.splice(i, 1)
    },
    advance(ms: number) {
      now += ms
      for (;;) {
        queue.sort((a, b) => a.at - b.at)
        const due = queue[0]
        if (!due || due.at > now) break
        queue.shift()
        due.fn()
      }
    },
    pending: () => queue.map((q) => q.at - now),
  }
}

function setup() {
  const sockets: FakeSocket[] = []
  const events: AgentEvent[] = []
  const opens: boolean[] = []
  const states: boolean[] = []
  const timers = manualTimers()
  const live = new LiveSocket({
    url: 'ws://127.0.0.1:3000/api/instances/live',
    connect: (url) => {
      const s = new FakeSocket(url)
      sockets.push(s)
      return s
    },
    onEvent: (e) => events.push(e),
    onOpen: (r) => opens.push(r),
    onState: (v) => states.push(v),
    minDelayMs: 100,
    maxDelayMs: 1000,
    connectTimeoutMs: 5000,
    timers,
  })
  return { live, sockets, events, opens, states, timers }
}

describe('LiveSocket', () => {
  it('passes on JSON events and drops every other frame', () => {
    const { live, sockets, events } = setup()
    live.start()
    sockets[0].open()
    sockets[0].send(JSON.stringify({ type: 'message.delta', instance_id: 'a', time: 't', text: 'x' }))
    for (const bad of ['not json', '[]', '{"type":1}', '{"type":"x"}', new ArrayBuffer(2)]) sockets[0].send(bad)
    expect(events).toEqual([{ type: 'message.delta', instance_id: 'a', time: 't', text: 'x' }])
  })

  it('reconnects with a growing, capped delay and reports each reopen', () => {
    const { live, sockets, opens, states, timers } = setup()
    live.start()
    sockets[0].open()
    expect(opens).toEqual([false])
    sockets[0].drop()
    expect(live.connected).toBe(false)
    expect(timers.pending()).toEqual([100])
    timers.advance(100)
    expect(sockets).toHaveLength(2)
    sockets[1].drop() // refused
    expect(timers.pending()).toEqual([200])
    timers.advance(200)
    sockets[2].drop()
    timers.advance(400)
    sockets[3].drop()
    timers.advance(800)
    sockets[4].drop()
    expect(timers.pending()).toEqual([1000])
    timers.advance(1000)
    sockets[5].open()
    expect(opens).toEqual([false, true])
    expect(states).toEqual([true, false, true])
    // After a good connection the delay starts small again.
    sockets[5].drop()
    expect(timers.pending()).toEqual([100])
  })

  it('tries again at once when told the server is back, and only while it waits', () => {
    const { live, sockets, opens, timers } = setup()
    live.start()
    live.retryNow() // connecting: nothing to hurry
    expect(sockets).toHaveLength(1)
    sockets[0].open()
    sockets[0].drop()
    timers.advance(100)
    sockets[1].drop()
    timers.advance(200)
    sockets[2].drop()
    expect(timers.pending()).toEqual([400])
    live.retryNow()
    expect(sockets).toHaveLength(4)
    expect(timers.pending()).toEqual([5000]) // only the handshake's limit
    sockets[3].open()
    expect(opens).toEqual([false, true])
    live.retryNow() // connected: nothing to do
    expect(sockets).toHaveLength(4)
    live.stop()
    live.retryNow()
    expect(sockets).toHaveLength(4)
  })

  it('gives up on a handshake that hangs and tries again', () => {
    const { live, sockets, timers } = setup()
    live.start()
    timers.advance(5000)
    expect(sockets[0].closed).toBe(true)
    timers.advance(100)
    expect(sockets).toHaveLength(2)
    sockets[1].open()
    timers.advance(10000)
    expect(sockets).toHaveLength(2)
  })

  it('stays down after stop, even when the old socket reports late', () => {
    const { live, sockets, events, timers } = setup()
    live.start()
    sockets[0].open()
    live.stop()
    expect(sockets[0].closed).toBe(true)
    sockets[0].send('{"type":"x","instance_id":"a","time":""}')
    sockets[0].drop()
    timers.advance(60000)
    expect(sockets).toHaveLength(1)
    expect(events).toEqual([])
  })

  it('builds the socket address from the page address', () => {
    expect(liveURL({ protocol: 'http:', host: '127.0.0.1:3000' })).toBe('ws://127.0.0.1:3000/api/instances/live')
    expect(liveURL({ protocol: 'https:', host: 'h' })).toBe('wss://h/api/instances/live')
  })
})

// The live socket shared by every view: one connection for the page, and
// a list of listeners that receive each event and each (re)open. A lost
// connection has the server checked, and a server that is back has the
// socket try again at once.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { AgentEvent } from '@/api/types'
import { checkServer, onServerBack } from '@/api/reach'
import { LiveSocket, liveURL, type LiveOptions } from '@/live/socket'

type EventListener = (ev: AgentEvent) => void
type OpenListener = (reconnected: boolean) => void

export const useLiveStore = defineStore('live', () => {
  const connected = ref(false)
  const everOpened = ref(false)
  const eventListeners = new Set<EventListener>()
  const openListeners = new Set<OpenListener>()
  let socket: LiveSocket | null = null
  let offBack: (() => void) | null = null

  function start(overrides: Partial<LiveOptions> = {}) {
    if (socket) return
    const s = new LiveSocket({
      url: liveURL(),
      onEvent: (ev) => eventListeners.forEach((fn) => fn(ev)),
      onOpen: (reconnected) => {
        everOpened.value = true
        openListeners.forEach((fn) => fn(reconnected))
      },
      onState: (v) => {
        connected.value = v
        if (!v && socket === s) void checkServer()
      },
      ...overrides,
    })
    socket = s
    offBack = onServerBack(() => s.retryNow())
    s.start()
  }

  function stop() {
    offBack?.()
    offBack = null
    const s = socket
    socket = null
    s?.stop()
  }

  function onEvent(fn: EventListener): () => void {
    eventListeners.add(fn)
    return () => eventListeners.delete(fn)
  }

  function onOpen(fn: OpenListener): () => void {
    openListeners.add(fn)
    return () => openListeners.delete(fn)
  }

  // Tests and the stores' own wiring feed events through here.
  function dispatch(ev: AgentEvent) {
    eventListeners.forEach((fn) => fn(ev))
  }

  function dispatchOpen(reconnected: boolean) {
    openListeners.forEach((fn) => fn(reconnected))
  }

  return { connected, everOpened, start, stop, onEvent, onOpen, dispatch, dispatchOpen }
})

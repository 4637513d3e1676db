// The live change sockets of the workspace: one reconnecting socket per
// feature, shared by every open view of that feature. A view hears each
// change record, and is told to read its data again on every (re)open,
// since the server drops changes for a slow or absent client.
import { onBeforeUnmount, onMounted } from 'vue'
import { onServerBack } from '@/api/reach'
import { LiveSocket } from './socket'

// A feature by the segment of its socket's route, /api/<feature>/live.
export type LiveFeature = 'archives' | 'notebooks' | 'plan' | 'kanban'

export interface ChangeRecord {
  type: string
  entry_id?: string
  notebook_id?: string
  page_id?: string
  item_id?: string
  board_id?: string
}

interface Feed {
  socket: LiveSocket
  change: Set<(c: ChangeRecord) => void>
  reopen: Set<() => void>
  offBack: () => void
}

const feeds = new Map<LiveFeature, Feed>()

export function featureURL(feature: LiveFeature, loc: { protocol: string; host: string } = window.location): string {
  return (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + `/api/${feature}/live`
}

export function subscribe(feature: LiveFeature, onChange: (c: ChangeRecord) => void, onReopen: () => void): () => void {
  let feed = feeds.get(feature)
  if (!feed) {
    const change = new Set<(c: ChangeRecord) => void>()
    const reopen = new Set<() => void>()
    const socket = new LiveSocket({
      url: featureURL(feature),
      accept: () => true,
      onEvent: (ev) => change.forEach((fn) => fn(ev as unknown as ChangeRecord)),
      onOpen: () => reopen.forEach((fn) => fn()),
    })
    feed = { socket, change, reopen, offBack: onServerBack(() => socket.retryNow()) }
    feeds.set(feature, feed)
    socket.start()
  }
  const f = feed
  f.change.add(onChange)
  f.reopen.add(onReopen)
  return () => {
    f.change.delete(onChange)
    f.reopen.delete(onReopen)
    if (!f.change.size && !f.reopen.size) {
      f.offBack()
      f.socket.stop()
      feeds.delete(feature)
    }
  }
}

// For a view: follows the feature while the view is mounted. Changes that
// come in a burst are handled once, a little later.
export function useLiveFeature(feature: LiveFeature, onChange: (c: ChangeRecord) => void, onReopen: () => void, delayMs = 150) {
  let off: (() => void) | null = null
  let timer: ReturnType<typeof setTimeout> | null = null
  const pending: ChangeRecord[] = []
  const flush = () => {
    timer = null
    const batch = pending.splice(0)
    const seen = new Set<string>()
    for (const c of batch) {
      const key = JSON.stringify(c)
      if (seen.has(key)) continue
      seen.add(key)
      onChange(c)
    }
  }
  onMounted(() => {
    off = subscribe(
      feature,
      (c) => {
        pending.push(c)
        if (!timer) timer = setTimeout(flush, delayMs)
      },
      onReopen,
    )
  })
  onBeforeUnmount(() => {
    off?.()
    if (timer) clearTimeout(timer)
  })
}

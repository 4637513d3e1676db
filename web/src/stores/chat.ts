// The open conversation. It loads the instance's snapshot, applies live
// events on top, and reads the snapshot again whenever the live socket
// opens anew, so nothing said while the connection was down is lost from
// view. Events that arrive while a snapshot is being read are held and
// applied after it; message events repeat harmlessly.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { history as historyApi, instances as instanceApi } from '@/api/endpoints'
import type { AgentEvent, FileInfo } from '@/api/types'
import { ApiError } from '@/api/http'
import { formatMessage } from '@/lib/attachments'
import { emptyConversation, fromSnapshot, lastFailure, reduce, suggestions, type Conversation } from '@/live/reducer'
import { useLiveStore } from './live'

export type ApproveMode = 'approve' | 'reject' | 'skip' | 'always'

export function approveBody(callId: string, mode: ApproveMode) {
  switch (mode) {
    case 'approve':
      return { call_id: callId, approved: true }
    case 'always':
      return { call_id: callId, approved: true, permanent: true }
    case 'skip':
      return { call_id: callId, skip: true }
    default:
      return { call_id: callId, approved: false }
  }
}

export const useChatStore = defineStore('chat', () => {
  const conv = shallowRef<Conversation | null>(null)
  const loading = ref(false)
  const loadError = ref('')
  // The failure behind loadError, for the page to describe.
  const loadErr = shallowRef<unknown>(null)
  let buffer: AgentEvent[] | null = null
  let loadSeq = 0
  // The read that runs now, for a catch-up to wait for.
  let reading: Promise<void> | null = null
  let wired = false

  const suggested = computed(() => (conv.value ? suggestions(conv.value) : []))
  const busy = computed(() => conv.value?.status === 'running')
  const waiting = computed(() => conv.value?.status === 'waiting_approval')

  function onEvent(ev: AgentEvent) {
    const c = conv.value
    if (!c || ev.instance_id !== c.instanceId) return
    if (buffer) {
      buffer.push(ev)
      return
    }
    conv.value = reduce(c, ev)
  }

  // Reads the snapshot of the instance; with keep, the view stays as it is
  // until the snapshot is there (a catch-up rather than a new open).
  function load(id: string, keep = false): Promise<void> {
    const r = readSnapshot(id, keep)
    reading = r
    r.catch(() => {}).finally(() => {
      if (reading === r) reading = null
    })
    return r
  }

  async function readSnapshot(id: string, keep: boolean) {
    const seq = ++loadSeq
    const previous = conv.value && conv.value.instanceId === id ? conv.value : null
    if (!keep || !previous) conv.value = previous ?? emptyConversation(id)
    buffer = []
    loading.value = !keep
    try {
      const snap = await instanceApi.get(id)
      if (seq !== loadSeq) return
      let next = fromSnapshot(snap, previous ?? undefined)
      for (const ev of buffer ?? []) next = reduce(next, ev)
      conv.value = next
      loadError.value = ''
      loadErr.value = null
      if (next.status === 'failed' && !next.error) void readFailure(id, seq)
    } catch (err) {
      if (seq !== loadSeq) return
      if (keep && previous) {
        // The catch-up failed: keep the view and what arrived meanwhile.
        let next = conv.value ?? previous
        for (const ev of buffer ?? []) next = reduce(next, ev)
        conv.value = next
      } else {
        loadError.value = (err as Error).message
        loadErr.value = err
      }
      throw err
    } finally {
      if (seq === loadSeq) {
        buffer = null
        loading.value = false
      }
    }
  }

  // A failed run read from the store: its error is in the instance's
  // records, not in the snapshot.
  async function readFailure(id: string, seq: number) {
    let text = ''
    try {
      text = lastFailure((await historyApi.get(id)).records ?? [])
    } catch {
      // the records are out of reach; the status still says failed
    }
    const c = conv.value
    if (seq !== loadSeq || !c || c.instanceId !== id || c.status !== 'failed' || c.error) return
    conv.value = { ...c, error: text || '运行失败' }
  }

  function close() {
    loadSeq++
    buffer = null
    conv.value = null
    loadError.value = ''
    loadErr.value = null
  }

  async function catchUp() {
    if (reading) await reading.catch(() => {})
    const c = conv.value
    // An instance the server does not know is not asked for again.
    if (!c || (loadError.value && loadErr.value instanceof ApiError && loadErr.value.notFound)) return
    await load(c.instanceId, true)
  }

  function wire() {
    if (wired) return
    wired = true
    const live = useLiveStore()
    live.onEvent(onEvent)
    live.onOpen(() => {
      catchUp().catch(() => {})
    })
  }

  // modelName, with modelId, is the picked model's name: the header shows
  // it for the turn at once.
  async function send(id: string, text: string, files: FileInfo[] = [], modelId = '', modelName = '') {
    const content = formatMessage(text, files)
    await sendContent(id, content, modelId, modelName)
  }

  async function sendContent(id: string, content: string, modelId = '', modelName = '') {
    await instanceApi.send(id, { content, model_id: modelId || undefined })
    const c = conv.value
    if (modelId && c?.instanceId === id && c.instance) conv.value = { ...c, instance: { ...c.instance, model_id: modelId, model: modelName || c.instance.model } }
    // Without a live connection the events of this run are not coming: read
    // what the server has instead.
    if (!useLiveStore().connected && conv.value?.instanceId === id) {
      await load(id, true).catch(() => {})
    }
  }

  // Asks the failed question again: the last message of the user, as it
  // was sent (its files included).
  async function retry() {
    const c = conv.value
    if (!c) return
    const last = [...c.items].reverse().find((i) => i.kind === 'user')
    if (!last || last.kind !== 'user') return
    await sendContent(c.instanceId, last.message.content)
  }

  async function approve(callId: string, mode: ApproveMode) {
    const c = conv.value
    if (!c) return
    await instanceApi.approve(c.instanceId, approveBody(callId, mode))
  }

  async function answer(body: { answers?: Record<string, string>; skip?: boolean; confirmed?: boolean }) {
    const c = conv.value
    if (!c) return
    await instanceApi.answer(c.instanceId, body)
  }

  async function cancel() {
    const c = conv.value
    if (!c) return
    await instanceApi.cancel(c.instanceId)
  }

  function closePreview() {
    if (conv.value) conv.value = { ...conv.value, preview: null }
  }

  function openPreview(path: string) {
    if (conv.value) conv.value = { ...conv.value, preview: { path }, previewVersion: conv.value.previewVersion + 1 }
  }

  return {
    conv,
    loading,
    loadError,
    loadErr,
    suggested,
    busy,
    waiting,
    load,
    close,
    catchUp,
    wire,
    onEvent,
    send,
    retry,
    approve,
    answer,
    cancel,
    closePreview,
    openPreview,
  }
})

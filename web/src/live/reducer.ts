// Turns an instance's snapshot and its live events into what the chat view
// shows: the conversation entries in order, the text still streaming in,
// the tool calls with their state, the pauses waiting for the user, todos,
// previews and the suggested next questions. Pure functions over plain
// data: every step returns a new state and leaves the old one untouched.
import type { AgentEvent, Message, Pause, PauseKind, PreviewHint, Snapshot, SnapshotInstance, Status, Todo, ToolCall, Usage } from '@/api/types'

export type ToolState = 'running' | 'waiting' | 'done' | 'error'

export interface UserItem {
  kind: 'user'
  key: string
  message: Message
}

export interface AssistantItem {
  kind: 'assistant'
  key: string
  message: Message
}

export interface ToolItem {
  kind: 'tool'
  key: string // the call id
  call: ToolCall
  state: ToolState
  output: string
  durationMs: number
  messageId: string
  // While waiting: what the call waits for.
  pause?: PauseKind
}

export type Item = UserItem | AssistantItem | ToolItem

export interface Draft {
  text: string
  reasoning: string
  thinking: boolean
  // Index in items where the streamed answer belongs: tool calls announced
  // while it streams come after it.
  anchor: number
}

export interface Conversation {
  instanceId: string
  instance: SnapshotInstance | null
  status: Status | ''
  progress: string
  items: Item[]
  draft: Draft | null
  todos: Todo[]
  pending: Pause[]
  error: string
  usage: Usage | null
  step: number
  preview: PreviewHint | null
  previewVersion: number
}

export const kSuggestTool = 'SuggestNextQuestions'

export function emptyConversation(instanceId: string): Conversation {
  return {
    instanceId,
    instance: null,
    status: '',
    progress: '',
    items: [],
    draft: null,
    todos: [],
    pending: [],
    error: '',
    usage: null,
    step: 0,
    preview: null,
    previewVersion: 0,
  }
}

function toolItemFromMessage(m: Message): ToolItem {
  const call: ToolCall = m.tool_call ?? { id: '', call_id: m.tool_result?.call_id ?? m.id, name: m.tool_result?.name ?? '', arguments: '' }
  return {
    kind: 'tool',
    key: call.call_id || m.id,
    call,
    state: m.tool_result?.is_error ? 'error' : 'done',
    output: m.tool_result?.output ?? m.content,
    durationMs: 0,
    messageId: m.id,
  }
}

function itemFromMessage(m: Message): Item {
  if (m.role === 'tool') return toolItemFromMessage(m)
  if (m.role === 'user') return { kind: 'user', key: m.id, message: m }
  return { kind: 'assistant', key: m.id, message: m }
}

// The state that a snapshot of the instance shows. The preview that was
// open stays open across a reload of the same instance.
export function fromSnapshot(snap: Snapshot, previous?: Conversation): Conversation {
  const conv = emptyConversation(snap.instance.id)
  conv.instance = snap.instance
  conv.status = snap.instance.status
  conv.progress = snap.instance.progress ?? ''
  conv.items = (snap.messages ?? []).map(itemFromMessage)
  conv.todos = snap.todos ?? []
  conv.pending = snap.pending ?? []
  for (const p of conv.pending) {
    if (!conv.items.some((i) => i.kind === 'tool' && i.key === p.call_id)) conv.items.push(pendingToolItem(p))
  }
  if (previous && previous.instanceId === conv.instanceId) {
    conv.preview = previous.preview
    conv.previewVersion = previous.previewVersion
    conv.usage = previous.usage
  }
  return conv
}

function pendingToolItem(p: Pause): ToolItem {
  return {
    kind: 'tool',
    key: p.call_id,
    call: { id: '', call_id: p.call_id, name: p.name, arguments: p.arguments },
    state: 'waiting',
    output: '',
    durationMs: 0,
    messageId: '',
    pause: p.kind,
  }
}

// The progress line of a pause, in the words the server keeps for it.
export function pauseProgress(p: Pause): string {
  switch (p.kind) {
    case 'question':
      return '等待回答'
    case 'step_limit':
      return '是否增加工具调用次数'
    case 'confirm':
      return '等待确认'
    default:
      return p.name?.trim() ? '等待批准 · ' + p.name.trim() : '等待批准'
  }
}

function findTool(items: Item[], callId: string): number {
  return items.findIndex((i) => i.kind === 'tool' && i.key === callId)
}

function upsertTool(items: Item[], callId: string, patch: (prev: ToolItem | null) => ToolItem): Item[] {
  const idx = findTool(items, callId)
  const next = items.slice()
  if (idx < 0) next.push(patch(null))
  else next[idx] = patch(items[idx] as ToolItem)
  return next
}

function applyMessage(conv: Conversation, m: Message): Conversation {
  if (conv.items.some((i) => i.kind !== 'tool' && i.key === m.id) || conv.items.some((i) => i.kind === 'tool' && i.messageId === m.id && m.id)) {
    // Already shown (the event repeats what a snapshot held). An assistant
    // message still ends the streaming draft.
    return m.role === 'assistant' ? { ...conv, draft: null } : conv
  }
  if (m.role === 'tool') {
    const item = toolItemFromMessage(m)
    const items = upsertTool(conv.items, item.key, (prev) => ({ ...item, durationMs: prev?.durationMs || item.durationMs }))
    return { ...conv, items }
  }
  if (m.role === 'assistant') {
    const items = conv.items.slice()
    const at = conv.draft ? Math.min(conv.draft.anchor, items.length) : items.length
    items.splice(at, 0, itemFromMessage(m))
    return { ...conv, items, draft: null }
  }
  return { ...conv, items: [...conv.items, itemFromMessage(m)], error: '' }
}

function ensureDraft(conv: Conversation): Draft {
  return conv.draft ?? { text: '', reasoning: '', thinking: false, anchor: conv.items.length }
}

// A model call that gave no text leaves no message, so its draft must not
// carry over into the next call (its answer belongs after this call's tools).
function freshDraft(conv: Conversation): Draft {
  return conv.draft && conv.draft.text ? conv.draft : { text: '', reasoning: '', thinking: false, anchor: conv.items.length }
}

// Applies one live event. Events of other instances leave the state as it is.
export function reduce(conv: Conversation, ev: AgentEvent): Conversation {
  if (!ev || ev.instance_id !== conv.instanceId) return conv
  switch (ev.type) {
    case 'instance.status': {
      const status = ev.status ?? conv.status
      const next: Conversation = { ...conv, status, instance: conv.instance ? { ...conv.instance, status: status as Status } : null }
      if (status === 'running') {
        // A run resumes only when no pause is left.
        next.error = ''
        next.pending = []
      }
      if (status === 'waiting_approval') next.draft = null
      if (status === 'cancelled' || status === 'failed' || status === 'completed') {
        next.pending = []
        next.draft = null
        next.progress = ''
        next.items = conv.items.map((i) => (i.kind === 'tool' && (i.state === 'waiting' || i.state === 'running') ? { ...i, state: 'error' as ToolState, output: i.output || '已取消' } : i))
      }
      return next
    }
    case 'instance.completed':
      return {
        ...conv,
        status: 'completed',
        instance: conv.instance ? { ...conv.instance, status: 'completed' } : null,
        pending: [],
        draft: null,
        progress: '',
      }
    case 'loop.prepare':
      return ev.text?.trim() ? { ...conv, progress: ev.text.trim() } : conv
    case 'loop.step': {
      const d = conv.draft
      const draft = d && !d.text && !d.reasoning ? null : d
      // The model that answered this step, which the turn may have picked.
      const instance = conv.instance && ev.model && ev.model !== conv.instance.model ? { ...conv.instance, model: ev.model } : conv.instance
      return { ...conv, usage: ev.usage ?? conv.usage, step: ev.step ?? conv.step, draft, instance }
    }
    case 'generating':
      return { ...conv, draft: freshDraft(conv) }
    case 'message.delta': {
      const d = ensureDraft(conv)
      return { ...conv, draft: { ...d, text: d.text + (ev.text ?? ''), thinking: false } }
    }
    case 'thinking.delta': {
      const d = ensureDraft(conv)
      return { ...conv, draft: { ...d, reasoning: d.reasoning + (ev.text ?? ''), thinking: true } }
    }
    case 'thinking.done':
      return conv.draft ? { ...conv, draft: { ...conv.draft, thinking: false } } : conv
    case 'message':
      return ev.message ? applyMessage(conv, ev.message) : conv
    case 'tool.pending': {
      const call = ev.tool_call
      if (!call?.call_id) return conv
      const items = upsertTool(conv.items, call.call_id, (prev) =>
        prev && (prev.state === 'done' || prev.state === 'error')
          ? prev
          : { kind: 'tool', key: call.call_id, call: { ...call }, state: 'running', output: '', durationMs: 0, messageId: '' },
      )
      const name = call.name?.trim()
      return { ...conv, items, progress: name ? '正在调用 ' + name : conv.progress }
    }
    case 'tool.completed': {
      const call = ev.tool_call
      const callId = call?.call_id || ev.tool_result?.call_id
      if (!callId) return conv
      const isError = ev.is_error ?? ev.tool_result?.is_error ?? false
      const items = upsertTool(conv.items, callId, (prev) => ({
        kind: 'tool',
        key: callId,
        call: call ? { ...call } : prev?.call ?? { id: '', call_id: callId, name: ev.tool_result?.name ?? '', arguments: '' },
        state: isError ? 'error' : 'done',
        output: ev.tool_result?.output ?? ev.message?.content ?? '',
        durationMs: ev.duration_ms ?? 0,
        messageId: ev.message?.id ?? prev?.messageId ?? '',
      }))
      return { ...conv, items, pending: conv.pending.filter((p) => p.call_id !== callId) }
    }
    case 'tool.approval_required': {
      const p = ev.pause
      if (!p) return conv
      const pending = conv.pending.some((x) => x.call_id === p.call_id) ? conv.pending : [...conv.pending, p]
      const items = upsertTool(conv.items, p.call_id, (prev) => ({ ...(prev ?? pendingToolItem(p)), state: 'waiting', pause: p.kind }))
      return {
        ...conv,
        pending,
        items,
        draft: null,
        progress: pauseProgress(p),
        status: 'waiting_approval',
        instance: conv.instance ? { ...conv.instance, status: 'waiting_approval' } : null,
      }
    }
    case 'todo.updated':
      return { ...conv, todos: ev.todos ?? [] }
    case 'preview.open':
      return ev.preview ? { ...conv, preview: ev.preview, previewVersion: conv.previewVersion + 1 } : conv
    case 'preview.update':
      if (!ev.preview) return conv
      if (conv.preview && conv.preview.path !== ev.preview.path) return conv
      return { ...conv, preview: ev.preview, previewVersion: conv.previewVersion + 1 }
    case 'error':
      return {
        ...conv,
        status: 'failed',
        instance: conv.instance ? { ...conv.instance, status: 'failed' } : null,
        error: ev.error ?? '运行失败',
        draft: null,
        progress: '',
        pending: [],
      }
    default:
      return conv
  }
}

// The entries as the conversation shows them. A question asked again
// after its turn gave no answer (a retry of a failed or cancelled run sends
// it once more) shows once: the repeat is left out, so the answer of the
// run that followed stands under the first copy. A question repeated after
// an answer is a new turn and shows again.
export function shownItems(items: Item[]): Item[] {
  const out: Item[] = []
  let asked: string | null = null
  for (const item of items) {
    if (item.kind === 'user') {
      if (item.message.content === asked) continue
      asked = item.message.content
    } else if (item.kind === 'assistant' && item.message.content.trim()) {
      asked = null
    }
    out.push(item)
  }
  return out
}

// The error of the run that failed last, from the stored records of an
// instance (history): the snapshot keeps only the status, the records keep
// what went wrong.
export function lastFailure(records: unknown[]): string {
  for (let i = records.length - 1; i >= 0; i--) {
    const r = records[i] as { kind?: string; status?: string; error?: string } | null
    if (r?.kind !== 'status') continue
    if (r.status === 'failed') return r.error || ''
    if (r.status === 'running' || r.status === 'completed' || r.status === 'cancelled') return ''
  }
  return ''
}

// What the header says the run is doing: the streamed answer shows that
// the model is writing, whatever the last phase was.
export function activity(conv: Conversation): string {
  if (conv.draft?.thinking) return '正在思考'
  if (conv.draft?.text) return '正在输出回复'
  return conv.progress
}

// The phrases of the latest suggestion call, shown only while nothing was
// said after it and the instance is not busy.
export function suggestions(conv: Conversation): string[] {
  if (conv.status === 'running' || conv.status === 'waiting_approval' || conv.draft) return []
  for (let i = conv.items.length - 1; i >= 0; i--) {
    const item = conv.items[i]
    if (item.kind === 'user') return []
    if (item.kind === 'tool' && item.call.name === kSuggestTool && item.state === 'done') {
      return parseSuggestions(item.call.arguments)
    }
  }
  return []
}

export function parseSuggestions(args: string): string[] {
  try {
    const parsed = JSON.parse(args)
    const list: unknown = parsed?.questions
    if (!Array.isArray(list)) return []
    const out: string[] = []
    for (const q of list) {
      if (typeof q !== 'string') continue
      const clean = q.trim().split(/\s+/).join(' ')
      if (!clean || out.includes(clean)) continue
      out.push(clean)
      if (out.length === 3) break
    }
    return out
  } catch {
    return []
  }
}

export function isBusy(conv: Conversation): boolean {
  return conv.status === 'running'
}

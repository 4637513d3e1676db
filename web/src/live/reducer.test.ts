import { describe, expect, it } from 'vitest'
import type { AgentEvent, Message, Snapshot } from '@/api/types'
import { activity, emptyConversation, fromSnapshot, lastFailure, reduce, shownItems, suggestions, type Conversation, type ToolItem } from './reducer'
import { notRun } from '@/components/chat/status'

const id = 'inst1'
const t = '2025-01-01T00:00:00Z'
const ev = (e: Partial<AgentEvent> & { type: string }): AgentEvent => ({ instance_id: id, time: t, ...e })
const msg = (m: Partial<Message> & { id: string; role: Message['role'] }): Message => ({ content: '', time: t, ...m })
const run = (events: AgentEvent[], start: Conversation = emptyConversation(id)) => events.reduce(reduce, start)
const call = (callId: string, name: string, args = '{}') => ({ id: callId, call_id: callId, name, arguments: args })

describe('reduce', () => {
  it('streams text into a draft that the assistant message replaces', () => {
    let c = run([
      ev({ type: 'instance.status', status: 'running' }),
      ev({ type: 'message', message: msg({ id: 'u1', role: 'user', content: '你好' }) }),
      ev({ type: 'loop.prepare', text: '等待模型响应' }),
      ev({ type: 'generating' }),
      ev({ type: 'thinking.delta', text: '想' }),
      ev({ type: 'thinking.done' }),
      ev({ type: 'message.delta', text: '你' }),
      ev({ type: 'message.delta', text: '好！' }),
    ])
    expect(c.status).toBe('running')
    expect(c.progress).toBe('等待模型响应')
    expect(c.draft).toMatchObject({ text: '你好！', reasoning: '想', thinking: false })
    c = run([ev({ type: 'message', message: msg({ id: 'a1', role: 'assistant', content: '你好！' }) }), ev({ type: 'instance.completed', status: 'completed' })], c)
    expect(c.draft).toBeNull()
    expect(c.items.map((i) => i.kind)).toEqual(['user', 'assistant'])
    expect(c.status).toBe('completed')
    expect(c.progress).toBe('')
  })

  it('places the answer before the tool calls announced while it streamed', () => {
    const c = run([
      ev({ type: 'message', message: msg({ id: 'u1', role: 'user', content: 'q' }) }),
      ev({ type: 'generating' }),
      ev({ type: 'message.delta', text: '我来看看' }),
      ev({ type: 'tool.pending', tool_call: call('c1', 'Read', '{"path":') }),
      ev({ type: 'message', message: msg({ id: 'a1', role: 'assistant', content: '我来看看' }) }),
      ev({ type: 'tool.pending', tool_call: call('c1', 'Read', '{"path":"a.txt"}') }),
    ])
    expect(c.items.map((i) => i.key)).toEqual(['u1', 'a1', 'c1'])
    const tool = c.items[2] as ToolItem
    expect(tool.state).toBe('running')
    expect(tool.call.arguments).toBe('{"path":"a.txt"}')
    expect(c.progress).toBe('正在调用 Read')
  })

  it('completes a tool call once, whichever of its two events comes first', () => {
    const toolMsg = msg({ id: 'm2', role: 'tool', content: 'ok', tool_call: call('c1', 'Read'), tool_result: { call_id: 'c1', name: 'Read', output: 'ok' } })
    const completed = ev({ type: 'tool.completed', tool_call: call('c1', 'Read'), tool_result: { call_id: 'c1', name: 'Read', output: 'ok' }, message: toolMsg, duration_ms: 12 })
    const message = ev({ type: 'message', message: toolMsg })
    for (const order of [[completed, message], [message, completed]]) {
      const c = run([ev({ type: 'tool.pending', tool_call: call('c1', 'Read') }), ...order])
      expect(c.items).toHaveLength(1)
      expect(c.items[0]).toMatchObject({ state: 'done', output: 'ok' })
    }
    const failed = run([ev({ type: 'tool.completed', tool_call: call('c2', 'Shell'), tool_result: { call_id: 'c2', name: 'Shell', output: 'boom', is_error: true }, is_error: true })])
    expect(failed.items[0]).toMatchObject({ state: 'error', output: 'boom' })
  })

  it('ends a text-less model call without carrying its draft into the next one', () => {
    // A call that only asks for a tool, then a question pause, then the answer.
    let c = run([
      ev({ type: 'message', message: msg({ id: 'u1', role: 'user', content: 'q' }) }),
      ev({ type: 'generating' }),
      ev({ type: 'tool.pending', tool_call: call('c1', 'Glob') }),
      ev({ type: 'loop.step', step: 1, usage: { input_tokens: 5, output_tokens: 1, total_tokens: 6 } }),
    ])
    expect(c.draft).toBeNull()
    c = run([
      ev({ type: 'tool.completed', tool_call: call('c1', 'Glob'), tool_result: { call_id: 'c1', name: 'Glob', output: 'a' } }),
      ev({ type: 'generating' }),
      ev({ type: 'tool.pending', tool_call: call('c2', 'AskQuestion') }),
      ev({ type: 'tool.approval_required', status: 'waiting_approval', pause: { kind: 'question', call_id: 'c2', name: 'AskQuestion', arguments: '{}' } }),
    ], c)
    expect(c.draft).toBeNull()
    expect((c.items[2] as ToolItem).state).toBe('waiting')
    c = run([
      ev({ type: 'tool.completed', tool_call: call('c2', 'AskQuestion'), tool_result: { call_id: 'c2', name: 'AskQuestion', output: '{}' } }),
      ev({ type: 'instance.status', status: 'running' }),
      ev({ type: 'generating' }),
      ev({ type: 'message.delta', text: '好' }),
      ev({ type: 'message', message: msg({ id: 'a1', role: 'assistant', content: '好' }) }),
    ], c)
    expect(c.items.map((i) => i.key)).toEqual(['u1', 'c1', 'c2', 'a1'])
    // A draft that was interrupted keeps its place only while it has text.
    const cut = run([ev({ type: 'generating' }), ev({ type: 'instance.status', status: 'waiting_approval' })])
    expect(cut.draft).toBeNull()
  })

  it('collects pauses, marks approvals as waiting and clears them as calls finish', () => {
    let c = run([
      ev({ type: 'tool.pending', tool_call: call('c1', 'Shell', '{"command":"ls"}') }),
      ev({ type: 'tool.approval_required', status: 'waiting_approval', pause: { kind: 'approval', call_id: 'c1', name: 'Shell', arguments: '{"command":"ls"}' } }),
      ev({ type: 'tool.approval_required', status: 'waiting_approval', pause: { kind: 'question', call_id: 'c2', name: 'AskQuestion', arguments: '{}', questions: [{ id: 'q', prompt: '?', allow_other: true, multiple: false }] } }),
      ev({ type: 'tool.approval_required', status: 'waiting_approval', pause: { kind: 'question', call_id: 'c2', name: 'AskQuestion', arguments: '{}' } }),
      ev({ type: 'instance.status', status: 'waiting_approval' }),
    ])
    expect(c.status).toBe('waiting_approval')
    expect(c.pending.map((p) => p.call_id)).toEqual(['c1', 'c2'])
    expect(c.items.map((i) => [i.key, (i as ToolItem).state, (i as ToolItem).pause])).toEqual([
      ['c1', 'waiting', 'approval'],
      ['c2', 'waiting', 'question'],
    ])
    expect(c.progress).toBe('等待回答')
    c = run([ev({ type: 'tool.pending', tool_call: call('c1', 'Shell') }), ev({ type: 'tool.completed', tool_call: call('c1', 'Shell'), tool_result: { call_id: 'c1', name: 'Shell', output: 'a b' } })], c)
    expect(c.pending.map((p) => p.call_id)).toEqual(['c2'])
    expect((c.items[0] as ToolItem).state).toBe('done')
    c = run([ev({ type: 'instance.status', status: 'running' })], c)
    expect(c.pending).toEqual([])
  })

  it('ends a run on cancel or failure without leaving live parts behind', () => {
    const base = run([
      ev({ type: 'generating' }),
      ev({ type: 'message.delta', text: 'par' }),
      ev({ type: 'tool.approval_required', pause: { kind: 'approval', call_id: 'c1', name: 'Shell', arguments: '{}' } }),
    ])
    const cancelled = reduce(base, ev({ type: 'instance.status', status: 'cancelled' }))
    expect(cancelled).toMatchObject({ status: 'cancelled', pending: [], draft: null, progress: '' })
    expect((cancelled.items[0] as ToolItem).state).toBe('error')
    const failed = reduce(base, ev({ type: 'error', status: 'failed', error: 'model said no' }))
    expect(failed).toMatchObject({ status: 'failed', error: 'model said no', draft: null, pending: [] })
    expect(reduce(failed, ev({ type: 'instance.status', status: 'running' })).error).toBe('')
  })

  it('keeps todos, usage and previews current and ignores other instances and unknown kinds', () => {
    let c = run([
      ev({ type: 'todo.updated', todos: [{ id: '1', content: '写', status: 'in_progress' }] }),
      ev({ type: 'loop.step', step: 3, usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 } }),
      ev({ type: 'preview.open', preview: { path: 'a.html' } }),
      ev({ type: 'preview.update', preview: { path: 'b.html' } }),
      ev({ type: 'preview.update', preview: { path: 'a.html' } }),
      { type: 'message', instance_id: 'other', time: t, message: msg({ id: 'x', role: 'user' }) },
      ev({ type: 'something.new' }),
    ])
    expect(c.todos).toHaveLength(1)
    expect(c.step).toBe(3)
    expect(c.usage?.total_tokens).toBe(15)
    expect(c.preview?.path).toBe('a.html')
    expect(c.previewVersion).toBe(2)
    expect(c.items).toEqual([])
    c = reduce(c, ev({ type: 'todo.updated' }))
    expect(c.todos).toEqual([])
  })

  it('does not change the state it was given', () => {
    const before = emptyConversation(id)
    const frozen = JSON.stringify(before)
    reduce(before, ev({ type: 'message', message: msg({ id: 'u', role: 'user' }) }))
    reduce(before, ev({ type: 'message.delta', text: 'x' }))
    expect(JSON.stringify(before)).toBe(frozen)
  })
})

describe('fromSnapshot', () => {
  const snap: Snapshot = {
    instance: { id, status: 'waiting_approval', workspace: '/w', model_id: 'm', model: 'gpt', title: 'T', role: 'main', color: '', category_id: '', created_at: t, updated_at: t, progress: '等待批准 · Shell' },
    messages: [
      msg({ id: 'u1', role: 'user', content: 'hi' }),
      msg({ id: 'a1', role: 'assistant', content: 'hello' }),
      msg({ id: 't1', role: 'tool', content: 'out', tool_call: call('c0', 'Read'), tool_result: { call_id: 'c0', name: 'Read', output: 'out' } }),
    ],
    todos: null,
    pending: [{ kind: 'approval', call_id: 'c1', name: 'Shell', arguments: '{}' }],
  }

  it('shows the stored conversation with waiting approvals as tool entries', () => {
    const c = fromSnapshot(snap)
    expect(c.items.map((i) => i.key)).toEqual(['u1', 'a1', 'c0', 'c1'])
    expect((c.items[3] as ToolItem).state).toBe('waiting')
    expect(c.todos).toEqual([])
    expect(c.progress).toBe('等待批准 · Shell')
  })

  it('treats repeated events of stored messages as already shown', () => {
    let c = fromSnapshot(snap)
    c = reduce(c, ev({ type: 'message', message: snap.messages![1] }))
    c = reduce(c, ev({ type: 'message', message: snap.messages![2] }))
    expect(c.items).toHaveLength(4)
  })

  it('keeps the open preview when the same instance is read again', () => {
    const prev = { ...emptyConversation(id), preview: { path: 'r.html' }, previewVersion: 4 }
    expect(fromSnapshot(snap, prev).preview?.path).toBe('r.html')
    expect(fromSnapshot(snap, { ...prev, instanceId: 'other' }).preview).toBeNull()
  })
})

describe('suggestions', () => {
  const suggest = (args: string, n = 's1') =>
    msg({ id: n, role: 'tool', content: 'offered', tool_call: call(n, 'SuggestNextQuestions', args), tool_result: { call_id: n, name: 'SuggestNextQuestions', output: 'offered' } })
  const withItems = (messages: Message[], status: Snapshot['instance']['status'] = 'completed') =>
    fromSnapshot({ instance: { id, status, workspace: '', model_id: '', model: '', title: '', role: 'main', color: '', category_id: '', created_at: t, updated_at: t }, messages, todos: null, pending: null })

  it('takes the phrases of the latest call until the user speaks again', () => {
    const args = JSON.stringify({ questions: ['  再 详细 一点 ', '举个例子', '再详细 一点', '换个角度', '第四个'] })
    expect(suggestions(withItems([suggest('{"questions":["旧的问题一","旧的问题二","旧的问题三"]}', 's0'), suggest(args)]))).toEqual(['再 详细 一点', '举个例子', '再详细 一点'])
    expect(suggestions(withItems([suggest(args), msg({ id: 'u', role: 'user', content: '好' })]))).toEqual([])
    expect(suggestions(withItems([suggest(args)], 'running'))).toEqual([])
    expect(suggestions(withItems([suggest('not json')]))).toEqual([])
  })
})

describe('a failed run and the turn', () => {
  it('finds the error of the failure that ended the last run', () => {
    const rec = (kind: string, status = '', error = '') => ({ kind, status, error })
    expect(lastFailure([rec('message'), rec('status', 'running'), rec('status', 'failed', 'connect refused')])).toBe('connect refused')
    // A later run that started or ended well leaves no failure.
    expect(lastFailure([rec('status', 'failed', 'old'), rec('status', 'running')])).toBe('')
    expect(lastFailure([rec('status', 'failed', 'old'), rec('status', 'completed')])).toBe('')
    expect(lastFailure([rec('message'), rec('tool')])).toBe('')
  })

  it('says the answer is being written while it streams, whatever the phase said', () => {
    let c: Conversation = { ...emptyConversation(id), status: 'running' }
    c = reduce(c, ev({ type: 'loop.prepare', text: '等待模型响应' }))
    expect(activity(c)).toBe('等待模型响应')
    c = reduce(c, ev({ type: 'thinking.delta', text: '嗯' }))
    expect(activity(c)).toBe('正在思考')
    c = reduce(c, ev({ type: 'message.delta', text: '你好' }))
    expect(activity(c)).toBe('正在输出回复')
  })

  it('shows the model that answered the step', () => {
    let c = fromSnapshot({ instance: { id, status: 'running', workspace: '', model_id: 'm1', model: 'default-model', title: '', role: 'main', color: '', category_id: '', created_at: '', updated_at: '' }, messages: [], todos: null, pending: null })
    c = reduce(c, ev({ type: 'loop.step', step: 1, model: 'picked-model' }))
    expect(c.instance?.model).toBe('picked-model')
  })

  it.each([
    ['user rejected this tool call', '已拒绝'],
    ['user skipped this tool call', '已跳过'],
    ['tool Bash is denied by policy', '已禁止'],
    ['已取消', '已取消'],
  ])('tags a call that never ran by why: %s', (output, label) => {
    expect(notRun(output)?.label).toBe(label)
  })

  it('leaves a call that ran and failed as an error', () => {
    expect(notRun('open README.md: no such file')).toBeNull()
  })
})

describe('a question asked again', () => {
  const u = (mid: string, content: string) => msg({ id: mid, role: 'user', content })
  const a = (mid: string, content: string) => msg({ id: mid, role: 'assistant', content })
  const tool = (mid: string) => msg({ id: mid, role: 'tool', content: 'ok', tool_call: call(mid, 'Read'), tool_result: { call_id: mid, name: 'Read', output: 'ok' } })
  const snap = (status: Snapshot['instance']['status'], messages: Message[]): Snapshot => ({ instance: { id, status, workspace: '', model_id: '', model: '', title: '', role: 'main', color: '', category_id: '', created_at: '', updated_at: '' }, messages, todos: null, pending: null })
  const shown = (messages: Message[]) => shownItems(fromSnapshot(snap('completed', messages)).items).map((i) => i.key)

  it.each<[string, Message[], string[]]>([
    ['a retry after a turn without an answer shows once', [u('u1', '问'), u('u2', '问'), a('a1', '答')], ['u1', 'a1']],
    ['three tries show once', [u('u1', '问'), u('u2', '问'), u('u3', '问'), a('a1', '答')], ['u1', 'a1']],
    ['the calls of the failed turn stay, the repeat goes', [u('u1', '问'), tool('c1'), u('u2', '问'), a('a1', '答')], ['u1', 'c1', 'a1']],
    ['a blank answer is no answer', [u('u1', '问'), a('a0', '  \n'), u('u2', '问')], ['u1', 'a0']],
    ['the same question after an answer is a new turn', [u('u1', '问'), a('a1', '答'), u('u2', '问'), a('a2', '答')], ['u1', 'a1', 'u2', 'a2']],
    ['another question after a failed turn shows', [u('u1', '问'), u('u2', '别的'), a('a1', '答')], ['u1', 'u2', 'a1']],
    ['the same words with other files are another question', [u('u1', '问\n[file]'), u('u2', '问'), a('a1', '答')], ['u1', 'u2', 'a1']],
    ['a question back to an earlier one is not folded', [u('u1', '问'), u('u2', '别的'), u('u3', '问')], ['u1', 'u2', 'u3']],
  ])('%s', (_name, messages, keys) => {
    expect(shown(messages)).toEqual(keys)
  })

  it('folds the repeat as it arrives live, and keeps the state itself whole', () => {
    let c = fromSnapshot(snap('failed', [u('u1', '问')]))
    c = run([
      ev({ type: 'instance.status', status: 'running' }),
      ev({ type: 'message', message: u('u2', '问') }),
      ev({ type: 'message.delta', text: '答' }),
      ev({ type: 'message', message: a('a1', '答') }),
      ev({ type: 'instance.completed', status: 'completed' }),
    ], c)
    expect(c.items.map((i) => i.key)).toEqual(['u1', 'u2', 'a1'])
    expect(shownItems(c.items).map((i) => i.key)).toEqual(['u1', 'a1'])
  })
})

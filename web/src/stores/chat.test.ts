import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { AgentEvent, Snapshot } from '@/api/types'
import { fakeFetch } from '@/testing/fetch'
import { approveBody, useChatStore } from './chat'
import { useLiveStore } from './live'

const id = 'i1'
const t = '2025-01-01T00:00:00Z'
const inst = { id, status: 'running' as const, workspace: '/w', model_id: 'm', model: 'gpt', title: 'T', role: 'main', color: '', category_id: '', created_at: t, updated_at: t }
const ev = (e: Partial<AgentEvent> & { type: string }): AgentEvent => ({ instance_id: id, time: t, ...e })

function snapshot(messages: Snapshot['messages'], status: Snapshot['instance']['status'] = 'running'): Snapshot {
  return { instance: { ...inst, status }, messages, todos: null, pending: null }
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

describe('chat store', () => {
  it('applies events that arrive while the snapshot is read', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    fakeFetch({
      [`GET /api/instances/${id}`]: async () => {
        await gate
        return { body: snapshot([{ id: 'u1', role: 'user', content: 'hi', time: t }]) }
      },
    })
    const chat = useChatStore()
    chat.wire()
    const live = useLiveStore()
    const loading = chat.load(id)
    live.dispatch(ev({ type: 'message', message: { id: 'u1', role: 'user', content: 'hi', time: t } }))
    live.dispatch(ev({ type: 'message.delta', text: '正在' }))
    live.dispatch(ev({ type: 'message.delta', text: '回答' }))
    release()
    await loading
    expect(chat.conv?.items.map((i) => i.key)).toEqual(['u1'])
    expect(chat.conv?.draft?.text).toBe('正在回答')
  })

  it('catches up from the server when the live socket opens again', async () => {
    let messages: Snapshot['messages'] = [{ id: 'u1', role: 'user', content: 'hi', time: t }]
    let status: Snapshot['instance']['status'] = 'running'
    const { calls } = fakeFetch({ [`GET /api/instances/${id}`]: () => ({ body: snapshot(messages, status) }) })
    const chat = useChatStore()
    chat.wire()
    const live = useLiveStore()
    await chat.load(id)
    live.dispatch(ev({ type: 'message.delta', text: '半句' }))
    // The connection drops; the answer finishes meanwhile.
    messages = [...messages!, { id: 'a1', role: 'assistant', content: '完整的回答', time: t }]
    status = 'completed'
    live.dispatchOpen(true)
    await vi.waitFor(() => expect(chat.conv?.status).toBe('completed'))
    expect(chat.conv?.items.map((i) => i.key)).toEqual(['u1', 'a1'])
    expect(chat.conv?.draft).toBeNull()
    expect(calls.filter((c) => c.method === 'GET')).toHaveLength(2)
  })

  it('keeps the view and the events of a failed catch-up', async () => {
    let fail = false
    fakeFetch({ [`GET /api/instances/${id}`]: () => (fail ? { status: 500, body: { error: 'database is closed' } } : { body: snapshot([{ id: 'u1', role: 'user', content: 'hi', time: t }]) }) })
    const chat = useChatStore()
    chat.wire()
    await chat.load(id)
    fail = true
    const pending = chat.catchUp()
    useLiveStore().dispatch(ev({ type: 'message.delta', text: '还在' }))
    await expect(pending).rejects.toThrow('database is closed')
    expect(chat.conv?.items).toHaveLength(1)
    expect(chat.conv?.draft?.text).toBe('还在')
    expect(chat.loadError).toBe('')
  })

  it('ignores a slow snapshot of an instance that is no longer open', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    fakeFetch({
      'GET /api/instances/old': async () => {
        await gate
        return { body: { ...snapshot(null), instance: { ...inst, id: 'old' } } }
      },
      [`GET /api/instances/${id}`]: { body: snapshot(null, 'completed') },
    })
    const chat = useChatStore()
    const first = chat.load('old')
    await chat.load(id)
    release()
    await first
    expect(chat.conv?.instanceId).toBe(id)
  })

  it('sends the message with its attachment block, and reads the server when offline', async () => {
    const { calls } = fakeFetch({
      [`POST /api/instances/${id}/messages`]: { status: 202, body: { ok: true } },
      [`GET /api/instances/${id}`]: { body: snapshot(null, 'completed') },
    })
    const chat = useChatStore()
    await chat.load(id)
    const file = { id: 'f'.repeat(32), name: 'a.txt', path: '/w/.agent/uploads/x/a.txt', rel: '.agent/uploads/x/a.txt', size: 3, mime: 'text/plain', kind: 'text' }
    await chat.send(id, '看看这个\n', [file], 'm2')
    const post = calls.find((c) => c.method === 'POST')!
    expect(post.body).toMatchObject({ model_id: 'm2' })
    expect((post.body as { content: string }).content).toMatch(/^看看这个\n\n<<<agent-files\n\{"info":.*\}\n>>>$/)
    expect(calls.filter((c) => c.method === 'GET')).toHaveLength(2)
  })

  it('shows the server message when a request is refused', async () => {
    fakeFetch({
      [`GET /api/instances/${id}`]: { body: snapshot(null, 'running') },
      [`POST /api/instances/${id}/messages`]: { status: 400, body: { error: `instance ${id} is running` } },
    })
    const chat = useChatStore()
    await chat.load(id)
    await expect(chat.send(id, 'x')).rejects.toThrow(`instance ${id} is running`)
  })

  it('turns each approval choice into the body the server expects', () => {
    expect(approveBody('c', 'approve')).toEqual({ call_id: 'c', approved: true })
    expect(approveBody('c', 'always')).toEqual({ call_id: 'c', approved: true, permanent: true })
    expect(approveBody('c', 'skip')).toEqual({ call_id: 'c', skip: true })
    expect(approveBody('c', 'reject')).toEqual({ call_id: 'c', approved: false })
  })
})

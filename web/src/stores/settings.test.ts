// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { ModelView, ToolView } from '@/api/types'
import { fakeFetch } from '@/testing/fetch'
import { bodyFromModel, maskKey, useModelsStore } from './models'
import { useToolsStore } from './tools'
import { snippetParts, useHistoryStore } from './history'
import { useGeneralStore } from './general'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

const t = '2025-01-01T00:00:00Z'
const model: ModelView = {
  id: 'm1', name: 'Mine', openai_api_key: '********cdef', openai_model: 'gpt', openai_base_url: 'http://127.0.0.1:1/v1', chat_mode: 'completions',
  system_prompt: 'long', extra_body: { temperature: 0.2 }, max_steps: 40, context_window: 8000, created_at: t, updated_at: t,
}
const tool = (name: string, enabled = true): ToolView => ({ name, description: '', permission: 'auto', default_permission: 'auto', enabled, source: 'builtin', group: '', type: '', parameters: null })

describe('models', () => {
  it('masks keys as the server does', () => {
    expect([maskKey(''), maskKey('abc'), maskKey('12345678'), maskKey('sk-123456789')]).toEqual(['', '********', '********', '********6789'])
  })

  it('sends the masked key back on edit and never the system prompt', async () => {
    const { calls } = fakeFetch({
      'PUT /api/models/m1': { body: model },
      'GET /api/settings': { body: { configured: true, default_model_id: 'm1', models: [model], preset_usages: [] } },
    })
    const store = useModelsStore()
    await store.update('m1', bodyFromModel(model))
    const put = calls[0].body as Record<string, unknown>
    expect(put.openai_api_key).toBe('********cdef')
    expect(put).not.toHaveProperty('system_prompt')
    expect(put.extra_body).toEqual({ temperature: 0.2 })
    expect(store.defaultId).toBe('m1')
  })

  it('lists a model that was stored although its creation answered an error', async () => {
    let stored: ModelView[] = []
    fakeFetch({
      'POST /api/models': () => {
        stored = [model]
        return { status: 500, body: { error: '模型已保存，子 Agent 未创建: boom' } }
      },
      'GET /api/settings': () => ({ body: { configured: true, default_model_id: 'm1', models: stored, preset_usages: [] } }),
    })
    const store = useModelsStore()
    const err = await store.create(bodyFromModel(model)).catch((e) => e)
    expect(err.message).toBe('模型已保存，子 Agent 未创建: boom')
    expect(store.models.map((m) => m.id)).toEqual(['m1'])
    const { calls } = fakeFetch({ 'POST /api/models': { status: 400, body: { error: 'openai_api_key is required' } } })
    const refused = await store.create(bodyFromModel(model)).catch((e) => e)
    expect(refused.message).toBe('openai_api_key is required')
    expect(calls.map((c) => c.method)).toEqual(['POST'])
  })

  it('names models by their names, also a hosted one while the catalogue fails', async () => {
    window.localStorage.clear()
    const hosted = (name: string, m: string, mode = 'completions') => ({ name, openai_model: m, chat_mode: mode, context_window: 0, model_type: 'chat', input_price: 0, output_price: 0 })
    fakeFetch({
      'GET /api/settings': { body: { configured: true, default_model_id: 'preset:fast', models: [model], preset_usages: [] } },
      'GET /api/auth/model-catalog': { body: { ok: true, api_key: 'sk-1', base_url: '', models: [hosted('快速模型', ' fast '), hosted('只做决策', 'decider', '')] } },
    })
    const store = useModelsStore()
    await store.refresh()
    await store.loadCatalog()
    expect(store.hosted).toEqual([{ id: 'preset:fast', name: '快速模型' }])
    expect([store.nameOf('m1'), store.nameOf('preset:fast'), store.nameOf('preset:gone'), store.nameOf('')]).toEqual(['Mine', '快速模型', 'gone', ''])

    // A later load of the app, while the account service answers 502.
    setActivePinia(createPinia())
    fakeFetch({ 'GET /api/auth/model-catalog': { status: 502, body: { error: 'bad gateway' } } })
    const again = useModelsStore()
    await expect(again.loadCatalog()).rejects.toThrow()
    expect(again.hosted).toEqual([])
    expect(again.nameOf('preset:fast')).toBe('快速模型')
  })

  it('changes a preset step limit with max_steps alone', async () => {
    const { calls } = fakeFetch({
      'PUT /api/models/preset%3Afast': { body: { ...model, id: 'preset:fast', max_steps: 80 } },
      'GET /api/settings': { body: { configured: true, default_model_id: '', models: [], preset_usages: [{ id: 'preset:fast', max_steps: 80 }] } },
    })
    const store = useModelsStore()
    await store.setPresetSteps('preset:fast', 80)
    expect(calls[0].path).toBe('/api/models/preset%3Afast')
    expect(calls[0].body).toEqual({ max_steps: 80 })
  })
})

describe('tools', () => {
  it('always sends both the flag and the permission', async () => {
    const { calls } = fakeFetch({
      'GET /api/tools': { body: [tool('Read'), tool('Shell', false)] },
      'PUT /api/tools/Shell': { body: { ...tool('Shell', false), permission: 'confirm' } },
    })
    const store = useToolsStore()
    await store.refresh()
    await store.update('Shell', { permission: 'confirm' })
    expect(calls[1].body).toEqual({ enabled: false, permission: 'confirm' })
    expect(store.list[1].permission).toBe('confirm')
  })

  it('reads the list again after a batch that failed part-way', async () => {
    let listed = [tool('Read'), tool('Shell')]
    const { calls } = fakeFetch({
      'GET /api/tools': () => ({ body: listed }),
      'PUT /api/tools/batch': () => {
        listed = [tool('Read', false), tool('Shell')]
        return { status: 400, body: { error: 'unknown tool: Nope' } }
      },
    })
    const store = useToolsStore()
    await store.refresh()
    await expect(store.setEnabled(['Read', 'Nope'], false)).rejects.toThrow('unknown tool: Nope')
    expect(calls[1].body).toEqual({ names: ['Read', 'Nope'], enabled: false })
    expect(store.list[0].enabled).toBe(false)
  })
})

describe('history', () => {
  it('splits a snippet at the hit marks', () => {
    expect(snippetParts('…前文「命中」后文')).toEqual([{ text: '…前文', hit: false }, { text: '命中', hit: true }, { text: '后文', hit: false }])
    expect(snippetParts('「a」「b」')).toEqual([{ text: 'a', hit: true }, { text: 'b', hit: true }])
    expect(snippetParts('无标记「只开不闭')).toEqual([{ text: '无标记「只开不闭', hit: false }])
    expect(snippetParts('')).toEqual([])
  })

  it('searches from the first page and steps back when a delete empties the last one', async () => {
    const { calls } = fakeFetch({
      'GET /api/history': (c) => ({ body: { items: [], total: c.query.get('page') === '3' ? 41 : 40, page: Number(c.query.get('page')), page_size: 20 } }),
      'DELETE /api/history': { body: { ok: true } },
    })
    const store = useHistoryStore()
    await store.goTo(3)
    await store.search('  需求 ')
    expect(calls[1].query.get('page')).toBe('1')
    expect(calls[1].query.get('q')).toBe('需求')
    await store.goTo(3)
    await store.remove(['x'])
    expect(calls.at(-2)!.body).toEqual({ ids: ['x'] })
    expect(calls.at(-1)!.query.get('page')).toBe('2')
  })
})

describe('general', () => {
  it('saves the whole group and shows what the server read back', async () => {
    const sent = { experience_enabled: false, experience_read_limit: 100, agent_open_enabled: true, subagent_max_count: 20 }
    const { calls } = fakeFetch({ 'PUT /api/general': (c) => ({ body: c.body }) })
    const store = useGeneralStore()
    await store.save(sent)
    expect(calls[0].body).toEqual(sent)
    expect(store.value).toEqual(sent)
  })

  it('passes the server refusal on', async () => {
    fakeFetch({ 'PUT /api/general': { status: 400, body: { error: 'experience_read_limit must be >= 1' } } })
    const store = useGeneralStore()
    await expect(store.save({ experience_enabled: true, experience_read_limit: 0, agent_open_enabled: false, subagent_max_count: 1 })).rejects.toThrow('experience_read_limit must be >= 1')
  })
})

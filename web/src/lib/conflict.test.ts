import { describe, expect, it } from 'vitest'
import { ApiError } from '@/api/http'
import { mergeFields, saveVersioned, storedNow, type Choice } from './conflict'

interface Form {
  title: string
  notes: string
}
interface Rec extends Form {
  updated_at: string
}

const stale = (current: Rec) => new ApiError(409, 'the record was changed elsewhere', '/x', 'PATCH', current)

// A store of one record that refuses a save of an older version, as the
// server does.
function server(first: Rec) {
  let rec = first
  let n = 0
  const saves: { form: Form; version: unknown }[] = []
  return {
    saves,
    now: () => rec,
    change: (f: Partial<Form>) => (rec = { ...rec, ...f, updated_at: `v${++n}` }),
    save: async (form: Form, version: unknown): Promise<Rec> => {
      saves.push({ form, version })
      if (version !== undefined && version !== rec.updated_at) throw stale(rec)
      rec = { ...form, updated_at: `v${++n}` }
      return rec
    },
  }
}

const formOf = (r: Rec): Form => ({ title: r.title, notes: r.notes })

describe('saves of a record changed elsewhere', () => {
  it.each([
    ['only mine changed a field', { title: 'A', notes: 'n' }, { title: 'B', notes: 'n' }, { title: 'B', notes: 'n' }, []],
    ['each side changed another field', { title: 'A', notes: 'theirs' }, { title: 'B', notes: 'n' }, { title: 'B', notes: 'theirs' }, []],
    ['both changed a field alike', { title: 'B', notes: 'n' }, { title: 'B', notes: 'n' }, { title: 'B', notes: 'n' }, []],
    ['both changed a field apart', { title: 'C', notes: 'n' }, { title: 'B', notes: 'n' }, { title: 'B', notes: 'n' }, ['title']],
  ])('merges field by field when %s', (_, theirs, mine, merged, clashes) => {
    expect(mergeFields({ title: 'A', notes: 'n' }, mine, theirs)).toEqual({ merged, clashes })
  })

  it('takes the stored record only from a refused save of an older version', () => {
    const rec = { title: 't', notes: '', updated_at: 'v1' }
    expect(storedNow(stale(rec))).toEqual(rec)
    expect(storedNow(new ApiError(409, 'busy', '/x'))).toBeUndefined()
    expect(storedNow(new ApiError(400, 'bad', '/x', 'PATCH', rec))).toBeUndefined()
    expect(storedNow(new Error('x'))).toBeUndefined()
  })

  it('saves over a version stored meanwhile with the fields of both sides, without asking', async () => {
    const s = server({ title: '计划甲', notes: '', updated_at: 'v0' })
    s.change({ title: '计划乙' })
    let asked = 0
    const done = await saveVersioned({
      base: { title: '计划甲', notes: '' },
      mine: { title: '计划甲', notes: '乙的备注' },
      version: 'v0',
      save: s.save,
      formOf,
      versionOf: (r: Rec) => r.updated_at,
      ask: async () => (asked++, 'mine' as Choice),
    })
    expect(asked).toBe(0)
    expect(done).toMatchObject({ kept: 'mine', met: true, record: { title: '计划乙', notes: '乙的备注' } })
    expect(s.saves.map((x) => x.version)).toEqual(['v0', 'v1'])
  })

  it.each([
    ['mine', { title: '我的', notes: '' }],
    ['theirs', { title: '他们的', notes: '' }],
  ] as const)('asks on a clash and keeps %s', async (choice, stored) => {
    const s = server({ title: '原来', notes: '', updated_at: 'v0' })
    s.change({ title: '他们的' })
    const done = await saveVersioned({
      base: { title: '原来', notes: '' },
      mine: { title: '我的', notes: '' },
      version: 'v0',
      save: s.save,
      formOf,
      versionOf: (r: Rec) => r.updated_at,
      ask: async () => choice,
    })
    expect(done.kept).toBe(choice)
    expect(formOf(done.record)).toEqual(stored)
    expect(formOf(s.now())).toEqual(stored)
  })

  it('passes other failures on as they came', async () => {
    const err = new ApiError(400, 'title is required', '/x', 'PATCH')
    await expect(
      saveVersioned({ base: {}, mine: {}, version: 'v0', save: async () => Promise.reject(err), formOf: () => ({}), versionOf: () => '' }),
    ).rejects.toBe(err)
  })
})

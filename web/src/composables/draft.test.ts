// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick, reactive, ref } from 'vue'
import { useDraft } from './draft'
import { readDraft, writeDraft } from '@/lib/drafts'

// A form as a view makes it, in a scope that ends as the view does.
function openForm(name: () => string = () => 'f') {
  const scope = effectScope()
  const form = reactive({ keyword: '', demand: '', count: 100, password: '' })
  const draft = scope.run(() =>
    useDraft(
      name,
      () => ({ keyword: form.keyword, demand: form.demand, count: form.count }),
      (d) => Object.assign(form, d),
    ),
  )!
  return { form, draft, close: () => scope.stop() }
}

describe('form drafts', () => {
  afterEach(() => window.localStorage.clear())

  it('keeps what was typed over closing and opening again, never a secret', async () => {
    const a = openForm()
    a.form.keyword = '装修'
    a.form.demand = '想找设计师'
    a.form.password = 'hunter2-secret'
    await nextTick()
    a.close()
    const b = openForm()
    expect([b.form.keyword, b.form.demand, b.form.count, b.form.password]).toEqual(['装修', '想找设计师', 100, ''])
    expect(JSON.stringify({ ...window.localStorage })).not.toContain('hunter2')
    b.close()
  })

  it('stores nothing for an untouched form, and forgets the draft once cleared', async () => {
    const a = openForm()
    a.form.keyword = 'x'
    await nextTick()
    a.form.keyword = ''
    await nextTick()
    expect(window.localStorage.length).toBe(0)
    a.form.demand = '已发送的需求'
    await nextTick()
    a.draft.clear()
    a.close()
    expect(window.localStorage.length).toBe(0)
    expect(openForm().form.demand).toBe('')
  })

  it('keeps one draft per name, a text as it is, and reads the chat drafts of before', async () => {
    writeDraft('c1', '以前的草稿')
    const name = ref('new')
    const text = ref('')
    const scope = effectScope()
    scope.run(() => useDraft(() => name.value, () => text.value, (t) => (text.value = t)))
    text.value = '新对话'
    await nextTick()
    name.value = 'c1'
    await nextTick()
    expect(text.value).toBe('以前的草稿')
    name.value = 'new'
    await nextTick()
    expect(text.value).toBe('新对话')
    expect(readDraft('')).toBe('新对话')
    name.value = 'c2'
    await nextTick()
    expect(text.value).toBe('')
    scope.stop()
  })

  it('drops a stored draft that is not one', () => {
    window.localStorage.setItem('agent-draft:f', '{not json')
    const a = openForm()
    expect(a.form.keyword).toBe('')
    a.close()
  })
})

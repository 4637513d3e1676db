import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { NotebookPage } from '@/api/workspace'
import { fakeFetch } from '@/testing/fetch'
import { pagePath } from '@/lib/notebook'
import { bodyLinks, useNotebookStore } from './notebook'

// The sanitiser itself is the browser's business (DOMPurify needs a real
// DOM); here it only has to be the one the body passes through.
vi.mock('@/lib/sanitize', () => ({ sanitizePage: (html: string) => `clean:${html}` }))

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

const t = '2025-01-01T00:00:00Z'
const page = (over: Partial<NotebookPage> = {}): NotebookPage => ({
  id: 'p1', notebook_id: 'n1', title: 'Page', body: '<p>old</p>', color: '', sort_order: 0, links: [], accessed_at: t, notebook_title: 'Book', notebook_color: '', created_at: t, updated_at: t, ...over,
})

function openStore() {
  const warnings: string[] = []
  const store = useNotebookStore()
  store.reset('n1', 'p1', (err) => warnings.push((err as Error).message))
  return { store, warnings }
}

describe('notebook store', () => {
  it.each([
    ['a notebook', 'n1', 'p1', '/notebook/n1/pages/p1'],
    ['the pages outside every notebook', '', 'p1', '/notebook/pages/p1'],
  ])('gives the path of a page in %s', (_, nb, id, want) => {
    expect(pagePath(nb, id)).toBe(want)
  })

  it('sends only the stored fields of a link back', () => {
    expect(bodyLinks(page({ links: [{ kind: 'plan_item', id: 'i1', aux: '', label: 'x', title: 'Shown', stale: true }] }))).toEqual([{ kind: 'plan_item', id: 'i1', aux: '', label: 'x' }])
  })

  it('saves title and sanitised body, with links only when given, and shows the saved page as clean', async () => {
    const { calls } = fakeFetch({
      'PUT /api/notebooks/n1/pages/p1': (c) => ({ body: page({ ...(c.body as object) }) }),
      'GET /api/notebooks/n1/pages': { body: [] },
    })
    const { store } = openStore()
    store.page = page()
    store.title = 'New'
    store.body = '<h2>new</h2><p>text</p>'
    store.edited()
    expect(store.dirty).toBe(true)
    await store.save()
    const sent = calls.find((c) => c.method === 'PUT')!.body as Record<string, unknown>
    expect(sent).toEqual({ title: 'New', body: 'clean:<h2>new</h2><p>text</p>', version: t })
    expect(store.dirty).toBe(false)
    expect(store.saving).toBe(false)
    expect(store.page?.title).toBe('New')
    await store.save([{ kind: 'plan_item', id: 'i1', aux: '', label: '' }])
    const again = calls.filter((c) => c.method === 'PUT')[1].body as Record<string, unknown>
    expect(again.links).toEqual([{ kind: 'plan_item', id: 'i1', aux: '', label: '' }])
  })

  it('flags a page changed elsewhere while it has unsaved edits, and reloads it otherwise', async () => {
    const { calls } = fakeFetch({
      'GET /api/notebooks/n1/pages': { body: [] },
      'GET /api/notebooks/n1/pages/p1': { body: page({ body: '<p>theirs</p>' }) },
    })
    const { store } = openStore()
    store.page = page()
    store.dirty = true
    expect(store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })).toBeNull()
    await vi.waitFor(() => expect(store.changedElsewhere).toBe(true))
    expect(store.body).toBe('')
    store.dirty = false
    store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })
    await vi.waitFor(() => expect(store.body).toBe('<p>theirs</p>'))
    expect(calls.some((c) => c.path === '/api/notebooks/n1/pages/p1')).toBe(true)
  })

  it('leaves a page that was deleted elsewhere', () => {
    fakeFetch({ 'GET /api/notebooks': { body: [] }, 'GET /api/notebooks/recent-pages': { body: [] }, 'GET /api/notebooks/n1/pages': { body: [] } })
    const { store } = openStore()
    store.page = page()
    expect(store.onChange({ type: 'deleted', notebook_id: 'n1', page_id: 'p1' })).toBe('/notebook/n1')
    expect(store.page).toBeNull()
  })

  it('warns of a failed page read unless the service is not served', async () => {
    fakeFetch({ 'POST /api/notebooks/n1/pages/p1/touch': { status: 500, body: { error: 'database is closed' } } })
    const { store, warnings } = openStore()
    await store.loadPage(true)
    expect(store.page).toBeNull()
    expect(warnings).toEqual(['database is closed'])
    store.unserved = true
    await store.loadPage(true)
    expect(warnings.length).toBe(1)
  })

  it('lists pages without their bodies and reads the body of the page opened', async () => {
    const listed = { ...page(), body: undefined, links: undefined }
    const { calls } = fakeFetch({
      'GET /api/notebooks/n1/pages': { body: [listed] },
      'GET /api/notebooks/n1/pages/p1': { body: page({ body: '<p>whole</p>' }) },
    })
    const { store } = openStore()
    await store.loadPages()
    await store.loadPage()
    const list = calls.find((c) => c.path === '/api/notebooks/n1/pages')
    expect(list?.query.get('view')).toBe('list')
    expect(store.pages.map((p) => p.id)).toEqual(['p1'])
    expect(store.body).toBe('<p>whole</p>')
  })

  it('takes an unknown notebook as missing, asks once and warns of nothing', async () => {
    const { calls } = fakeFetch({ 'GET /api/notebooks/n1/pages': { status: 404, body: { error: 'notebook not found' } } })
    const { store, warnings } = openStore()
    await store.loadPages()
    await store.loadPage(true)
    await store.refreshAll().catch(() => {})
    expect(store.missing).toBe('notebook')
    expect(store.missingDetail).toBe('notebook not found')
    expect(warnings).toEqual([])
    expect(calls.filter((c) => c.path.startsWith('/api/notebooks/n1')).length).toBe(1)
    store.follow('n2', '')
    expect(store.missing).toBe('')
  })

  it('takes an unknown page as missing', async () => {
    fakeFetch({ 'POST /api/notebooks/n1/pages/p1/touch': { status: 404, body: { error: 'page not found' } } })
    const { store, warnings } = openStore()
    await store.loadPage(true)
    expect(store.missing).toBe('page')
    expect(warnings).toEqual([])
  })

  it('ignores the echo of its own save and flags a change made elsewhere while typing', async () => {
    let stored = page()
    fakeFetch({
      'POST /api/notebooks/n1/pages/p1/touch': () => ({ body: stored }),
      'GET /api/notebooks/n1/pages/p1': () => ({ body: stored }),
      'PUT /api/notebooks/n1/pages/p1': (c) => {
        const b = c.body as { title: string; body: string }
        stored = page({ title: b.title, body: b.body })
        return { body: stored }
      },
    })
    const { store } = openStore()
    await store.loadPage(true)
    store.body = '<p>mine</p>'
    store.edited()
    await store.flush()
    store.body = '<p>mine, more</p>'
    store.edited()
    store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })
    await new Promise((r) => setTimeout(r, 20))
    expect(store.changedElsewhere).toBe(false)
    expect(store.body).toBe('<p>mine, more</p>')
    stored = page({ body: 'clean:<p>theirs</p>' })
    store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })
    await vi.waitFor(() => expect(store.changedElsewhere).toBe(true))
    expect(store.body).toBe('<p>mine, more</p>')
    // The edit's save goes here, not into the next test's server.
    await store.flush()
    expect(stored.body).toBe('clean:<p>mine, more</p>')
  })

  it('takes a read that overlaps its own save neither as the page nor as a change elsewhere', async () => {
    let stored = page()
    const later = () => {
      let open = () => {}
      const held = new Promise<void>((r) => (open = r))
      return { held, open }
    }
    let holdRead: ReturnType<typeof later> | null = null
    let holdWrite: ReturnType<typeof later> | null = null
    const reads: string[] = []
    fakeFetch({
      'POST /api/notebooks/n1/pages/p1/touch': () => ({ body: stored }),
      'GET /api/notebooks/n1/pages/p1': async () => {
        const now = stored
        reads.push(now.body)
        const h = holdRead
        holdRead = null
        if (h) await h.held
        return { body: now }
      },
      'PUT /api/notebooks/n1/pages/p1': async (c) => {
        const b = c.body as { title: string; body: string }
        stored = page({ title: b.title, body: b.body })
        const now = stored
        const h = holdWrite
        holdWrite = null
        if (h) await h.held
        return { body: now }
      },
    })
    const { store } = openStore()
    await store.loadPage(true)
    const settle = () => new Promise((r) => setTimeout(r, 20))

    // The echo of a first save is answered only after a second save.
    store.body = '<p>one</p>'
    store.edited()
    await store.flush()
    const lateRead = (holdRead = later())
    store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })
    await vi.waitFor(() => expect(reads).toEqual(['clean:<p>one</p>']))
    store.body = '<p>two</p>'
    store.edited()
    await store.flush()
    expect(store.dirty).toBe(false)
    lateRead.open()
    // Set aside, and the page read again.
    await vi.waitFor(() => {
      expect(store.body).toBe('<p>two</p>')
      expect(reads).toEqual(['clean:<p>one</p>', 'clean:<p>two</p>'])
    })
    await settle()
    expect(store.body).toBe('<p>two</p>')
    expect(store.changedElsewhere).toBe(false)

    // The page is read while a save is stored but not yet answered.
    const slowWrite = (holdWrite = later())
    store.body = '<p>three</p>'
    store.edited()
    const flushed = store.flush()
    await vi.waitFor(() => expect(stored.body).toBe('clean:<p>three</p>'))
    store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })
    await vi.waitFor(() => expect(reads.length).toBe(3))
    await settle()
    expect(store.changedElsewhere).toBe(false)
    slowWrite.open()
    await flushed
    await vi.waitFor(() => {
      expect(store.changedElsewhere).toBe(false)
      expect(reads.length).toBe(4)
    })
    await settle()
    expect(store.changedElsewhere).toBe(false)
    expect(store.body).toBe('<p>three</p>')

    // A change made elsewhere afterwards is still shown.
    stored = page({ body: '<p>theirs</p>' })
    store.onChange({ type: 'updated', notebook_id: 'n1', page_id: 'p1' })
    await vi.waitFor(() => expect(store.body).toBe('<p>theirs</p>'))
  })
})

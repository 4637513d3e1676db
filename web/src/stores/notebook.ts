// The notebooks, the pages of the open notebook and the open page with its
// edits. `bookId` is the open notebook ('' for the pages outside every
// notebook, null for none) and `pageId` the open page; the view sets both
// from the route. Reads of the notebooks keep their failure in `error`;
// other reads pass theirs to the view's warning, and changes throw. A
// notebook or page that the route names but the server does not know is
// `missing`: the view shows that once instead of a warning. The open page
// saves itself as the user types (`saveState` says how far it is).
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { describeFailure } from '@/api/errors'
import { ApiError } from '@/api/http'
import { createAutosave, type SaveState } from '@/lib/autosave'
import { saveVersioned } from '@/lib/conflict'
import { notebooks as api, notServed, type Notebook, type NotebookPage, type NotebookPageListed, type PageLink } from '@/api/workspace'
import type { ChangeRecord } from '@/live/workspace'
import { sanitizePage } from '@/lib/sanitize'
import { notebookTree } from '@/lib/notebook'

// The links of a page as the update route takes them.
export function bodyLinks(p: NotebookPage): PageLink[] {
  return p.links.map((l) => ({ kind: l.kind, id: l.id, aux: l.aux, label: l.label }))
}

// What the autosave stores: the page it belongs to and its texts.
interface PageText {
  notebook: string
  id: string
  title: string
  body: string
}

const kNoText: PageText = { notebook: '', id: '', title: '', body: '' }

// The fields of a page that its save merges with a version stored meanwhile.
interface PageFields {
  title: string
  body: string
}

export type Missing = '' | 'notebook' | 'page'

export const useNotebookStore = defineStore('notebook', () => {
  const books = ref<Notebook[]>([])
  // Thousands of pages are rows of a virtual list: each answer replaces the
  // whole array, so the rows need no deep proxies.
  const pages = shallowRef<NotebookPageListed[]>([])
  const recent = ref<NotebookPage[]>([])
  const page = ref<NotebookPage | null>(null)
  const title = ref('')
  const body = ref('')
  const dirty = ref(false)
  const changedElsewhere = ref(false)
  const saving = ref(false)
  const error = ref('')
  const unserved = ref(false)
  const bookId = ref<string | null>(null)
  const pageId = ref('')
  const missing = ref<Missing>('')
  const missingDetail = ref('')
  const saveState = ref<SaveState>('saved')
  const saveError = ref<unknown>(null)
  let warn: (err: unknown) => void = () => {}

  // This window's writes of the open page: how many were sent, how many
  // still wait for their answer, and whether a read that overlapped one
  // was set aside (see reloadChanged).
  let writesSent = 0
  let writesOpen = 0
  let recheck = false
  async function ownWrite<R>(write: () => Promise<R>): Promise<R> {
    writesSent++
    writesOpen++
    try {
      return await write()
    } finally {
      writesOpen--
      // Read again once the answer has been taken in as the stored version.
      if (recheck && writesOpen === 0) {
        recheck = false
        setTimeout(() => void reloadChanged(), 0)
      }
    }
  }

  const autosave = createAutosave<PageText>(
    {
      snapshot: () => (page.value ? { notebook: page.value.notebook_id, id: page.value.id, title: title.value, body: body.value } : kNoText),
      same: (a, b) => a.id === b.id && a.title === b.title && a.body === b.body,
      save: async (v) => {
        if (!v.id) return
        const read = page.value?.id === v.id ? page.value : null
        const mine: PageFields = { title: v.title, body: sanitizePage(v.body) }
        const done = await ownWrite(() =>
          saveVersioned<PageFields, NotebookPage>({
            base: read ? { title: read.title, body: read.body } : mine,
            mine,
            version: read?.updated_at,
            save: (f, version) => api.updatePage(v.notebook, v.id, { ...f, version: version as string | undefined }),
            formOf: (r) => ({ title: r.title, body: r.body }),
            versionOf: (r) => r.updated_at,
          }),
        )
        if (page.value?.id !== done.record.id) return
        if (done.kept === 'theirs') {
          show(done.record)
          return
        }
        // A field that only the other side changed was merged: the editor
        // shows it, unless it was typed into meanwhile.
        if (done.met) {
          if (done.record.title !== mine.title && title.value === v.title) title.value = done.record.title
          if (done.record.body !== mine.body && body.value === v.body) body.value = done.record.body
        }
        changedElsewhere.value = false
        saved(done.record)
      },
      onState: (st, err) => {
        saveState.value = st
        saveError.value = err
        dirty.value = st !== 'saved'
        saving.value = st === 'saving'
      },
    },
    kNoText,
  )

  // The version of the open page that this window's texts edit.
  function versionOf(id: string): string | undefined {
    return page.value?.id === id ? page.value.updated_at : undefined
  }

  // A stored version of the open page: its record is taken; the texts in
  // the editor stay as they are, since more may have been typed meanwhile.
  function saved(out: NotebookPage) {
    if (page.value?.id === out.id) page.value = out
    const i = pages.value.findIndex((p) => p.id === out.id)
    if (i >= 0) pages.value = [out, ...pages.value.slice(0, i), ...pages.value.slice(i + 1)]
  }

  const tree = computed(() => notebookTree(books.value))
  const current = computed(() => books.value.find((b) => b.id === bookId.value) ?? null)

  // A view that opens starts from nothing, as a fresh page would; onWarning
  // shows a failed read of pages.
  function reset(book: string | null, pg: string, onWarning: (err: unknown) => void) {
    books.value = []
    pages.value = []
    recent.value = []
    page.value = null
    title.value = ''
    body.value = ''
    dirty.value = false
    changedElsewhere.value = false
    saving.value = false
    error.value = ''
    unserved.value = false
    bookId.value = book
    pageId.value = pg
    missing.value = ''
    missingDetail.value = ''
    autosave.reset(kNoText)
    recheck = false
    pagesOf = undefined
    warn = onWarning
  }

  const notFound = (err: unknown) => err instanceof ApiError && err.status === 404 && err.message !== 'Not Found'

  function warnOf(err: unknown) {
    if (!unserved.value) warn(err)
  }

  // The route names another notebook or page: what was missing is
  // forgotten, and is asked again once.
  function follow(book: string | null, pg: string) {
    if (book !== bookId.value) {
      missing.value = ''
      missingDetail.value = ''
    } else if (pg !== pageId.value && missing.value === 'page') {
      missing.value = ''
      missingDetail.value = ''
    }
    bookId.value = book
    pageId.value = pg
  }

  async function loadBooks() {
    try {
      books.value = (await api.list()) ?? []
      error.value = ''
      unserved.value = false
    } catch (err) {
      error.value = describeFailure(err).detail
      unserved.value = notServed(err)
    }
    api.recent(8).then((r) => (recent.value = r ?? []), () => {})
  }

  // The first read of a notebook's pages: a second ask while it runs (the
  // live socket's first open) shares it. Later asks follow changes and
  // read afresh.
  let pagesRead: { book: string | null; done: Promise<void>; first: boolean } | null = null
  let pagesOf: string | null | undefined = undefined
  function loadPages(): Promise<void> {
    if (pagesRead && pagesRead.book === bookId.value && pagesRead.first) return pagesRead.done
    const read = { book: bookId.value, done: readPages(), first: pagesOf !== bookId.value }
    pagesRead = read
    read.done.finally(() => {
      if (pagesRead === read) pagesRead = null
      pagesOf = read.book
    })
    return read.done
  }

  async function readPages() {
    if (bookId.value === null || missing.value === 'notebook') {
      pages.value = []
      return
    }
    try {
      pages.value = (await api.pages(bookId.value)) ?? []
    } catch (err) {
      pages.value = []
      if (bookId.value && notFound(err)) {
        missing.value = 'notebook'
        missingDetail.value = (err as Error).message
        page.value = null
      } else warnOf(err)
    }
  }

  function show(p: NotebookPage) {
    page.value = p
    title.value = p.title
    body.value = p.body
    changedElsewhere.value = false
    autosave.reset({ notebook: p.notebook_id, id: p.id, title: p.title, body: p.body })
  }

  // With touch, the page counts as opened (for the recent list).
  async function loadPage(touch = false) {
    if (!pageId.value || bookId.value === null || missing.value) {
      page.value = null
      return
    }
    try {
      show(touch ? await api.touch(bookId.value, pageId.value) : await api.page(bookId.value, pageId.value))
    } catch (err) {
      page.value = null
      if (notFound(err)) {
        missing.value = 'page'
        missingDetail.value = (err as Error).message
      } else warnOf(err)
    }
  }

  // After a reconnect; a page with unsaved edits stays as it is, and what
  // is known to be missing is not asked for again.
  async function refreshAll() {
    await loadBooks()
    await loadPages()
    if (page.value && !dirty.value) await loadPage()
  }

  // A change of the open page from elsewhere, or the echo of its own save.
  // A read that overlaps a write of this window's tells nothing: it may
  // answer with a version older than the one just stored (the echo of an
  // earlier save, answered late), which would replace what was typed since,
  // or with the version still on its way, which would look like a change
  // from elsewhere. It is set aside, and the page is read again once the
  // writes are answered; a change made elsewhere meanwhile is seen then.
  async function reloadChanged() {
    const p = page.value
    if (!p || bookId.value === null) return
    const sent = writesSent
    const overlapped = writesOpen > 0
    let out: NotebookPage
    try {
      out = await api.page(bookId.value, p.id)
    } catch (err) {
      warnOf(err)
      return
    }
    if (page.value?.id !== out.id) return
    if (overlapped || writesSent !== sent) {
      if (writesOpen > 0) recheck = true
      else setTimeout(() => void reloadChanged(), 0)
      return
    }
    const mine = autosave.saved()
    if (mine.id === out.id && mine.title === out.title && sanitizePage(mine.body) === out.body) return
    if (dirty.value) changedElsewhere.value = true
    else show(out)
  }

  // Changes made elsewhere (an agent, another window) show at once; a page
  // with unsaved edits is only flagged. Returns where to go when the open
  // page was deleted.
  function onChange(c: ChangeRecord): string | null {
    if (c.page_id === '' || c.type === 'deleted' || c.type === 'created' || c.type === 'moved') loadBooks()
    if ((c.notebook_id ?? '') === (bookId.value ?? '#')) loadPages()
    if (!page.value || c.page_id !== page.value.id) return null
    if (c.type === 'deleted') {
      page.value = null
      return bookId.value ? `/notebook/${bookId.value}` : '/notebook'
    }
    void reloadChanged()
    return null
  }

  // The title or the body changed in the editor.
  function edited() {
    autosave.edit()
  }

  // Saves what is typed now and waits for it; throws when it failed.
  async function flush() {
    await autosave.flush()
    if (autosave.state() === 'failed') throw saveError.value
  }

  // Saves the title and the body (sanitised) now, and the links when given.
  async function save(links?: PageLink[]): Promise<NotebookPage | undefined> {
    const p = page.value
    if (!p) return undefined
    await flush()
    if (!links) return page.value ?? undefined
    const out = await ownWrite(() =>
      api.updatePage(p.notebook_id, p.id, { title: title.value, body: sanitizePage(body.value), links, version: versionOf(p.id) }),
    )
    show(out)
    loadPages()
    return out
  }

  // On the way out of the page (a reload, a closed window): what is not
  // saved yet goes out in a request that outlives the page. Says whether
  // anything was left unsaved.
  function unsavedAtExit(): boolean {
    const st = autosave.state()
    if (st === 'saved') return false
    const p = page.value
    if (st === 'pending' && p && !autosave.inFlight()) {
      api.updatePage(p.notebook_id, p.id, { title: title.value, body: sanitizePage(body.value), version: versionOf(p.id) }, { keepalive: true }).catch(() => {})
    }
    return true
  }

  return {
    books, pages, recent, page, title, body, dirty, changedElsewhere, saving, error, unserved, bookId, pageId, tree, current,
    missing, missingDetail, saveState, saveError,
    reset, follow, loadBooks, loadPages, loadPage, refreshAll, onChange, edited, flush, save, unsavedAtExit,
  }
})

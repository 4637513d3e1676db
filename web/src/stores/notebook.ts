// The notebooks, the pages of the open notebook and the open page with its
// edits. `bookId` is the open notebook ('' for the pages outside every
// notebook, null for none) and `pageId` the open page; the view sets both
// from the route. Reads of the notebooks keep their failure in `error`;
// other reads pass theirs to the view's warning, and changes throw.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText } from '@/api/http'
import { notebooks as api, notServed, type Notebook, type NotebookPage, type PageLink } from '@/api/workspace'
import type { ChangeRecord } from '@/live/workspace'
import { sanitizePage } from '@/lib/sanitize'
import { notebookTree } from '@/views/workspace/notebook'

// The links of a page as the update route takes them.
export function bodyLinks(p: NotebookPage): PageLink[] {
  return p.links.map((l) => ({ kind: l.kind, id: l.id, aux: l.aux, label: l.label }))
}

export const useNotebookStore = defineStore('notebook', () => {
  const books = ref<Notebook[]>([])
  const pages = ref<NotebookPage[]>([])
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
  let warn: (text: string) => void = () => {}

  const tree = computed(() => notebookTree(books.value))
  const current = computed(() => books.value.find((b) => b.id === bookId.value) ?? null)

  // A view that opens starts from nothing, as a fresh page would; onWarning
  // shows a failed read of pages.
  function reset(book: string | null, pg: string, onWarning: (text: string) => void) {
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
    warn = onWarning
  }

  function warnOf(err: unknown) {
    if (!unserved.value) warn(errorText(err))
  }

  async function loadBooks() {
    try {
      books.value = (await api.list()) ?? []
      error.value = ''
      unserved.value = false
    } catch (err) {
      error.value = errorText(err)
      unserved.value = notServed(err)
    }
    api.recent(8).then((r) => (recent.value = r ?? []), () => {})
  }

  async function loadPages() {
    if (bookId.value === null) {
      pages.value = []
      return
    }
    try {
      pages.value = (await api.pages(bookId.value)) ?? []
    } catch (err) {
      warnOf(err)
    }
  }

  function show(p: NotebookPage) {
    page.value = p
    title.value = p.title
    body.value = p.body
    dirty.value = false
    changedElsewhere.value = false
  }

  // With touch, the page counts as opened (for the recent list).
  async function loadPage(touch = false) {
    if (!pageId.value || bookId.value === null) {
      page.value = null
      return
    }
    try {
      show(touch ? await api.touch(bookId.value, pageId.value) : await api.page(bookId.value, pageId.value))
    } catch (err) {
      page.value = null
      warnOf(err)
    }
  }

  // After a reconnect; a page with unsaved edits stays as it is.
  async function refreshAll() {
    await loadBooks()
    await loadPages()
    if (page.value && !dirty.value) await loadPage()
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
    if (dirty.value) changedElsewhere.value = true
    else loadPage()
    return null
  }

  function edited() {
    dirty.value = page.value ? title.value !== page.value.title || body.value !== page.value.body : false
  }

  // Saves the title and the body (sanitised), and the links when given.
  async function save(links?: PageLink[]): Promise<NotebookPage | undefined> {
    const p = page.value
    if (!p) return undefined
    saving.value = true
    try {
      const out = await api.updatePage(p.notebook_id, p.id, { title: title.value, body: sanitizePage(body.value), ...(links ? { links } : {}) })
      show(out)
      loadPages()
      return out
    } finally {
      saving.value = false
    }
  }

  return {
    books, pages, recent, page, title, body, dirty, changedElsewhere, saving, error, unserved, bookId, pageId, tree, current,
    reset, loadBooks, loadPages, loadPage, refreshAll, onChange, edited, save,
  }
})

// The file library: its folder on disk, the folder shown, the folder tree
// beside it (read one level at a time as it opens), and a search over
// names, tags and contents. Reads of the workspace keep their failure in
// `error`; a failed listing goes to the view's warning; changes throw.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { rawRows, usePagedSource } from '@/composables/paged'
import { errorText } from '@/api/http'
import { archive as api, notServed, type ArchiveEntry, type ArchiveHit, type ArchiveWorkspace, type Tag } from '@/api/workspace'

export interface ArchiveQuery {
  q: string
  scope: string
  tag: string | null
}

export const useArchiveStore = defineStore('archive', () => {
  const ws = ref<ArchiveWorkspace | null>(null)
  const dir = ref('')
  // A folder may hold ten thousand files: its entries and the hits of a
  // search are the rows of a virtual table, held plain.
  const listing = usePagedSource<ArchiveEntry>()
  const entries = listing.rows
  const folders = ref<Record<string, ArchiveEntry[]>>({})
  const open = ref<Record<string, boolean>>({ '': true })
  const hits = shallowRef<readonly ArchiveHit[] | null>(null)
  const tags = ref<Tag[]>([])
  const query = ref<ArchiveQuery>({ q: '', scope: 'all', tag: null })
  const error = ref('')
  const unserved = ref(false)
  let warn: (text: string) => void = () => {}

  // A view that opens starts from nothing, as a fresh page would.
  function reset(onWarning: (text: string) => void) {
    ws.value = null
    dir.value = ''
    listing.replace([])
    folders.value = {}
    open.value = { '': true }
    hits.value = null
    tags.value = []
    query.value = { q: '', scope: 'all', tag: null }
    error.value = ''
    unserved.value = false
    warn = onWarning
  }

  async function loadWorkspace() {
    try {
      ws.value = await api.workspace()
      error.value = ''
      unserved.value = false
    } catch (err) {
      error.value = errorText(err)
      unserved.value = notServed(err)
    }
  }

  async function loadDir() {
    if (!ws.value?.root_path) return
    try {
      listing.replace(await api.list(dir.value))
    } catch (err) {
      warn(errorText(err))
    }
    api.tags().then((t) => (tags.value = t ?? []), () => {})
  }

  // Only a library with a folder has entries to ask for.
  async function loadFolders(path: string) {
    if (!ws.value?.root_path) return
    try {
      folders.value = { ...folders.value, [path]: (await api.list(path, true)) ?? [] }
    } catch {
      // the tree keeps what it had
    }
  }

  // Reads again all that is shown: the workspace, the folder, every open
  // branch of the tree and the search.
  async function refresh() {
    await loadWorkspace()
    await Promise.all([loadDir(), ...Object.keys(open.value).filter((k) => open.value[k]).map(loadFolders)])
    if (hits.value) await search().catch((err) => warn(errorText(err)))
  }

  // Searches by the query; an empty query (no text, no tag) ends the
  // search.
  async function search() {
    const text = query.value.q.trim()
    if (!text && !query.value.tag) {
      hits.value = null
      return
    }
    try {
      hits.value = rawRows(await api.search({ q: text, tag_id: query.value.tag ?? undefined, scope: query.value.scope }))
    } catch (err) {
      // A failed search shows as one that found nothing.
      hits.value = rawRows<ArchiveHit>([])
      throw err
    }
  }

  async function setWorkspace(path: string) {
    ws.value = await api.setWorkspace(path)
    dir.value = ''
    folders.value = {}
    refresh()
  }

  async function scan() {
    try {
      ws.value = await api.scan()
    } finally {
      loadDir()
    }
  }

  function go(path: string) {
    dir.value = path
    hits.value = null
    loadDir()
  }

  function toggle(path: string) {
    open.value = { ...open.value, [path]: !open.value[path] }
    if (open.value[path]) loadFolders(path)
  }

  return { ws, dir, entries, folders, open, hits, tags, query, error, unserved, reset, loadWorkspace, loadDir, loadFolders, refresh, search, setWorkspace, scan, go, toggle }
})

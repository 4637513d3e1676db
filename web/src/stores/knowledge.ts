// The knowledge base: its folder tree, the folder shown with an optional
// keyword filter, the file count, and the file types it accepts. A failed
// read is kept in `error`; changes throw.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { usePagedSource } from '@/composables/paged'
import { errorText } from '@/api/http'
import { knowledge as api, notServed, type KnowledgeNode } from '@/api/workspace'

// The folders in tree order, each with its depth (shown at most as deep as
// the bound); a folder whose parent is missing, or that stands in a loop,
// is left out.
export function folderTree(all: KnowledgeNode[], bound = 12): { folder: KnowledgeNode; depth: number }[] {
  const out: { folder: KnowledgeNode; depth: number }[] = []
  const seen = new Set<string>()
  const walk = (pid: string, depth: number) => {
    for (const f of all.filter((x) => x.parent_id === pid)) {
      if (seen.has(f.id)) continue
      seen.add(f.id)
      out.push({ folder: f, depth: Math.min(depth, bound) })
      walk(f.id, depth + 1)
    }
  }
  walk('', 0)
  return out
}

// The folders from the top down to id (not the top itself).
export function folderPath(all: KnowledgeNode[], id: string, bound = 12): KnowledgeNode[] {
  const out: KnowledgeNode[] = []
  let p = id
  while (p && out.length < bound) {
    const f = all.find((x) => x.id === p)
    if (!f) break
    out.unshift(f)
    p = f.parent_id
  }
  return out
}

export const useKnowledgeStore = defineStore('knowledge', () => {
  const folders = ref<KnowledgeNode[]>([])
  // The shown folder's entries: the rows of a virtual table, held plain.
  const listing = usePagedSource<KnowledgeNode>()
  const nodes = listing.rows
  const parent = ref('')
  const keyword = ref('')
  const accept = ref<string[]>([])
  const count = ref(0)
  const error = ref('')
  const unserved = ref(false)

  const tree = computed(() => folderTree(folders.value))
  const crumbs = computed(() => folderPath(folders.value, parent.value))

  // A view that opens starts from nothing, as a fresh page would.
  function reset() {
    folders.value = []
    listing.replace([])
    parent.value = ''
    keyword.value = ''
    accept.value = []
    count.value = 0
    error.value = ''
    unserved.value = false
  }

  async function load() {
    try {
      const [t, n, c] = await Promise.all([api.tree(), api.nodes({ parentId: parent.value, keyword: keyword.value.trim() }), api.count()])
      folders.value = t?.items ?? []
      listing.replace(n?.items)
      count.value = c?.count ?? 0
      error.value = ''
    } catch (err) {
      error.value = errorText(err)
      unserved.value = notServed(err)
    }
  }

  function loadAccept() {
    api.accept().then((a) => (accept.value = a?.extensions ?? []), () => {})
  }

  function go(id: string) {
    parent.value = id
    keyword.value = ''
    load()
  }

  // The files of a list whose type the knowledge base does not take.
  function refused(files: File[]): File[] {
    return files.filter((f) => !accept.value.some((e) => f.name.toLowerCase().endsWith(e)))
  }

  return { folders, nodes, parent, keyword, accept, count, error, unserved, tree, crumbs, reset, load, loadAccept, go, refused }
})

// The instance list of the chat page and the category tree it is sorted
// into. Live events keep the statuses current; a user message may change
// a title, so it triggers a fresh read of the list.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { categories as categoryApi, instances as instanceApi } from '@/api/endpoints'
import type { AgentEvent, SessionCategory, SnapshotInstance } from '@/api/types'
import { errorText } from '@/api/http'
import { forgetDraft } from '@/lib/drafts'
import { useLiveStore } from './live'

export interface CategoryNode {
  category: SessionCategory
  children: CategoryNode[]
  instances: SnapshotInstance[]
}

export const kListLimit = 200

// Builds the tree; a category whose parent is missing, or whose parent
// chain loops, is shown at the top level.
export function buildTree(cats: SessionCategory[], list: SnapshotInstance[]): { roots: CategoryNode[]; loose: SnapshotInstance[] } {
  const nodes = new Map<string, CategoryNode>()
  for (const c of cats) nodes.set(c.id, { category: c, children: [], instances: [] })
  const roots: CategoryNode[] = []
  const parentOf = (id: string) => nodes.get(id)?.category.parent_id ?? ''
  for (const node of nodes.values()) {
    const pid = node.category.parent_id
    let ok = !!pid && nodes.has(pid)
    if (ok) {
      const seen = new Set<string>([node.category.id])
      for (let cur = pid; cur; cur = parentOf(cur)) {
        if (seen.has(cur)) {
          ok = false
          break
        }
        seen.add(cur)
      }
    }
    if (ok) nodes.get(pid)!.children.push(node)
    else roots.push(node)
  }
  const loose: SnapshotInstance[] = []
  for (const inst of list) {
    const node = inst.category_id ? nodes.get(inst.category_id) : undefined
    if (node) node.instances.push(inst)
    else loose.push(inst)
  }
  const byTitle = (a: CategoryNode, b: CategoryNode) => a.category.title.localeCompare(b.category.title, 'zh-CN')
  const sortAll = (ns: CategoryNode[]) => {
    ns.sort(byTitle)
    ns.forEach((n) => sortAll(n.children))
  }
  sortAll(roots)
  return { roots, loose }
}

// Ids of a category and every category below it.
export function descendants(cats: SessionCategory[], id: string): Set<string> {
  const out = new Set<string>([id])
  let grew = true
  while (grew) {
    grew = false
    for (const c of cats) {
      if (c.parent_id && out.has(c.parent_id) && !out.has(c.id)) {
        out.add(c.id)
        grew = true
      }
    }
  }
  return out
}

export const useInstancesStore = defineStore('instances', () => {
  const list = ref<SnapshotInstance[]>([])
  const categories = ref<SessionCategory[]>([])
  const loaded = ref(false)
  const error = ref('')
  let refreshTimer: ReturnType<typeof setTimeout> | null = null
  let wired = false

  const tree = computed(() => buildTree(categories.value, list.value))

  async function refresh() {
    try {
      const [insts, cats] = await Promise.all([instanceApi.list(kListLimit), categoryApi.list()])
      list.value = insts ?? []
      categories.value = cats ?? []
      error.value = ''
    } catch (err) {
      error.value = errorText(err)
      throw err
    } finally {
      loaded.value = true
    }
  }

  function scheduleRefresh(ms = 300) {
    if (refreshTimer) return
    refreshTimer = setTimeout(() => {
      refreshTimer = null
      refresh().catch(() => {})
    }, ms)
  }

  function replace(inst: SnapshotInstance) {
    const idx = list.value.findIndex((i) => i.id === inst.id)
    if (idx >= 0) list.value.splice(idx, 1, inst)
    else if (inst.role === 'main' && !inst.parent_id) list.value.unshift(inst)
  }

  function onEvent(ev: AgentEvent) {
    const idx = list.value.findIndex((i) => i.id === ev.instance_id)
    if (ev.type === 'message' && ev.message?.role === 'user') {
      scheduleRefresh()
      return
    }
    if (idx < 0) return
    const cur = list.value[idx]
    if (ev.type === 'instance.status' && ev.status) list.value.splice(idx, 1, { ...cur, status: ev.status })
    else if (ev.type === 'instance.completed') list.value.splice(idx, 1, { ...cur, status: 'completed', progress: '' })
    else if (ev.type === 'error') list.value.splice(idx, 1, { ...cur, status: 'failed', progress: '' })
  }

  function wire() {
    if (wired) return
    wired = true
    const live = useLiveStore()
    live.onEvent(onEvent)
    live.onOpen((reconnected) => {
      if (reconnected) scheduleRefresh(0)
    })
  }

  async function create(body: { title?: string; model_id?: string } = {}) {
    const inst = await instanceApi.create(body)
    replace(inst)
    return inst
  }

  async function rename(id: string, title: string) {
    replace(await instanceApi.rename(id, title))
  }

  async function setColor(id: string, color: string) {
    replace(await instanceApi.setColor(id, color))
  }

  async function setCategory(id: string, categoryId: string) {
    replace(await instanceApi.setCategory(id, categoryId))
  }

  async function remove(id: string) {
    await instanceApi.remove(id)
    forgetDraft(id)
    list.value = list.value.filter((i) => i.id !== id)
  }

  async function createCategory(title: string, parentId = '') {
    const c = await categoryApi.create({ title, parent_id: parentId })
    categories.value = [c, ...categories.value]
    return c
  }

  function putCategory(c: SessionCategory) {
    const idx = categories.value.findIndex((x) => x.id === c.id)
    if (idx >= 0) categories.value.splice(idx, 1, c)
  }

  async function renameCategory(id: string, title: string) {
    putCategory(await categoryApi.rename(id, title))
  }

  async function setCategoryColor(id: string, color: string) {
    putCategory(await categoryApi.setColor(id, color))
  }

  async function moveCategory(id: string, parentId: string) {
    putCategory(await categoryApi.move(id, parentId))
  }

  async function removeCategory(id: string) {
    const res = await categoryApi.remove(id)
    const moved = new Set(res.session_ids ?? [])
    categories.value = categories.value
      .filter((c) => c.id !== id)
      .map((c) => (c.parent_id === id ? { ...c, parent_id: res.parent_id } : c))
    list.value = list.value.map((i) => (moved.has(i.id) ? { ...i, category_id: res.parent_id } : i))
  }

  return {
    list,
    categories,
    loaded,
    error,
    tree,
    refresh,
    wire,
    onEvent,
    create,
    rename,
    setColor,
    setCategory,
    remove,
    createCategory,
    renameCategory,
    setCategoryColor,
    moveCategory,
    removeCategory,
    replace,
  }
})

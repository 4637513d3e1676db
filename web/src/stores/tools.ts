// Agent tools with their enabled flags and permissions.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { tools as toolsApi } from '@/api/endpoints'
import type { Permission, ToolView } from '@/api/types'
import { tracked } from './read'

export const kPermissions: { value: Permission; label: string }[] = [
  { value: 'auto', label: '自动运行' },
  { value: 'confirm', label: '需要批准' },
  { value: 'deny', label: '禁止' },
]

export const useToolsStore = defineStore('tools', () => {
  const list = ref<ToolView[]>([])
  const error = ref('')
  const loading = ref(false)

  function put(t: ToolView) {
    const idx = list.value.findIndex((x) => x.name === t.name)
    if (idx >= 0) list.value.splice(idx, 1, t)
  }

  // A read asked for while another one runs joins it: that answer is as
  // new as a second one would be, and the list is not sent twice.
  let reading: Promise<ToolView[]> | null = null
  function read() {
    reading ??= toolsApi
      .list()
      .then((got) => got ?? [])
      .finally(() => (reading = null))
    return reading
  }

  function refresh() {
    return tracked(error, async () => {
      list.value = await read()
    }, loading)
  }

  // A read ahead of the page's first open, while the app is idle: it fills
  // only a list still empty and is silent when it fails, as the page reads
  // the list again when it opens and tells of a failure then.
  async function prefetch() {
    if (list.value.length) return
    try {
      const got = await read()
      if (!list.value.length) list.value = got
    } catch {
      // the page's own read reports it
    }
  }

  // The route takes the whole preference: both values are always sent.
  async function update(name: string, change: { enabled?: boolean; permission?: Permission }) {
    const cur = list.value.find((t) => t.name === name)
    const enabled = change.enabled ?? cur?.enabled ?? true
    const permission = change.permission ?? cur?.permission ?? 'auto'
    put(await toolsApi.update(name, { enabled, permission }))
  }

  // A batch that fails part-way has changed the tools before the failing
  // one, so the list is read again either way.
  async function setEnabled(names: string[], enabled: boolean) {
    try {
      const res = await toolsApi.batch(names, enabled)
      for (const t of res.items ?? []) put(t)
    } catch (err) {
      await refresh().catch(() => {})
      throw err
    }
  }

  return { list, error, loading, refresh, prefetch, update, setEnabled }
})

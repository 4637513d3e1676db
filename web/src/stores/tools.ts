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

  function refresh() {
    return tracked(error, async () => {
      list.value = (await toolsApi.list()) ?? []
    }, loading)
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

  return { list, error, loading, refresh, update, setEnabled }
})

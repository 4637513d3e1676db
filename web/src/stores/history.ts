// Pages of stored conversations, the text search over them, and token usage.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { history as historyApi } from '@/api/endpoints'
import type { HistorySession, TokenUsage } from '@/api/types'
import { errorText } from '@/api/http'
import { forgetDraft } from '@/lib/drafts'

// Splits a search snippet into plain and matched parts: the server marks
// the hit with 「 and 」.
export function snippetParts(snippet: string): { text: string; hit: boolean }[] {
  const parts: { text: string; hit: boolean }[] = []
  let rest = snippet
  while (rest) {
    const open = rest.indexOf('「')
    const close = open >= 0 ? rest.indexOf('」', open + 1) : -1
    if (open < 0 || close < 0) {
      parts.push({ text: rest, hit: false })
      break
    }
    if (open > 0) parts.push({ text: rest.slice(0, open), hit: false })
    parts.push({ text: rest.slice(open + 1, close), hit: true })
    rest = rest.slice(close + 1)
  }
  return parts
}

export const useHistoryStore = defineStore('history', () => {
  const items = ref<HistorySession[]>([])
  const total = ref(0)
  const page = ref(1)
  const pageSize = ref(20)
  const query = ref('')
  const usage = ref<TokenUsage | null>(null)
  const loading = ref(false)
  const error = ref('')
  let seq = 0

  async function load() {
    const mine = ++seq
    loading.value = true
    try {
      const res = await historyApi.list({ page: page.value, page_size: pageSize.value, q: query.value.trim() || undefined })
      if (mine !== seq) return
      items.value = res.items ?? []
      total.value = res.total
      error.value = ''
    } catch (err) {
      if (mine !== seq) return
      error.value = errorText(err)
      throw err
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  async function search(q: string) {
    query.value = q
    page.value = 1
    await load()
  }

  async function goTo(p: number) {
    page.value = Math.max(1, p)
    await load()
  }

  async function loadUsage() {
    usage.value = await historyApi.usage()
  }

  async function rename(id: string, title: string) {
    const res = await historyApi.rename(id, title)
    items.value = items.value.map((s) => (s.instance_id === id ? { ...s, title: res.title, updated_at: res.updated_at } : s))
  }

  // After a delete the page may have run empty: step back one page.
  async function remove(ids: string[]) {
    await historyApi.remove(ids)
    ids.forEach(forgetDraft)
    const left = total.value - ids.length
    const last = Math.max(1, Math.ceil(left / pageSize.value))
    if (page.value > last) page.value = last
    await load()
  }

  return { items, total, page, pageSize, query, usage, loading, error, load, search, goTo, loadUsage, rename, remove }
})

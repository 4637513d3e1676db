// The plan: the month or week shown, the items in it, and the items with
// no time yet. A failed read is kept in `error`.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText } from '@/api/http'
import { notServed, plans as api, type PlanItem } from '@/api/workspace'
import { addDays, dayKey, itemDays, monthDays, startOfDay, weekDays } from '@/lib/calendar'

export const usePlanStore = defineStore('plan', () => {
  const mode = ref<'month' | 'week'>('month')
  const anchor = ref(startOfDay(new Date()))
  const items = ref<PlanItem[]>([])
  const unscheduled = ref<PlanItem[]>([])
  const error = ref('')
  const unserved = ref(false)

  const days = computed(() => (mode.value === 'month' ? monthDays(anchor.value) : weekDays(anchor.value)))
  const range = computed(() => ({ from: days.value[0], to: addDays(days.value[days.value.length - 1], 1) }))
  // The items of each day shown, by day key; an item spans its days.
  const byDay = computed(() => {
    const m = new Map<string, PlanItem[]>()
    for (const it of items.value) for (const k of itemDays(it.start_at, it.end_at)) (m.get(k) ?? m.set(k, []).get(k)!).push(it)
    return m
  })
  const heading = computed(() => {
    const a = anchor.value
    if (mode.value === 'month') return `${a.getFullYear()} 年 ${a.getMonth() + 1} 月`
    const d = days.value
    return `${dayKey(d[0])} – ${dayKey(d[6])}`
  })

  // A view that opens starts on this month, as a fresh page would.
  function reset() {
    mode.value = 'month'
    anchor.value = startOfDay(new Date())
    items.value = []
    unscheduled.value = []
    error.value = ''
    unserved.value = false
  }

  async function load() {
    try {
      const [a, b] = await Promise.all([api.list(range.value.from.toISOString(), range.value.to.toISOString()), api.unscheduled()])
      items.value = a ?? []
      unscheduled.value = (b ?? []).filter((x) => !x.start_at)
      error.value = ''
    } catch (err) {
      error.value = errorText(err)
      unserved.value = notServed(err)
    }
  }

  // n months or weeks on (back when negative).
  function step(n: number) {
    const a = anchor.value
    anchor.value = mode.value === 'month' ? new Date(a.getFullYear(), a.getMonth() + n, 1) : addDays(a, 7 * n)
  }

  return { mode, anchor, items, unscheduled, error, unserved, days, range, byDay, heading, reset, load, step }
})

// Follows one customer-finding task: reads it, and while it plans or runs,
// reads it again every couple of seconds so that its phase, phrases and
// found count stay current. `changed` fires when the found count moves.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { custfind, type CustFindTask } from '@/api/custfind'
import { errorText } from '@/api/http'

export const kFollowMs = 1500

export function useTaskFollow(id: Ref<string>, changed: () => void) {
  const task = ref<CustFindTask | null>(null)
  const missing = ref(false)
  const error = ref('')
  let timer: ReturnType<typeof setTimeout> | null = null
  let stopped = false

  const active = () => task.value?.status === 'planning' || task.value?.status === 'running'

  async function read() {
    if (timer) clearTimeout(timer)
    timer = null
    const want = id.value
    try {
      const t = await custfind.task(want)
      if (want !== id.value) return
      const before = task.value?.found_count
      task.value = t
      missing.value = !t
      error.value = ''
      if (t && before !== undefined && before !== t.found_count) changed()
    } catch (err) {
      error.value = errorText(err)
    }
    if (!stopped && active()) timer = setTimeout(read, kFollowMs)
  }

  function set(t: CustFindTask) {
    task.value = t
    if (!stopped && active() && !timer) timer = setTimeout(read, kFollowMs)
  }

  watch(id, () => {
    task.value = null
    read()
  })
  onBeforeUnmount(() => {
    stopped = true
    if (timer) clearTimeout(timer)
  })
  return { task, missing, error, read, set, active }
}

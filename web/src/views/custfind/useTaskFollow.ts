// Follows one customer-finding task: reads it, and while it plans or runs,
// reads it again every couple of seconds so that its phase, phrases and
// found count stay current. `changed` fires when the found count moves.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { custfind, type CustFindTask } from '@/api/custfind'
import { errorText } from '@/api/http'
import { poll } from '@/lib/poll'

export const kFollowMs = 1500

export function useTaskFollow(id: Ref<string>, changed: () => void) {
  const task = ref<CustFindTask | null>(null)
  const missing = ref(false)
  const error = ref('')

  const active = () => task.value?.status === 'planning' || task.value?.status === 'running'
  const again = poll(fetchTask, active, kFollowMs)
  const read = again.run

  async function fetchTask() {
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
  }

  function set(t: CustFindTask) {
    task.value = t
    again.follow()
  }

  watch(id, () => {
    task.value = null
    read()
  })
  onBeforeUnmount(() => again.stop())
  return { task, missing, error, read, set, active }
}

// Whether the desktop's pickers can open: asked of the server once per page
// load. A browser on a machine without a display has none, and the pages
// offer their path field or upload instead.
import { ref } from 'vue'
import { system } from '@/api/endpoints'

const available = ref(false)
let asked: Promise<void> | null = null

export function usePicker() {
  asked ??= system.picker().then(
    (r) => void (available.value = !!r?.available),
    () => void (available.value = false),
  )
  return available
}

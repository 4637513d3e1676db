// A count-down in whole seconds, for buttons that may be pressed again only
// after a pause (sending a verification code).
import { onBeforeUnmount, ref } from 'vue'

export function useCooldown(seconds = 60) {
  const left = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null
  function stop() {
    if (timer) clearInterval(timer)
    timer = null
  }
  function start() {
    stop()
    left.value = seconds
    timer = setInterval(() => {
      left.value--
      if (left.value <= 0) stop()
    }, 1000)
  }
  onBeforeUnmount(stop)
  return { left, start }
}

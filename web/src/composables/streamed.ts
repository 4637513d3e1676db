// A text that streams in, as it is drawn. A streamed answer grows by one
// small piece per live event, often many times per frame; drawing each
// piece would render the whole text again each time (markdown, sanitising,
// a new DOM tree) while the screen shows at most one state a frame. So the
// shown text follows its source at most once per animation frame: growth
// waits for the next frame, any other change (a new text, a shorter one)
// shows at once. A hidden page draws no frames, so a timer takes over and
// the text is whole whenever the page is seen again.
import { getCurrentScope, onScopeDispose, shallowRef, watch, type Ref } from 'vue'

// The longest the shown text lags its source when no frame comes.
export const kStreamFallbackMs = 100

export function useStreamedText(source: () => string): Readonly<Ref<string>> {
  const shown = shallowRef(source())
  let latest = shown.value
  let frame: number | null = null
  let timer: ReturnType<typeof setTimeout> | null = null

  function cancel() {
    if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame)
    if (timer !== null) clearTimeout(timer)
    frame = timer = null
  }

  function show() {
    cancel()
    shown.value = latest
  }

  watch(
    source,
    (text) => {
      latest = text
      if (!text.startsWith(shown.value)) {
        show()
        return
      }
      if (timer !== null) return
      if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(show)
      timer = setTimeout(show, kStreamFallbackMs)
    },
    { flush: 'sync' },
  )
  if (getCurrentScope()) onScopeDispose(cancel)
  return shown
}

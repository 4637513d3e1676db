// A text prompt that any view can await: the host component in the shell
// shows it as a dialog.
import { reactive } from 'vue'

interface PromptState {
  open: boolean
  title: string
  label: string
  value: string
  initial: string
  resolve: ((v: string | null) => void) | null
}

export const promptState = reactive<PromptState>({ open: false, title: '', label: '', value: '', initial: '', resolve: null })

export function promptText(title: string, initial = '', label = ''): Promise<string | null> {
  promptState.resolve?.(null)
  return new Promise((resolve) => {
    Object.assign(promptState, { open: true, title, label, value: initial, initial, resolve })
  })
}

export function finishPrompt(ok: boolean) {
  const r = promptState.resolve
  const v = promptState.value
  promptState.open = false
  promptState.resolve = null
  r?.(ok ? v : null)
}

// Text typed into an open prompt asks before the page is reloaded or
// closed; leaving for another page keeps the prompt open over it.
if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', (e) => {
    if (!promptState.open || promptState.value === promptState.initial) return
    e.preventDefault()
    e.returnValue = ''
  })
}

// A text prompt that any view can await: the host component in the shell
// shows it as a dialog.
import { reactive } from 'vue'

interface PromptState {
  open: boolean
  title: string
  label: string
  value: string
  resolve: ((v: string | null) => void) | null
}

export const promptState = reactive<PromptState>({ open: false, title: '', label: '', value: '', resolve: null })

export function promptText(title: string, initial = '', label = ''): Promise<string | null> {
  promptState.resolve?.(null)
  return new Promise((resolve) => {
    Object.assign(promptState, { open: true, title, label, value: initial, resolve })
  })
}

export function finishPrompt(ok: boolean) {
  const r = promptState.resolve
  const v = promptState.value
  promptState.open = false
  promptState.resolve = null
  r?.(ok ? v : null)
}

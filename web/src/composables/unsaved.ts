// Unsaved text of a form: while there is some, the browser asks before a
// reload or a closed window, the router before the page is left, and
// `confirmDiscard` before a dialog closes.
import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { onBeforeRouteLeave } from 'vue-router'
import { useDialog, type DialogApi } from '@/components/ui'

// Asks whether to go on and lose the edits: resolves true for leave (the
// second button), false for stay or a dialog closed otherwise.
export function askToLeave(dialog: DialogApi, title: string, content: string, stay: string, leave: string): Promise<boolean> {
  return new Promise((resolve) => {
    dialog.warning({
      title,
      content,
      positiveText: stay,
      negativeText: leave,
      onPositiveClick: () => resolve(false),
      onNegativeClick: () => resolve(true),
      onClose: () => resolve(false),
      onMaskClick: () => resolve(false),
    })
  })
}

export function useUnsaved(dirty: () => boolean) {
  const dialog = useDialog()

  // Resolves true when the user gives the changes up.
  function confirmDiscard(): Promise<boolean> {
    if (!dirty()) return Promise.resolve(true)
    return askToLeave(dialog, '放弃未保存的修改？', '表单里有还没有保存的内容，关闭后会丢失。', '继续编辑', '放弃修改')
  }

  function onUnload(e: BeforeUnloadEvent) {
    if (!dirty()) return
    e.preventDefault()
    e.returnValue = ''
  }
  onMounted(() => window.addEventListener('beforeunload', onUnload))
  onBeforeUnmount(() => window.removeEventListener('beforeunload', onUnload))
  onBeforeRouteLeave(() => confirmDiscard())

  return { confirmDiscard }
}

// A dialog's form whose changes since it opened ask before the dialog
// closes (close()), the page is left or reloaded; saved() makes the form as
// it is now the one it opened with.
export function useDialogGuard(show: Ref<boolean>, value: () => unknown) {
  const opened = ref('')
  const text = () => JSON.stringify(value())
  watch(show, (v) => (opened.value = v ? text() : ''), { immediate: true })
  const { confirmDiscard } = useUnsaved(() => show.value && text() !== opened.value)
  async function close() {
    if (await confirmDiscard()) show.value = false
  }
  return { close, saved: () => (opened.value = text()) }
}

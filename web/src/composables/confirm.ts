// Asks before a destructive step, in the one form every page uses: a
// warning with the step's own button and "取消". The step runs on the
// button; while it runs the dialog waits for it.
import { useDialog } from '@/components/ui'

export function useConfirm() {
  const dialog = useDialog()
  return function confirm(title: string, content: string, onYes: () => unknown, positiveText = '删除') {
    dialog.warning({ title, content, positiveText, negativeText: '取消', onPositiveClick: onYes as () => void })
  }
}

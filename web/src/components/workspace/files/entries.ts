// Pieces of the file tables of the file library and the knowledge base:
// the name cell, the actions column, the colour menu, the undo notice after
// a delete, sizes as people read them, and the menu actions both share.
import { h, ref, type VNodeChild } from 'vue'
import { NButton, NDropdown, NIcon, NTag, useMessage, type DropdownOption, type MessageApi } from '@/components/ui'
import type { Column } from '@/lib/columns'
import type { Tag } from '@/api/workspace'
import { useAction } from '@/composables/action'
import { kMarkColors, swatch } from '@/lib/colors'
import { promptText } from '@/lib/prompt'
import { IconFolder } from '@/components/icons'
import type { MetaForm } from './MetaDialog.vue'

export interface NameCell {
  test: string
  name: string
  color: string
  folder: boolean
  tags: Tag[]
  open: () => void
}

// The name of an entry with its colour, folder icon and tags on one line
// (cut with an ellipsis, the whole name on hover), and below it the given
// lines (a search snippet, a path, a summary).
export function nameCell(c: NameCell, below: VNodeChild[], cls?: string) {
  return h('div', { class: cls, 'data-test': c.test, 'data-name': c.name }, [
    h('div', { class: 'line', title: c.name }, [
      c.color ? h('span', { class: 'cdot', style: { background: swatch(c.color) } }) : null,
      h('a', { class: 'link', onClick: c.open }, [c.folder ? h(NIcon, { class: 'ficon' }, () => h(IconFolder)) : null, c.name]),
      ...c.tags.map((t) => h(NTag, { size: 'tiny', bordered: false, style: 'margin-left: 6px' }, () => t.name)),
    ]),
    ...below,
  ])
}

// A grey line under a name.
export const snipLine = (text: string, test?: string) => h('div', { class: 'snip', 'data-test': test }, text)

// The last column: a menu of the entry's actions behind "⋯".
export function actionsColumn<T>(key: string, test: string, options: (row: T) => DropdownOption[], select: (row: T, key: string) => void): Column<T> {
  return {
    title: '操作',
    key,
    width: 60,
    render: (row: T) => h(NDropdown, { trigger: 'click', options: options(row), onSelect: (k: string) => select(row, k) }, () => h(NButton, { size: 'tiny', quaternary: true, 'data-test': test, 'aria-label': '操作' }, () => '⋯')),
  }
}

// The colour submenu of an entry: its keys are "color:" and a colour.
export function colorMenu(): DropdownOption {
  return { label: '颜色', key: 'color', children: [{ label: '无', key: 'color:' }, ...kMarkColors.slice(0, 16).map((c) => ({ label: c.label, key: 'color:' + c.value }))] }
}

// After a delete that went to the trash: a notice with the way back.
export function undoNotice(message: MessageApi, name: string, test: string, restore: () => void) {
  const m = message.info(
    () =>
      h('span', {}, [
        `已删除「${name}」 `,
        h(NButton, { size: 'tiny', type: 'primary', text: true, 'data-test': test, onClick: () => (m.destroy(), restore()) }, () => '撤销'),
      ]),
    { duration: 8000 },
  )
}

export function fileSize(n: number) {
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / 1024 / 1024).toFixed(1)} MB`
}

// The routes an entry's menu calls, the same for library and knowledge
// entries.
export interface EntryRoutes {
  rename: (id: string, name: string) => Promise<unknown>
  updateMeta: (id: string, summary: string, tags: string[]) => Promise<unknown>
  setColor: (id: string, color: string) => Promise<unknown>
  remove: (id: string) => Promise<{ trash_id: string }>
  restore: (trashId: string) => Promise<unknown>
}

interface Entry {
  id: string
  name: string
  summary: string
  tags: Tag[]
}

// The menu actions that library and knowledge entries share; after each
// change the shown folder is read again. The summary form is null while
// its dialog is closed.
export function useEntryActions(routes: EntryRoutes, reload: () => unknown, undoTest: string) {
  const { run } = useAction()
  const message = useMessage()
  const meta = ref<(MetaForm & { id: string }) | null>(null)

  async function rename(e: Entry) {
    const name = await promptText('重命名', e.name)
    if (name && name !== e.name && (await run(() => routes.rename(e.id, name), '已重命名'))) reload()
  }

  async function setColor(e: Entry, color: string) {
    if (await run(() => routes.setColor(e.id, color))) reload()
  }

  function openMeta(e: Entry) {
    meta.value = { id: e.id, summary: e.summary, tags: e.tags.map((t) => t.name) }
  }

  async function saveMeta() {
    const m = meta.value
    if (m && (await run(() => routes.updateMeta(m.id, m.summary, m.tags), '已保存'))) {
      meta.value = null
      reload()
    }
  }

  // Deleting moves the entry to the trash; the notice offers the way back.
  async function remove(e: Entry) {
    const r = await run(() => routes.remove(e.id))
    if (!r) return
    reload()
    undoNotice(message, e.name, undoTest, async () => {
      if (await run(() => routes.restore(r.trash_id), '已恢复')) reload()
    })
  }

  // Runs the shared action of a menu key; false for a key of the page's own.
  function select(e: Entry, key: string): boolean {
    if (key === 'rename') rename(e)
    else if (key === 'meta') openMeta(e)
    else if (key.startsWith('color:')) setColor(e, key.slice(6))
    else if (key === 'delete') remove(e)
    else return false
    return true
  }

  return { meta, saveMeta, select }
}

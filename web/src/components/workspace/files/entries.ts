// Pieces of the file tables of the file library and the knowledge base:
// the name cell, the actions column, the colour menu, the undo notice after
// a delete, and sizes as people read them.
import { h, type VNodeChild } from 'vue'
import { NButton, NDropdown, NIcon, NTag, type DataTableColumn, type DropdownOption, type MessageApi } from 'naive-ui'
import type { Tag } from '@/api/workspace'
import { kMarkColors, swatch } from '@/lib/colors'
import { IconFolder } from '@/components/icons'

export interface NameCell {
  test: string
  name: string
  color: string
  folder: boolean
  tags: Tag[]
  open: () => void
}

// The name of an entry with its colour, folder icon and tags, and below it
// the given lines (a search snippet, a path, a summary).
export function nameCell(c: NameCell, below: VNodeChild[], cls?: string) {
  return h('div', { class: cls, 'data-test': c.test, 'data-name': c.name }, [
    c.color ? h('span', { class: 'cdot', style: { background: swatch(c.color) } }) : null,
    h('a', { class: 'link', onClick: c.open }, [c.folder ? h(NIcon, { class: 'ficon' }, () => h(IconFolder)) : null, c.name]),
    ...c.tags.map((t) => h(NTag, { size: 'tiny', bordered: false, style: 'margin-left: 6px' }, () => t.name)),
    ...below,
  ])
}

// A grey line under a name.
export const snipLine = (text: string, test?: string) => h('div', { class: 'snip', 'data-test': test }, text)

// The last column: a menu of the entry's actions behind "⋯".
export function actionsColumn<T>(key: string, test: string, options: (row: T) => DropdownOption[], select: (row: T, key: string) => void): DataTableColumn<T> {
  return {
    title: '',
    key,
    width: 60,
    render: (row: T) => h(NDropdown, { trigger: 'click', options: options(row), onSelect: (k: string) => select(row, k) }, () => h(NButton, { size: 'tiny', quaternary: true, 'data-test': test }, () => '⋯')),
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

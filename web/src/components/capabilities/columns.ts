// Cells and columns that the record tables share: a record's name over its
// description, the enabled switch, and the row's buttons.
import { h, type VNodeChild } from 'vue'
import { NButton, NSpace, NSwitch, type DataTableColumn } from '@/components/ui'

// The first cell: attrs mark the row for tests.
export function nameCell(attrs: Record<string, string>, name: VNodeChild, desc: string) {
  return h('div', attrs, [h('div', { class: 'name', title: typeof name === 'string' ? name : undefined }, name as never), h('div', { class: 'desc', title: desc }, desc)])
}

export function enabledColumn<T extends { enabled: boolean }>(toggle: (r: T, enabled: boolean) => void, test?: string): DataTableColumn<T> {
  return {
    title: '启用',
    key: 'enabled',
    width: 70,
    render: (r: T) => h(NSwitch, { size: 'small', value: r.enabled, 'data-test': test, onUpdateValue: (v: boolean) => toggle(r, v) }),
  }
}

export interface RowButton {
  label: string
  onClick: () => void
  danger?: boolean
  test?: string
}

// The last column: the row's buttons, "编辑" and "删除" after any others.
export function buttonsColumn<T>(width: number, buttons: (r: T) => RowButton[]): DataTableColumn<T> {
  return {
    title: '',
    key: 'actions',
    width,
    render: (r: T) =>
      h(NSpace, { size: 4 }, () =>
        buttons(r).map((b) => h(NButton, { size: 'tiny', quaternary: true, type: b.danger ? 'error' : undefined, 'data-test': b.test, onClick: b.onClick }, () => b.label)),
      ),
  }
}

export const editButton = (onClick: () => void): RowButton => ({ label: '编辑', onClick })
export const deleteButton = (onClick: () => void): RowButton => ({ label: '删除', onClick, danger: true })

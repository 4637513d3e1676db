// The component library as every page uses it: naive-ui, with the few
// components that leave something out for assistive technology wrapped so
// that a new page is accessible without thinking of it.
//   - An icon is decorative (hidden) unless it is given an aria-label.
//   - A button with no text takes its name from aria-label, its title or,
//     failing both, its icon's name; a button with none of these is reported
//     in development.
//   - A form item's label names the input, select, switch, checkbox, number
//     or date field inside it; an aria-label on a field reaches the element
//     that takes the focus.
//   - A dialog is named by its title; a card's heading has a level.
//   - A progress bar, and the steppers and selection boxes the library draws
//     for itself, have names.
// Pages import the library from here, never from naive-ui itself (a unit
// test holds every file to that).
import { Comment, Text, defineComponent, h, inject, mergeProps, provide, shallowRef, useId, type Component, type InjectionKey, type VNode, type VNodeArrayChildren } from 'vue'
import * as N from 'naive-ui'

export * from 'naive-ui'

type Attrs = Record<string, unknown>

// The id of the label of the form item around a field, while it shows one.
const kFieldLabel: InjectionKey<() => string> = Symbol('field label')

// A wrapper passes on the methods of the library's component (focus,
// scrollTo, …) to a ref on itself; its own $-properties ($el, $parent, …)
// stay its own.
function forward(expose: (e: Record<string, unknown>) => void) {
  const inner = shallowRef<Record<string | symbol, unknown> | null>(null)
  expose(
    new Proxy({} as Record<string, unknown>, {
      get: (_t, k) => {
        if (typeof k === 'string' && k.startsWith('$')) return undefined
        const v = inner.value?.[k]
        return typeof v === 'function' ? v.bind(inner.value) : v
      },
      has: (_t, k) => !(typeof k === 'string' && k.startsWith('$')) && !!inner.value && k in inner.value,
    }),
  )
  return inner
}

// Naive-ui marks both a card's header and the title inside it as headings,
// and gives neither a level; the title is the heading, one level below the
// page's own.
export function mendMarkup(root: Element | null | undefined) {
  if (!(root instanceof Element)) return
  const all = (sel: string) => [...(root.matches(sel) ? [root] : []), ...root.querySelectorAll(sel)]
  for (const el of all('.n-card-header[role=heading]')) el.setAttribute('role', 'none')
  for (const el of all('[role=heading]:not([aria-level])')) el.setAttribute('aria-level', '2')
  for (const box of all('.n-input-number')) {
    const steps = box.querySelectorAll('.n-button:not([aria-label])')
    if (steps.length === 2) {
      steps[0].setAttribute('aria-label', '减少')
      steps[1].setAttribute('aria-label', '增加')
    }
  }
  for (const el of all('.n-data-table-th--selection [role=checkbox]:not([aria-label])')) el.setAttribute('aria-label', '全选')
  for (const el of all('.n-data-table-td--selection [role=checkbox]:not([aria-label])')) el.setAttribute('aria-label', '选择这一行')
}

const mendHooks = {
  onVnodeMounted: (v: VNode) => mendMarkup(v.el as Element),
  onVnodeUpdated: (v: VNode) => mendMarkup(v.el as Element),
}

// A wrapper that renders the library's component with attributes worked out
// from its own, the same slots and the library's types.
function wrap<C>(base: C, name: string, extra: (attrs: Attrs, slots: Record<string, unknown>) => Attrs): C {
  return defineComponent({
    name,
    inheritAttrs: false,
    setup(_props, { attrs, slots, expose }) {
      const inner = forward(expose)
      return () => h(base as Component, { ...mergeProps(attrs, extra(attrs, slots)), ref: inner }, slots)
    },
  }) as unknown as C
}

const named = (attrs: Attrs) => !!(attrs['aria-label'] || attrs['aria-labelledby'] || attrs['ariaLabel'])

// The field's own aria-label, else its form item's label, else what its
// placeholder says.
function fieldName(attrs: Attrs, label: string | undefined): Attrs {
  const own = attrs['aria-label'] ?? attrs['ariaLabel']
  if (own) return { 'aria-label': own }
  if (attrs['aria-labelledby']) return { 'aria-labelledby': attrs['aria-labelledby'] }
  if (label) return { 'aria-labelledby': label }
  return typeof attrs.placeholder === 'string' && attrs.placeholder ? { 'aria-label': attrs.placeholder } : {}
}

export const NIcon = wrap(N.NIcon, 'HvIcon', (attrs) => (named(attrs) ? {} : { 'aria-hidden': 'true' }))

// The name an icon carries (see icons.ts), found in the vnodes of a slot.
function iconName(children: unknown, depth = 0): string {
  if (depth > 4 || children == null) return ''
  if (Array.isArray(children)) {
    for (const c of children as VNodeArrayChildren) {
      const n = iconName(c, depth + 1)
      if (n) return n
    }
    return ''
  }
  if (typeof children !== 'object') return ''
  const v = children as VNode
  const type = v.type as { iconName?: string } | undefined
  if (type && typeof type === 'object' && type.iconName) return type.iconName
  const kids = v.children as unknown
  if (kids && typeof kids === 'object' && !Array.isArray(kids) && typeof (kids as { default?: unknown }).default === 'function') {
    return iconName((kids as { default: () => unknown }).default(), depth + 1)
  }
  return iconName(kids, depth + 1)
}

// Whether a slot draws text of its own, as opposed to only icons.
function hasText(children: unknown, depth = 0): boolean {
  if (depth > 4 || children == null) return false
  if (typeof children === 'string' || typeof children === 'number') return String(children).trim() !== ''
  if (Array.isArray(children)) return children.some((c) => hasText(c, depth + 1))
  if (typeof children !== 'object') return false
  const v = children as VNode
  if (v.type === Text) return typeof v.children === 'string' && v.children.trim() !== ''
  if (v.type === Comment) return false
  const type = v.type as { iconName?: string; name?: string } | undefined
  if (type === N.NIcon || type === NIcon || (type && typeof type === 'object' && 'iconName' in type)) return false
  // A component we cannot see into is taken to draw text.
  if (typeof v.type === 'object' || typeof v.type === 'function') return true
  return hasText(v.children, depth + 1)
}

export const NButton = wrap(N.NButton, 'HvButton', (attrs, slots) => {
  if (named(attrs)) return {}
  const body = (slots.default as (() => unknown) | undefined)?.()
  if (body !== undefined && hasText(body)) return {}
  if (typeof attrs.title === 'string' && attrs.title) return { 'aria-label': attrs.title }
  const derived = iconName(body) || iconName((slots.icon as (() => unknown) | undefined)?.())
  if (derived) return { 'aria-label': derived }
  if (import.meta.env.DEV) console.warn('a button without text needs an aria-label or a title', attrs)
  return {}
})

export const NFormItem = defineComponent({
  name: 'HvFormItem',
  inheritAttrs: false,
  setup(_props, { attrs, slots, expose }) {
    const inner = forward(expose)
    const id = `hv-label-${useId()}`
    const labelled = () => (!!attrs.label || !!slots.label) && attrs['show-label'] !== false && attrs.showLabel !== false
    provide(kFieldLabel, () => (labelled() ? id : ''))
    return () => {
      const labelProps = mergeProps((attrs['label-props'] ?? attrs.labelProps ?? {}) as Attrs, labelled() ? { id } : {})
      const rest = { ...attrs }
      delete rest['label-props']
      delete rest.labelProps
      return h(N.NFormItem, { ...rest, labelProps, ref: inner }, slots)
    }
  },
}) as unknown as typeof N.NFormItem

// A field whose focus lies on an inner element: the name goes there, not on
// the wrapping box (where an aria-label is not allowed).
function innerNamed<C>(base: C, name: string): C {
  return defineComponent({
    name,
    inheritAttrs: false,
    setup(_props, { attrs, slots, expose }) {
      const inner = forward(expose)
      const label = inject(kFieldLabel, () => '')
      return () => {
        const rest = { ...attrs }
        delete rest['aria-label']
        delete rest.ariaLabel
        delete rest['aria-labelledby']
        const inputProps = mergeProps(fieldName(attrs, label()), (attrs['input-props'] ?? attrs.inputProps ?? {}) as Attrs)
        delete rest['input-props']
        return h(base as Component, { ...rest, inputProps, ...mendHooks, ref: inner }, slots)
      }
    },
  }) as unknown as C
}

export const NInput = innerNamed(N.NInput, 'HvInput')
export const NSelect = innerNamed(N.NSelect, 'HvSelect')
export const NInputNumber = innerNamed(N.NInputNumber, 'HvInputNumber')

// A field whose root takes the focus and carries its role.
function rootNamed<C>(base: C, name: string): C {
  return defineComponent({
    name,
    inheritAttrs: false,
    setup(_props, { attrs, slots, expose }) {
      const inner = forward(expose)
      const label = inject(kFieldLabel, () => '')
      return () => h(base as Component, { ...mergeProps(attrs, fieldName(attrs, slots.default ? undefined : label())), ref: inner }, slots)
    },
  }) as unknown as C
}

export const NSwitch = rootNamed(N.NSwitch, 'HvSwitch')
export const NCheckbox = rootNamed(N.NCheckbox, 'HvCheckbox')

export const NDatePicker = defineComponent({
  name: 'HvDatePicker',
  inheritAttrs: false,
  setup(_props, { attrs, slots, expose }) {
    const inner = forward(expose)
    const label = inject(kFieldLabel, () => '')
    return () => {
      const name = fieldName(attrs, label())
      const rest = { ...attrs }
      delete rest['aria-label']
      const named = (v: VNode) => nameInputs(v.el as Element, name)
      return h(N.NDatePicker, { ...rest, onVnodeMounted: named, onVnodeUpdated: named, ref: inner }, slots)
    }
  },
}) as unknown as typeof N.NDatePicker

function nameInputs(root: Element | null, name: Attrs) {
  if (!(root instanceof Element)) return
  for (const input of root.querySelectorAll('input:not([aria-label]):not([aria-labelledby])'))
    for (const [k, v] of Object.entries(name)) input.setAttribute(k, String(v))
}

export const NCard = wrap(N.NCard, 'HvCard', () => mendHooks)
export const NDataTable = wrap(N.NDataTable, 'HvDataTable', () => mendHooks)

export const NProgress = wrap(N.NProgress, 'HvProgress', (attrs) => (named(attrs) ? {} : { 'aria-label': '进度' }))

// A dialog takes its title as its name; the heading of its card gets a
// level once it is shown.
export const NModal = wrap(N.NModal, 'HvModal', (attrs) => {
  const out: Attrs = {}
  if (!named(attrs) && typeof attrs.title === 'string' && attrs.title) out['aria-label'] = attrs.title
  else if (!named(attrs) && import.meta.env.DEV) console.warn('a dialog without a title needs an aria-label', attrs)
  // Merged with the page's own handler, if any.
  out.onAfterEnter = () => {
    for (const d of document.querySelectorAll('.n-modal')) mendMarkup(d)
  }
  return out
})

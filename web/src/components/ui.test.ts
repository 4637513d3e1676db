// @vitest-environment happy-dom
import fs from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref, type Component, type VNode } from 'vue'
import { NButton, NCard, NCheckbox, NForm, NFormItem, NIcon, NInput, NInputNumber, NProgress, NSelect, NSwitch, mendMarkup } from './ui'
import { IconMore, IconStar } from './icons'

async function mount(render: () => unknown) {
  const el = document.createElement('div')
  document.body.append(el)
  const app = createApp(defineComponent({ setup: () => render as () => never }))
  app.mount(el)
  await nextTick()
  await nextTick()
  return { el, unmount: () => (app.unmount(), el.remove()) }
}

// The accessible name an element is given by its aria attributes.
function nameOf(el: Element | null): string {
  if (!el) return '(missing)'
  const label = el.getAttribute('aria-label')
  if (label) return label
  const by = el.getAttribute('aria-labelledby')
  if (by) return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent?.trim() ?? `(no #${id})`).join(' ')
  return ''
}

describe('pages take the component library through its wrappers', () => {
  it('imports naive-ui nowhere else', () => {
    const src = path.resolve(__dirname, '..')
    const allowed = new Set(['components/ui.ts', 'lib/dark.ts'])
    const direct: string[] = []
    const walk = (d: string) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name)
        if (e.isDirectory()) walk(p)
        else if (/\.(ts|vue)$/.test(e.name) && !e.name.endsWith('.test.ts')) {
          const rel = path.relative(src, p).split(path.sep).join('/')
          if (!allowed.has(rel) && /from\s+['"]naive-ui['"]/.test(fs.readFileSync(p, 'utf8'))) direct.push(rel)
        }
      }
    }
    walk(src)
    expect(direct).toEqual([])
  })
})

describe('icons', () => {
  it('are hidden unless they are given a label', async () => {
    const m = await mount(() => [
      h(NIcon as Component, { class: 'plain' }, () => h(IconStar)),
      h(NIcon as Component, { class: 'named', 'aria-label': '已收藏' }, () => h(IconStar)),
      h(IconStar, { label: '重要', class: 'svg-named' }),
    ])
    expect(m.el.querySelector('.plain')?.getAttribute('aria-hidden')).toBe('true')
    expect(m.el.querySelector('.plain svg')?.getAttribute('aria-hidden')).toBe('true')
    expect(m.el.querySelector('.named')?.getAttribute('aria-hidden')).toBeNull()
    expect(nameOf(m.el.querySelector('.named'))).toBe('已收藏')
    const svg = m.el.querySelector('svg.svg-named')
    expect(svg?.getAttribute('role')).toBe('img')
    expect(nameOf(svg)).toBe('重要')
    m.unmount()
  })
})

describe('buttons without text', () => {
  function icon(): VNode {
    return h(NIcon as Component, null, () => h(IconMore))
  }
  const cases: [string, Record<string, unknown>, Record<string, () => unknown>, string][] = [
    ['an aria-label', { 'aria-label': '对话的操作' }, { icon }, '对话的操作'],
    ['a title', { title: '新建分类' }, { icon }, '新建分类'],
    ["the icon's name", {}, { icon }, '更多操作'],
    ["the icon's name, the icon in the default slot", {}, { default: icon }, '更多操作'],
    ['their text', {}, { icon, default: () => '新建对话' }, ''],
  ]
  it.each(cases)('are named by %s', async (_what, attrs, slots, name) => {
    const m = await mount(() => h(NButton as Component, attrs, slots))
    const b = m.el.querySelector('button')
    expect(b?.getAttribute('aria-label') ?? '').toBe(name)
    if (!name) expect(b?.textContent).toContain('新建对话')
    m.unmount()
  })
})

describe('fields', () => {
  it('are named by the label of their form item', async () => {
    const m = await mount(() =>
      h(NForm as Component, null, () => [
        h(NFormItem as Component, { label: '关键词' }, () => h(NInput as Component, { class: 'kw' })),
        h(NFormItem as Component, { label: '需求洞察' }, () => h(NSwitch as Component, { class: 'sw' })),
        h(NFormItem as Component, { label: '数量' }, () => h(NInputNumber as Component, { class: 'num' })),
        h(NFormItem as Component, { label: '平台' }, () => h(NSelect as Component, { class: 'sel', filterable: true, options: [] })),
        h(NFormItem as Component, { label: '外层', 'show-label': false }, () => h(NInput as Component, { class: 'bare' })),
      ]),
    )
    expect(nameOf(m.el.querySelector('.kw input'))).toBe('关键词')
    expect(nameOf(m.el.querySelector('.sw[role=switch]'))).toBe('需求洞察')
    expect(nameOf(m.el.querySelector('.num input'))).toBe('数量')
    expect(nameOf(m.el.querySelector('.sel input'))).toBe('平台')
    // A form item that shows no label names nothing.
    expect(m.el.querySelector('.bare input')?.hasAttribute('aria-labelledby')).toBe(false)
    // The box around the input carries no name of its own.
    expect(m.el.querySelector('.kw')?.hasAttribute('aria-labelledby')).toBe(false)
    m.unmount()
  })

  it('take their own aria-label, or their placeholder, on the element that takes the focus', async () => {
    const m = await mount(() => [
      h(NInput as Component, { class: 'own', 'aria-label': '消息', type: 'textarea' }),
      h(NSelect as Component, { class: 'ph', filterable: true, placeholder: '链接到页面', options: [] }),
      h(NCheckbox as Component, { class: 'cb', 'aria-label': '全部选中' }),
      h(NCheckbox as Component, { class: 'cb-text' }, () => '记住我'),
    ])
    expect(nameOf(m.el.querySelector('.own textarea'))).toBe('消息')
    expect(m.el.querySelector('.own')?.hasAttribute('aria-label')).toBe(false)
    expect(nameOf(m.el.querySelector('.ph input'))).toBe('链接到页面')
    expect(nameOf(m.el.querySelector('.cb[role=checkbox]'))).toBe('全部选中')
    expect(m.el.querySelector('.cb-text')?.hasAttribute('aria-label')).toBe(false)
    m.unmount()
  })

  it('pass the methods of the library component on to a ref on the wrapper', async () => {
    const input = ref<{ focus: () => void; $el: Element } | null>(null)
    const m = await mount(() => h(NInput as Component, { class: 'r', ref: input }))
    input.value?.focus()
    expect(document.activeElement).toBe(m.el.querySelector('.r input'))
    expect(input.value?.$el).toBe(m.el.querySelector('.r'))
    m.unmount()
  })

  it('steppers of a number field are named', async () => {
    const m = await mount(() => h(NInputNumber as Component, { class: 'num', 'aria-label': '并发数' }))
    const steps = [...m.el.querySelectorAll('.num .n-button')].map((b) => b.getAttribute('aria-label'))
    expect(steps).toEqual(['减少', '增加'])
    m.unmount()
  })
})

describe('cards, progress bars and what the library draws', () => {
  it('a card title is one heading with a level', async () => {
    const m = await mount(() => h(NCard as Component, { title: '关于' }, () => '内容'))
    const headings = [...m.el.querySelectorAll('[role=heading]')]
    expect(headings.length).toBe(1)
    expect(headings[0].getAttribute('aria-level')).toBe('2')
    expect(headings[0].textContent).toBe('关于')
    m.unmount()
  })

  it('a progress bar has a name', async () => {
    const m = await mount(() => [h(NProgress as Component, { class: 'a', percentage: 40 }), h(NProgress as Component, { class: 'b', percentage: 40, 'aria-label': '下载进度' })])
    expect(nameOf(m.el.querySelector('.a[role=progressbar]'))).toBe('进度')
    expect(nameOf(m.el.querySelector('.b[role=progressbar]'))).toBe('下载进度')
    m.unmount()
  })

  it('mends markup drawn outside a wrapper, and leaves named parts alone', () => {
    const el = document.createElement('div')
    el.innerHTML = '<div class="n-card-header" role="heading"><div class="n-card-header__main" role="heading">标题</div></div><div role="heading" aria-level="3">已有</div>'
    mendMarkup(el)
    expect(el.querySelector('.n-card-header')?.getAttribute('role')).toBe('none')
    expect(el.querySelector('.n-card-header__main')?.getAttribute('aria-level')).toBe('2')
    expect(el.querySelector('[aria-level="3"]')?.textContent).toBe('已有')
    mendMarkup(null)
  })
})

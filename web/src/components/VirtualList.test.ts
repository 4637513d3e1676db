// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref } from 'vue'
import VirtualList from './VirtualList.vue'

// The resize observers of the page, fed by the test: the box's height and
// the rows' measured heights.
let observers: { cb: ResizeObserverCallback; els: Element[] }[]
beforeEach(() => {
  observers = []
  vi.stubGlobal(
    'ResizeObserver',
    class {
      o: { cb: ResizeObserverCallback; els: Element[] }
      constructor(cb: ResizeObserverCallback) {
        this.o = { cb, els: [] }
        observers.push(this.o)
      }
      observe(el: Element) {
        this.o.els.push(el)
      }
      unobserve(el: Element) {
        this.o.els = this.o.els.filter((e) => e !== el)
      }
      disconnect() {}
    },
  )
})
afterEach(() => vi.unstubAllGlobals())

const resize = (o: { cb: ResizeObserverCallback; els: Element[] }, els: Element[], height: number) =>
  o.cb(els.map((target) => ({ target, contentRect: { height }, borderBoxSize: [{ blockSize: height }] }) as unknown as ResizeObserverEntry), {} as ResizeObserver)

async function mount(count: number, opts: { measured?: boolean; kind?: 'list' | 'table' } = {}) {
  const items = ref(Array.from({ length: count }, (_, i) => ({ id: `r${i}`, text: `第 ${i} 行` })))
  const el = document.createElement('div')
  document.body.append(el)
  const app = createApp({
    render: () =>
      h(VirtualList as never, { items: items.value, rowHeight: 20, itemKey: (r: { id: string }) => r.id, label: '行', ...opts }, { default: ({ item }: { item: { text: string } }) => h('span', { class: 'cell' }, item.text) }),
  })
  app.mount(el)
  await nextTick()
  resize(observers[0], [el.querySelector('.vlist')!], 200)
  await nextTick()
  const box = el.querySelector('.vlist') as HTMLElement
  const scroll = async (top: number) => {
    box.scrollTop = top
    box.dispatchEvent(new Event('scroll'))
    await nextTick()
  }
  return { el, box, items, scroll, rows: () => [...el.querySelectorAll('.vrow')] as HTMLElement[], unmount: () => app.unmount() }
}

describe('VirtualList', () => {
  it('draws only the rows in view of ten thousand, and tells each its place among all', async () => {
    const v = await mount(10_000)
    // 200 px of 20 px rows, and six more on each side at most.
    expect(v.rows().length).toBeLessThanOrEqual(10 + 1 + 12)
    expect(v.el.querySelector('[role=list]')!.getAttribute('aria-label')).toBe('行')
    const first = v.rows()[0]
    expect([first.getAttribute('role'), first.getAttribute('aria-posinset'), first.getAttribute('aria-setsize')]).toEqual(['listitem', '1', '10000'])
    await v.scroll(20 * 5000)
    const shown = v.rows().map((r) => Number(r.getAttribute('aria-posinset')))
    expect(shown).toContain(5001)
    expect(shown.length).toBeLessThanOrEqual(23)
    v.unmount()
  })

  it('counts a head row in a table and numbers rows after it', async () => {
    const v = await mount(50, { kind: 'table' })
    expect(v.el.querySelector('[role=table]')!.getAttribute('aria-rowcount')).toBe('51')
    expect(v.rows()[0].getAttribute('role')).toBe('row')
    expect(v.rows()[0].getAttribute('aria-rowindex')).toBe('2')
    v.unmount()
  })

  it('keeps measured heights, and a row grown above the view moves the scroll by as much', async () => {
    const v = await mount(1_000, { measured: true })
    const rowsObserver = observers[1]
    // Every drawn row is 50 px, not the 20 px guessed.
    const drawn = rowsObserver.els.length
    resize(rowsObserver, rowsObserver.els, 50)
    await nextTick()
    const space = v.el.querySelector('.space') as HTMLElement
    expect(parseFloat(space.style.height)).toBe(drawn * 50 + (1_000 - drawn) * 20)
    // Scrolled below the first rows, the first drawn row (above the view,
    // among the few drawn around it) grows from 20 to 50 px.
    await v.scroll(2_000)
    const top = v.box.scrollTop
    const above = v.rows()[0]
    expect(Number(above.dataset.index)).toBeGreaterThan(0)
    resize(rowsObserver, [above], 50)
    await nextTick()
    expect(v.box.scrollTop).toBe(top + 30)
    // Rows scrolled away are no longer observed: the observer holds only
    // what is drawn.
    for (let y = 0; y < 20_000; y += 500) await v.scroll(y)
    await nextTick()
    expect(rowsObserver.els.length).toBe(v.rows().length)
    v.unmount()
  })
})

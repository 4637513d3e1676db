// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref } from 'vue'
import MarkdownText from './MarkdownText.vue'

const renders = vi.hoisted(() => ({ count: 0 }))
vi.mock('@/lib/markdown', () => ({
  renderMarkdown: (text: string) => {
    renders.count++
    return `<p>${text}</p>`
  },
}))
vi.mock('@/composables/notify', () => ({ useNotify: () => ({ error: () => null }) }))

let frames: FrameRequestCallback[]
beforeEach(() => {
  frames = []
  vi.stubGlobal('requestAnimationFrame', (fn: FrameRequestCallback) => frames.push(fn))
  vi.stubGlobal('cancelAnimationFrame', () => {})
})
afterEach(() => vi.unstubAllGlobals())

async function drawFrame() {
  for (const fn of frames.splice(0)) fn(0)
  await nextTick()
}

// The component in a page of its own, its text in the test's hand.
async function mount(initial: string) {
  const text = ref(initial)
  const drawn = { count: 0 }
  const el = document.createElement('div')
  document.body.append(el)
  const app = createApp({ render: () => h(MarkdownText, { text: text.value, onDrawn: () => drawn.count++ }) })
  app.mount(el)
  await vi.waitFor(() => expect(el.querySelector('p')).not.toBeNull())
  return { text, drawn, el, app }
}

describe('MarkdownText', () => {
  it('draws a streaming answer once a frame and always its whole text', async () => {
    const { text, drawn, el, app } = await mount('答')
    const before = renders.count
    for (let i = 0; i < 500; i++) {
      text.value += '字'
      await nextTick()
    }
    expect(renders.count).toBe(before)
    await drawFrame()
    expect(renders.count).toBe(before + 1)
    expect(el.textContent).toBe('答' + '字'.repeat(500))
    expect(drawn.count).toBe(1)
    // The last piece, with no frame drawn (a hidden window), still shows.
    text.value += '完'
    await vi.waitFor(() => expect(el.textContent?.endsWith('字完')).toBe(true), { timeout: 5000 })
    app.unmount()
  })

  it('draws a finished text whole on its first render', async () => {
    const { el, app } = await mount('**完整**的回答')
    expect(el.querySelector('p')?.textContent).toBe('**完整**的回答')
    expect(frames).toHaveLength(0)
    app.unmount()
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref, watch } from 'vue'
import { kStreamFallbackMs, useStreamedText } from './streamed'

// Animation frames that come only when the test draws one, as a hidden
// page that draws none until it is seen.
let frames: Map<number, FrameRequestCallback>
let nextFrame = 0
function drawFrame() {
  const due = [...frames.values()]
  frames.clear()
  for (const fn of due) fn(0)
}

beforeEach(() => {
  vi.useFakeTimers()
  frames = new Map()
  vi.stubGlobal('requestAnimationFrame', (fn: FrameRequestCallback) => {
    frames.set(++nextFrame, fn)
    return nextFrame
  })
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id))
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

// The streamed text of a source, with every value it showed.
function follow(initial: string) {
  const source = ref(initial)
  const scope = effectScope()
  const seen: string[] = []
  const shown = scope.run(() => {
    const s = useStreamedText(() => source.value)
    watch(s, (v) => seen.push(v), { flush: 'sync' })
    return s
  })!
  return { source, shown, seen, scope }
}

describe('useStreamedText', () => {
  it('shows many pieces of one frame once, and the last piece without a further event', () => {
    const { source, shown, seen } = follow('开始')
    expect(shown.value).toBe('开始')
    for (let i = 0; i < 2000; i++) source.value += '字'
    expect(shown.value).toBe('开始')
    drawFrame()
    expect(shown.value).toBe('开始' + '字'.repeat(2000))
    source.value += '尾'
    drawFrame()
    expect(shown.value.endsWith('字尾')).toBe(true)
    expect(seen).toHaveLength(2)
    // Nothing is left waiting: the fallback finds the text shown already.
    vi.advanceTimersByTime(kStreamFallbackMs * 2)
    expect(seen).toHaveLength(2)
  })

  it('catches up by its timer on a page that draws no frames', () => {
    const { source, shown, seen } = follow('')
    source.value = '藏'
    source.value += '起来'
    vi.advanceTimersByTime(kStreamFallbackMs - 1)
    expect(shown.value).toBe('')
    vi.advanceTimersByTime(1)
    expect(shown.value).toBe('藏起来')
    expect(frames.size).toBe(0)
    // The page is seen again: the frame it draws changes nothing.
    drawFrame()
    expect(seen).toEqual(['藏起来'])
  })

  it.each([
    ['a new text', '第一段回答', '另一段'],
    ['a shorter text', '第一段回答', '第一段'],
    ['an emptied text', '第一段回答', ''],
  ])('shows %s at once', (_name, first, next) => {
    const { source, shown } = follow(first)
    source.value = first + '又'
    source.value = next
    expect(shown.value).toBe(next)
    // The growth it replaced does not come back with the frame.
    drawFrame()
    vi.advanceTimersByTime(kStreamFallbackMs)
    expect(shown.value).toBe(next)
  })

  it('stops waiting when its owner goes', async () => {
    const { source, shown, scope } = follow('a')
    source.value = 'ab'
    scope.stop()
    expect(frames.size).toBe(0)
    vi.advanceTimersByTime(kStreamFallbackMs)
    await nextTick()
    expect(shown.value).toBe('a')
  })
})

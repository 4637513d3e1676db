import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { poll } from './poll'

describe('poll', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('reads again while the condition holds, and no more once it fails', async () => {
    let reads = 0
    const p = poll(() => reads++, () => reads < 3, 100)
    await p.run()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(3)
  })

  it('keeps one waiting run however often it is asked to follow', async () => {
    let reads = 0
    const p = poll(() => reads++, () => true, 100, 5)
    p.follow()
    p.follow()
    await p.run()
    p.follow()
    await vi.advanceTimersByTimeAsync(100)
    expect(reads).toBe(2)
    p.stop()
  })

  it('waits at most its count until reset, which can set another', async () => {
    let reads = 0
    const p = poll(() => reads++, () => true, 100, 2)
    p.follow()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(2)
    p.follow()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(2)
    p.reset(1)
    p.follow()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(3)
  })

  it('drops the waiting run on cancel, and ends for good on stop', async () => {
    let reads = 0
    const p = poll(() => reads++, () => true, 100)
    p.follow()
    p.cancel()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(0)
    p.follow()
    await vi.advanceTimersByTimeAsync(100)
    expect(reads).toBe(1)
    p.stop()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(1)
    await p.run()
    p.follow()
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(2)
  })

  it('leaves a read stopped mid-way without a next one', async () => {
    let reads = 0
    let release = () => {}
    const p = poll(() => (reads++, new Promise<void>((r) => (release = r))), () => true, 100)
    const first = p.run()
    p.stop()
    release()
    await first
    await vi.advanceTimersByTimeAsync(1000)
    expect(reads).toBe(1)
  })
})

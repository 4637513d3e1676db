import { afterEach, describe, expect, it, vi } from 'vitest'
import { checkServer, noteReached, onServerBack, serverAway } from './reach'

describe('server reach', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.useRealTimers()
    noteReached()
  })

  it('is away when its health route does not answer, and back at the first answer', async () => {
    vi.useFakeTimers()
    let up = false
    const asked = vi.fn(async () => {
      if (!up) throw new TypeError('Failed to fetch')
      return new Response('{}', { status: 401 })
    })
    vi.stubGlobal('fetch', asked)
    const back = vi.fn()
    const off = onServerBack(back)
    expect(await checkServer()).toBe(false)
    expect(serverAway.value).toBe(true)
    // Asked again later, by itself, at a growing interval.
    await vi.advanceTimersByTimeAsync(500)
    expect(asked).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(999)
    expect(asked).toHaveBeenCalledTimes(2)
    up = true
    await vi.advanceTimersByTimeAsync(1)
    expect(asked).toHaveBeenCalledTimes(3)
    // Any answer, a refusal of the token too, means it is there.
    expect(serverAway.value).toBe(false)
    expect(back).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(asked).toHaveBeenCalledTimes(3)
    off()
  })
})

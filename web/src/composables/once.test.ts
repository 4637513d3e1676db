import { describe, expect, it, vi } from 'vitest'
import { once } from './once'

// A promise with its resolve, for work that ends when the test says so.
function gate<T = void>() {
  let open!: (v: T) => void
  const p = new Promise<T>((r) => (open = r))
  return { p, open }
}

describe('once', () => {
  it('drops a second start while the first waits, and is busy meanwhile', async () => {
    const g = gate<string>()
    const work = vi.fn(() => g.p)
    const send = once(work)
    const first = send()
    const second = send()
    expect(work).toHaveBeenCalledTimes(1)
    expect(send.busy).toBe(true)
    expect(await second).toBeUndefined()
    g.open('sent')
    expect(await first).toBe('sent')
    expect(send.busy).toBe(false)
    // Once answered, it can be sent again.
    void send()
    expect(work).toHaveBeenCalledTimes(2)
  })

  it('keeps the keys apart and frees a key whose work failed', async () => {
    const gates = new Map<string, ReturnType<typeof gate<void>>>()
    const send = once(
      (id: string) => {
        const g = gate()
        gates.set(id, g)
        return g.p.then(() => {
          if (id === 'bad') throw new Error('refused')
        })
      },
      (id) => id,
    )
    void send('a')
    const bad = send('bad')
    expect([send.busyFor('a'), send.busyFor('bad'), send.busyFor('b')]).toEqual([true, true, false])
    expect(await send('a')).toBeUndefined()
    gates.get('bad')!.open()
    await expect(bad).rejects.toThrow('refused')
    expect(send.busyFor('bad')).toBe(false)
    expect(send.busy).toBe(true)
  })
})

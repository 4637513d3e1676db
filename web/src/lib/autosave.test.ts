import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createAutosave, type SaveState } from './autosave'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

// A text field with its autosave; each save waits until released.
function field(fail = () => false) {
  const doc = { text: '' }
  const saves: string[] = []
  const states: SaveState[] = []
  const waiting: (() => void)[] = []
  let inFlight = 0
  let most = 0
  const a = createAutosave<string>(
    {
      snapshot: () => doc.text,
      same: (x, y) => x === y,
      save: (v) =>
        new Promise<void>((resolve, reject) => {
          inFlight++
          most = Math.max(most, inFlight)
          saves.push(v)
          waiting.push(() => {
            inFlight--
            if (fail()) reject(new Error('network down'))
            else resolve()
          })
        }),
      onState: (s) => states.push(s),
      delayMs: 500,
    },
    '',
  )
  const release = async () => {
    await vi.advanceTimersByTimeAsync(0)
    waiting.shift()?.()
    await vi.advanceTimersByTimeAsync(0)
  }
  const type = (t: string) => {
    doc.text = t
    a.edit()
  }
  return { a, doc, saves, states, release, type, most: () => most }
}

describe('autosave', () => {
  it('saves once after a pause in typing', async () => {
    const f = field()
    f.type('a')
    f.type('ab')
    f.type('abc')
    expect(f.a.state()).toBe('pending')
    await vi.advanceTimersByTimeAsync(499)
    expect(f.saves).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(f.saves).toEqual(['abc'])
    expect(f.a.state()).toBe('saving')
    await f.release()
    expect(f.a.state()).toBe('saved')
  })

  it('keeps one save in flight and saves the last edit after it', async () => {
    const f = field()
    f.type('one')
    await vi.advanceTimersByTimeAsync(500)
    f.type('two')
    f.type('three')
    await vi.advanceTimersByTimeAsync(500)
    expect(f.saves).toEqual(['one'])
    await f.release()
    expect(f.saves).toEqual(['one', 'three'])
    await f.release()
    expect(f.most()).toBe(1)
    expect(f.a.saved()).toBe('three')
    expect(f.a.state()).toBe('saved')
  })

  it('shows a failed save and keeps the edit for the next one', async () => {
    let down = true
    const f = field(() => down)
    f.type('draft')
    await vi.advanceTimersByTimeAsync(500)
    await f.release()
    expect(f.a.state()).toBe('failed')
    expect(f.a.saved()).toBe('')
    down = false
    const done = f.a.flush()
    await f.release()
    await done
    expect(f.saves).toEqual(['draft', 'draft'])
    expect(f.a.state()).toBe('saved')
  })

  it('flushes at once without waiting for the pause', async () => {
    const f = field()
    f.type('now')
    const done = f.a.flush()
    await f.release()
    await done
    expect(f.saves).toEqual(['now'])
    expect(f.a.state()).toBe('saved')
  })

  it('goes back to saved when the text returns to the stored one', async () => {
    const f = field()
    f.type('x')
    f.type('')
    expect(f.a.state()).toBe('saved')
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.saves).toEqual([])
  })
})

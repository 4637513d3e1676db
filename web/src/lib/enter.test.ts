import fs from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { CompositionTracker, type KeyLike } from './enter'

const start: KeyLike = { type: 'compositionstart' }
const end: KeyLike = { type: 'compositionend' }
const down = (keyCode: number, isComposing = false): KeyLike => ({ type: 'keydown', key: 'Enter', keyCode, isComposing })
const up = (keyCode = 13): KeyLike => ({ type: 'keyup', key: 'Enter', keyCode, isComposing: false })

// Feeds the events to a fresh tracker and gives, for each Enter key event,
// whether it submits.
function decide(events: (() => KeyLike)[]): string[] {
  const t = new CompositionTracker()
  const out: string[] = []
  for (const make of events) {
    const e = make()
    t.observe(e)
    if (e.type.startsWith('key')) out.push(`${e.type} ${e.keyCode}: ${t.submits(e) ? 'submits' : 'held'}`)
  }
  return out
}

describe('the Enter that submits', () => {
  it.each([
    {
      what: "Chromium's order: the composing keydown and the keyup after compositionend are the composition's",
      events: [() => start, () => down(229, true), () => end, () => up(), () => down(13), () => up()],
      want: ['keydown 229: held', 'keyup 13: held', 'keydown 13: submits', 'keyup 13: submits'],
    },
    {
      what: "WebKit's order: the keyCode-229 keydown right after compositionend is the composition's",
      events: [() => start, () => end, () => down(229), () => up(), () => down(13), () => up()],
      want: ['keydown 229: held', 'keyup 13: held', 'keydown 13: submits', 'keyup 13: submits'],
    },
    {
      what: 'Chrome on macOS: a later Enter that carries 229 still submits',
      events: [() => start, () => down(229, true), () => end, () => up(), () => down(229), () => up()],
      want: ['keydown 229: held', 'keyup 13: held', 'keydown 229: submits', 'keyup 13: submits'],
    },
    {
      what: 'a composition committed without Enter leaves the next plain Enter alone',
      events: [() => start, () => end, () => down(13), () => up()],
      want: ['keydown 13: submits', 'keyup 13: submits'],
    },
    {
      what: 'an Enter with no composition at all submits, 229 or not',
      events: [() => down(13), () => up(), () => down(229), () => up()],
      want: ['keydown 13: submits', 'keyup 13: submits', 'keydown 229: submits', 'keyup 13: submits'],
    },
    {
      what: 'an event that says it is composing never submits, even unseen by the tracker',
      events: [() => down(13, true), () => ({ ...up(), isComposing: true })],
      want: ['keydown 13: held', 'keyup 13: held'],
    },
  ])('$what', ({ events, want }) => {
    expect(decide(events)).toEqual(want)
  })

  it('never takes another key for Enter', () => {
    const t = new CompositionTracker()
    const e = { type: 'keydown', key: 'a', keyCode: 65 }
    t.observe(e)
    expect(t.submits(e)).toBe(false)
  })
})

// Every Enter that submits goes through the helper: a key modifier on an
// Enter handler, or a page comparing keys with 'Enter' itself, would act on
// the Enter that commits a composition.
describe('the fields that act on Enter', () => {
  it('all ask the helper', () => {
    const src = path.resolve(__dirname, '..')
    const bare: string[] = []
    const walk = (d: string) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name)
        if (e.isDirectory()) walk(p)
        else if (/\.(ts|vue)$/.test(e.name) && !e.name.endsWith('.test.ts')) {
          const rel = path.relative(src, p).split(path.sep).join('/')
          if (rel === 'lib/enter.ts') continue
          const text = fs.readFileSync(p, 'utf8')
          for (const m of text.matchAll(/(?:@|v-on:)key(?:up|down|press)\.enter\b|\bkey\s*===?\s*['"]Enter['"]|['"]Enter['"]\s*===?\s*\w+\.key\b/g)) bare.push(`${rel}: ${m[0]}`)
        }
      }
    }
    walk(src)
    expect(bare).toEqual([])
  })
})

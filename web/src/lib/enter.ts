// Whether an Enter submits: the one decision behind every field that acts on
// Enter (prompts, searches, the chat composer, the kanban item box).
//
// An input method (Chinese Pinyin, Japanese, …) commits what is being
// composed with Enter, and that Enter belongs to the composition: it must not
// send, search or close a dialog with half a word. Browsers deliver it in two
// orders:
//   Chromium: keydown (keyCode 229, isComposing) · compositionend · keyup 13
//   WebKit:   compositionend · keydown (keyCode 229, not composing) · keyup 13
// So besides isComposing, the keyCode-229 keydown right after a
// compositionend and the keyup that follows a compositionend are the
// composition's. A later Enter submits even when it carries 229 (Chrome on
// macOS does so with Pinyin): keyCode 229 alone never swallows an Enter.
//
// The tracker watches the window in the capture phase, so it has seen an
// event before any field's handler asks about it.

export interface KeyLike {
  type: string
  key?: string
  keyCode?: number
  isComposing?: boolean
}

const kImeKeyCode = 229

export class CompositionTracker {
  // Between compositionstart and compositionend.
  private composing = false
  // A composition has just ended and the key that committed it may still
  // be under way: cleared by the next keyup, or by a keydown of another key.
  private ended = false
  private readonly swallowed = new WeakSet<object>()

  observe(e: KeyLike) {
    switch (e.type) {
      case 'compositionstart':
      case 'compositionupdate':
        this.composing = true
        this.ended = false
        break
      case 'compositionend':
        this.composing = false
        this.ended = true
        break
      case 'keydown':
        if (this.composing || e.isComposing) this.swallowed.add(e)
        else if (this.ended && e.keyCode === kImeKeyCode) this.swallowed.add(e)
        else this.ended = false
        break
      case 'keyup':
        if (this.composing || e.isComposing || this.ended) this.swallowed.add(e)
        this.ended = false
        break
    }
  }

  // An Enter keydown or keyup that is not part of a composition.
  submits(e: KeyLike): boolean {
    return e.key === 'Enter' && !e.isComposing && !this.swallowed.has(e)
  }
}

const tracker = new CompositionTracker()
if (typeof window !== 'undefined') {
  for (const type of ['compositionstart', 'compositionupdate', 'compositionend', 'keydown', 'keyup']) {
    window.addEventListener(type, (e) => tracker.observe(e as KeyboardEvent), true)
  }
}

export function enterSubmits(e: KeyboardEvent): boolean {
  return tracker.submits(e)
}

// A field's Enter handler: acts, and keeps the Enter from doing anything
// else, only when the Enter submits; an Enter of a composition goes on to
// the input method untouched.
export function onEnter(e: KeyboardEvent, act: () => unknown) {
  if (!enterSubmits(e)) return
  e.preventDefault()
  act()
}

// The text typed into a chat's composer and not sent yet, kept per chat in
// the browser's storage so that a reload or another chat in between loses
// none of it. The chat not started yet has the key ''.
const kPrefix = 'agent-draft:'

const keyOf = (chat: string) => kPrefix + (chat || 'new')

export function readDraft(chat: string): string {
  try {
    return window.localStorage.getItem(keyOf(chat)) ?? ''
  } catch {
    return ''
  }
}

// An empty text forgets the draft.
export function writeDraft(chat: string, text: string) {
  try {
    if (text) window.localStorage.setItem(keyOf(chat), text)
    else window.localStorage.removeItem(keyOf(chat))
  } catch {
    // storage is full or refused: the text stays in the composer
  }
}

export function forgetDraft(chat: string) {
  writeDraft(chat, '')
}

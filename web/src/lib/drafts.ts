// What the user typed and did not send or save yet, kept in the browser's
// storage so that a reload, another page or another chat in between loses
// none of it: the chat's composer per chat (the chat not started yet has
// the key ''), and every form under a name of its own. A text is stored as
// it is, any other value as JSON. `useDraft` (composables/draft) is the one
// way a view keeps a draft.
const kPrefix = 'agent-draft:'

// The stored name of a chat's draft, and of a form's.
export const chatDraftName = (chat: string) => chat || 'new'
export const formDraftName = (form: string) => 'form:' + form

export function readStored(name: string): string | null {
  try {
    return window.localStorage.getItem(kPrefix + name)
  } catch {
    return null
  }
}

// null forgets the draft.
export function writeStored(name: string, text: string | null) {
  try {
    if (text === null) window.localStorage.removeItem(kPrefix + name)
    else window.localStorage.setItem(kPrefix + name, text)
  } catch {
    // storage is full or refused: the text stays in the form
  }
}

export function readDraft(chat: string): string {
  return readStored(chatDraftName(chat)) ?? ''
}

// An empty text forgets the draft.
export function writeDraft(chat: string, text: string) {
  writeStored(chatDraftName(chat), text || null)
}

export function forgetDraft(chat: string) {
  writeDraft(chat, '')
}

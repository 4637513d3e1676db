// A store's read of its data: `error` keeps the text of a failure (what
// failed in the UI's words, then the server's) until the next success, and `loading`, where given, is set while the read runs.
// The failure is thrown on, for the caller to show.
import type { Ref } from 'vue'
import { errorText } from '@/api/http'

export async function tracked(error: Ref<string>, read: () => Promise<void>, loading?: Ref<boolean>): Promise<void> {
  if (loading) loading.value = true
  try {
    await read()
    error.value = ''
  } catch (err) {
    error.value = errorText(err)
    throw err
  } finally {
    if (loading) loading.value = false
  }
}

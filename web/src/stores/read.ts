// A store's read of its data: `error` keeps the text of a failure until the
// next success, and `loading`, where given, is set while the read runs.
// The failure is thrown on, for the caller to show.
import type { Ref } from 'vue'

export async function tracked(error: Ref<string>, read: () => Promise<void>, loading?: Ref<boolean>): Promise<void> {
  if (loading) loading.value = true
  try {
    await read()
    error.value = ''
  } catch (err) {
    error.value = (err as Error).message
    throw err
  } finally {
    if (loading) loading.value = false
  }
}

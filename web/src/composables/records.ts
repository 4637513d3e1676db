// The list of a page of records (skills, agents, tasks, …): reading it,
// putting a saved record in its place, and deleting one after asking.
import { ref, type Ref } from 'vue'
import { errorText } from '@/api/http'
import { useAction } from './action'
import { useConfirm } from './confirm'
import { saveVersioned, type Saved } from '@/lib/conflict'

export interface RecordsOptions {
  // Where a new record goes: first (the default) or last.
  append?: boolean
}

export function useRecords<T extends { id: string }>(load: () => Promise<T[] | null>, opts: RecordsOptions = {}) {
  const list = ref([]) as Ref<T[]>
  const loading = ref(false)
  const error = ref('')
  const { run, message } = useAction()
  const confirm = useConfirm()

  async function refresh() {
    loading.value = true
    try {
      list.value = (await load()) ?? []
      error.value = ''
    } catch (err) {
      error.value = errorText(err)
    } finally {
      loading.value = false
    }
  }

  function put(r: T) {
    const i = list.value.findIndex((x) => x.id === r.id)
    if (i >= 0) list.value.splice(i, 1, r)
    else if (opts.append) list.value.push(r)
    else list.value.unshift(r)
  }

  // Runs a save and puts the record it returns in its place.
  async function save(work: () => Promise<T>, done?: string): Promise<T | undefined> {
    const r = await run(work, done)
    if (r) put(r)
    return r
  }

  // Saves the edit of a record read earlier, naming the version it was
  // read at (its updated_at): a version stored meanwhile is merged field by
  // field, and a field changed on both sides asks. base is the form of the
  // record as read, mine the form now. Says which version stays, or
  // undefined when the save failed.
  async function saveEdit<F extends object>(
    read: T & { updated_at: string },
    base: F,
    mine: F,
    work: (form: F, version: string | undefined) => Promise<T>,
    formOf: (r: T) => F,
    done?: string,
    fromStored?: (stored: unknown) => T,
  ): Promise<Saved<T> | undefined> {
    const out = await run(() =>
      saveVersioned<F, T>({ base, mine, version: read.updated_at, save: (f, v) => work(f, v as string | undefined), formOf, versionOf: (r) => (r as { updated_at?: string }).updated_at, fromStored }),
    )
    if (!out) return undefined
    put(out.record)
    if (done && out.kept === 'mine') message.success(done)
    return out
  }

  // Asks, then deletes through work and takes the record off the list.
  function remove(r: T, title: string, content: string, work: (id: string) => Promise<unknown>, done: string) {
    confirm(title, content, () =>
      run(async () => {
        await work(r.id)
        list.value = list.value.filter((x) => x.id !== r.id)
      }, done),
    )
  }

  return { list, loading, error, refresh, put, save, saveEdit, remove }
}

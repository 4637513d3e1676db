// The list of a page of records (skills, agents, tasks, …): reading it,
// putting a saved record in its place, and deleting one after asking.
import { ref, type Ref } from 'vue'
import { errorText } from '@/api/http'
import { useAction } from './action'
import { useConfirm } from './confirm'

export interface RecordsOptions {
  // Where a new record goes: first (the default) or last.
  append?: boolean
}

export function useRecords<T extends { id: string }>(load: () => Promise<T[] | null>, opts: RecordsOptions = {}) {
  const list = ref([]) as Ref<T[]>
  const loading = ref(false)
  const error = ref('')
  const { run } = useAction()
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

  // Asks, then deletes through work and takes the record off the list.
  function remove(r: T, title: string, content: string, work: (id: string) => Promise<unknown>, done: string) {
    confirm(title, content, () =>
      run(async () => {
        await work(r.id)
        list.value = list.value.filter((x) => x.id !== r.id)
      }, done),
    )
  }

  return { list, loading, error, refresh, put, save, remove }
}

// The datasource catalogue: its entries and categories, the category
// shown, and the following of a connection the server makes in the
// background. A failed read is kept in `error`.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText } from '@/api/http'
import { datasources as api, notServed, type Datasource, type DatasourceCategory } from '@/api/workspace'
import { poll } from '@/lib/poll'

// How often, and how many times, a connecting datasource is read again.
const kFollowMs = 1000
const kFollowTimes = 30

export const useDatasourcesStore = defineStore('datasources', () => {
  const list = ref<Datasource[]>([])
  const cats = ref<DatasourceCategory[]>([])
  const error = ref('')
  const unserved = ref(false)
  const category = ref('')
  let followed = ''

  // The chosen category's entries, featured first, then in catalogue order.
  const shown = computed(() => list.value.filter((d) => !category.value || d.category_id === category.value).sort((a, b) => Number(b.featured) - Number(a.featured) || a.sort_order - b.sort_order))

  // A view that opens starts from nothing, as a fresh page would.
  function reset() {
    stop()
    list.value = []
    cats.value = []
    error.value = ''
    unserved.value = false
    category.value = ''
  }

  async function load() {
    try {
      ;[list.value, cats.value] = await Promise.all([api.list(), api.categories()])
      list.value ??= []
      cats.value ??= []
      error.value = ''
    } catch (err) {
      error.value = errorText(err)
      unserved.value = notServed(err)
    }
  }

  // The entry is read again every second for a while, until it is
  // connected with its tools.
  const connecting = () => {
    const d = list.value.find((x) => x.id === followed)
    return !!d && !!d.mcp_server_id && !(d.connected && d.tools.length)
  }
  const following = poll(load, connecting, kFollowMs, kFollowTimes)

  function follow(id: string, left = kFollowTimes) {
    followed = id
    following.reset(left)
    following.follow()
  }

  function stop() {
    following.cancel()
  }

  return { list, cats, error, unserved, category, shown, reset, load, follow, stop }
})

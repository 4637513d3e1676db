// The discover page: news, hot lists and posts of followed accounts, each
// read for a chosen day or the latest one. A failed read is kept in
// `error`.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText } from '@/api/http'
import { discover as api, notServed, type DiscoverFollow, type DiscoverHot, type DiscoverNews, type DiscoverPost } from '@/api/workspace'
import { dayParam } from '@/lib/calendar'

export type DiscoverTab = 'news' | 'hot' | 'follows'

export const useDiscoverStore = defineStore('discover', () => {
  const tab = ref<DiscoverTab>('news')
  const day = ref<number | null>(null)
  const hots = ref<DiscoverHot[]>([])
  const news = ref<DiscoverNews[]>([])
  const posts = ref<DiscoverPost[]>([])
  const follows = ref<DiscoverFollow[]>([])
  const shownDay = ref('')
  const error = ref('')
  const unserved = ref(false)

  const platforms = computed(() => [...new Set(hots.value.map((h) => h.platform))])
  const followName = (id: string) => follows.value.find((f) => f.id === id)?.display_name ?? ''

  // A view that opens starts on the given tab with nothing read.
  function reset(start: DiscoverTab) {
    tab.value = start
    day.value = null
    hots.value = []
    news.value = []
    posts.value = []
    follows.value = []
    shownDay.value = ''
    error.value = ''
    unserved.value = false
  }

  // Reads the shown tab for the chosen day.
  async function load() {
    const d = dayParam(day.value)
    try {
      if (tab.value === 'hot') {
        const r = await api.hots(d)
        hots.value = r.items
        shownDay.value = r.day
      } else if (tab.value === 'news') {
        const r = await api.news(d)
        news.value = r.items
        shownDay.value = r.day
      } else {
        const [r, f] = await Promise.all([api.posts(d), api.follows()])
        posts.value = r.items
        follows.value = f ?? []
        shownDay.value = r.day
      }
      error.value = ''
    } catch (err) {
      error.value = errorText(err)
      unserved.value = notServed(err)
    }
  }

  return { tab, day, hots, news, posts, follows, shownDay, error, unserved, platforms, followName, reset, load }
})

import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeFetch } from '@/testing/fetch'
import { dayParam } from '@/lib/calendar'
import { useDiscoverStore, type DiscoverTab } from './discover'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
})

describe('discover store', () => {
  it('writes a chosen day in local time, and none as the latest', () => {
    expect(dayParam(null)).toBe('')
    expect(dayParam(new Date(2026, 0, 5, 23, 30).getTime())).toBe('2026-01-05')
  })

  it.each<[DiscoverTab, string[]]>([
    ['news', ['/api/discover/news']],
    ['hot', ['/api/discover/hots']],
    ['follows', ['/api/discover/follow-posts', '/api/discover/follows']],
  ])('reads the %s tab for the chosen day', async (tab, paths) => {
    const feed = { body: { day: '2026-01-05', items: [] } }
    const { calls } = fakeFetch({
      'GET /api/discover/news': feed,
      'GET /api/discover/hots': feed,
      'GET /api/discover/follow-posts': feed,
      'GET /api/discover/follows': { body: [] },
    })
    const store = useDiscoverStore()
    store.reset(tab)
    store.day = new Date(2026, 0, 5).getTime()
    await store.load()
    expect(calls.map((c) => c.path).sort()).toEqual(paths.sort())
    expect(calls.find((c) => c.path === paths[0])?.query.get('day')).toBe('2026-01-05')
    expect(store.shownDay).toBe('2026-01-05')
  })
})

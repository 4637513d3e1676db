import { describe, expect, it } from 'vitest'
import { jsonList } from '@/api/custfind'
import { localMedia, present } from '@/api/douyin'
import { parseEvent } from '@/api/account'
import { change, count } from '@/views/douyin/format'

describe('the stored texts and parts the pages read', () => {
  it.each([
    ['["douyin","xiaohongshu"]', ['douyin', 'xiaohongshu']],
    ['[]', []],
    ['', []],
    ['not json', []],
    ['{"a":1}', []],
  ])('reads the JSON list %j', (text, want) => {
    expect(jsonList(text)).toEqual(want)
  })

  it('tells a present part from an absent one and the empty marker', () => {
    expect(present(null)).toBeNull()
    expect(present({ empty: true })).toBeNull()
    expect(present({ kpis: [], chart: [] })).toEqual({ kpis: [], chart: [] })
  })

  it('shows images only from the server', () => {
    expect(localMedia('/api/douyin/media/ab/c.jpg')).toBe('/api/douyin/media/ab/c.jpg')
    expect(localMedia('https://p3.douyinpic.com/x.jpg')).toBe('')
    expect(localMedia(undefined)).toBe('')
  })

  it('reads release stream events, and a broken one as an error', () => {
    expect(parseEvent('{"type":"progress","received":10,"total":20}')).toEqual({ type: 'progress', received: 10, total: 20 })
    expect(parseEvent('oops')).toEqual({ type: 'error', error: 'oops' })
  })

  it.each([
    [12_345, '1.2万'],
    [320_000_000, '3.2亿'],
    [999, '999'],
  ])('writes the count %d as %s', (n, want) => {
    expect(count(n)).toBe(want)
  })

  it('writes a change as a signed percentage', () => {
    expect(change(0.12)).toBe('+12.0%')
    expect(change(-0.03)).toBe('-3.0%')
    expect(change(0)).toBe('0.0%')
  })
})

// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { layoutMindMap, mindMap } from './mindmap'
import { safeURL } from './sanitize'
import { itemDays, monthDays, weekDays, dayKey } from '@/lib/calendar'
import { notebookTree } from '@/lib/notebook'
import { categoryAndBelow, categoryTree, clampZoom } from '@/lib/kanban'
import { coverFor, kCovers } from '@/views/workspace/briefing'
import { organizeMindmap, type Notebook } from '@/api/workspace'

afterEach(() => vi.unstubAllGlobals())

// The sanitiser itself runs in the browser tests: the DOM stand-in of the
// unit tests does not parse the way browsers do.
describe('page HTML', () => {
  it.each([
    ['https://example.com/x', false, true],
    ['http://a.b', false, true],
    ['javascript:alert(1)', false, false],
    ['data:image/png;base64,AAAA', true, false],
    ['/api/notebooks/root/images/abc_1', true, true],
    ['/api/notebooks/root/images/../../x', true, false],
    ['/api/notebooks/root/images/abc', false, false],
  ])('safeURL(%s, %s) is %s', (u, img, ok) => expect(safeURL(u, img)).toBe(ok))
})

describe('mind map', () => {
  it('hangs h3, paragraphs and list items under the nearest heading', () => {
    const root = mindMap('周计划', '<p>开场</p><h2>工作</h2><p>写报告</p><h3>会议</h3><ul><li>周一例会</li><li>客户</li></ul><h2>生活</h2><ol><li>跑步</li></ol>')
    expect(root.text).toBe('周计划')
    expect(root.children.map((c) => c.text)).toEqual(['开场', '工作', '生活'])
    const work = root.children[1]
    expect(work.children.map((c) => c.text)).toEqual(['写报告', '会议'])
    expect(work.children[1].children.map((c) => c.text)).toEqual(['周一例会', '客户'])
    expect(root.children[2].children[0].text).toBe('跑步')
    const { placed, height } = layoutMindMap(root, 100, 10)
    expect(placed).toHaveLength(9)
    expect(height).toBe(50)
    const center = placed.find((p) => p.node === root)!
    expect(center.x).toBe(0)
  })
  it('gives an untitled page a centre text', () => {
    expect(mindMap('  ', '').text).toBe('未命名页面')
  })
})

describe('calendar', () => {
  it('shows six weeks starting on Monday', () => {
    const days = monthDays(new Date(2026, 11, 16))
    expect(days).toHaveLength(42)
    expect(days[0].getDay()).toBe(1)
    expect(dayKey(days[0])).toBe('2026-11-30')
    expect(weekDays(new Date(2026, 11, 20)).map(dayKey)[0]).toBe('2026-12-14')
  })
  it('spreads an item over the days it covers', () => {
    const s = new Date(2026, 11, 16, 9).toISOString()
    expect(itemDays(s, '')).toEqual(['2026-12-16'])
    expect(itemDays(s, new Date(2026, 11, 18, 10).toISOString())).toEqual(['2026-12-16', '2026-12-17', '2026-12-18'])
    expect(itemDays(s, new Date(2026, 11, 17, 0, 0).toISOString())).toEqual(['2026-12-16'])
    expect(itemDays('', '')).toEqual([])
  })
})

describe('workspace helpers', () => {
  const nb = (id: string, parent: string, title: string, pinned = false) => ({ id, parent_id: parent, title, pinned }) as Notebook
  it('orders the notebook tree depth first with pinned notebooks first and survives a loop', () => {
    const t = notebookTree([nb('a', '', 'b'), nb('b', '', 'z', true), nb('c', 'a', 'x'), nb('d', 'gone', 'c'), nb('e', 'f', 'e'), nb('f', 'e', 'f')])
    expect(t.map((x) => [x.notebook.id, x.depth])).toEqual([
      ['b', 0],
      ['a', 0],
      ['c', 1],
      ['d', 0],
    ])
  })
  it('keeps the kanban zoom between 0.35 and 2.8', () => {
    expect(clampZoom(0.1)).toBe(0.35)
    expect(clampZoom(9)).toBe(2.8)
    expect(clampZoom(1.234)).toBe(1.23)
  })
  it('lays kanban categories out as a tree that survives orphans and loops', () => {
    const cats = [
      { id: 'w', parent_id: '', title: 'Work' },
      { id: 'b', parent_id: 'w', title: 'b' },
      { id: 'a', parent_id: 'w', title: 'a' },
      { id: 'o', parent_id: 'gone', title: 'Orphan' },
      { id: 'x', parent_id: 'y', title: 'x' },
      { id: 'y', parent_id: 'x', title: 'y' },
    ]
    const tree = categoryTree(cats).map((t) => [t.cat.id, t.depth])
    expect(tree.slice(0, 4)).toEqual([
      ['o', 0],
      ['w', 0],
      ['a', 1],
      ['b', 1],
    ])
    expect(tree.map((t) => t[0]).sort()).toEqual(['a', 'b', 'o', 'w', 'x', 'y'])
    expect([...categoryAndBelow(cats, 'w')].sort()).toEqual(['a', 'b', 'w'])
    expect([...categoryAndBelow(cats, 'x')].sort()).toEqual(['x', 'y'])
  })
  it('gives one day always the same cover', () => {
    expect(coverFor('2026-12-16')).toBe(coverFor('2026-12-16'))
    expect(kCovers).toContain(coverFor('2026-12-17'))
  })
})

describe('organise stream', () => {
  function streamOf(frames: string[]) {
    const enc = new TextEncoder()
    return new ReadableStream({
      start(c) {
        for (const f of frames) c.enqueue(enc.encode(f))
        c.close()
      },
    })
  }
  it('replaces the preview with each delta and answers the final HTML', async () => {
    const frames = ['data: {"type":"delta","body":"<h2>一</h2>"}\n\n', 'data: {"type":"delta","bo', 'dy":"<h2>一</h2><p>二</p>"}\n\ndata: {"type":"done","body":"<h2>一</h2><p>二</p>"}\n\n']
    const fetchFn = vi.fn(async () => new Response(streamOf(frames), { status: 200, headers: { 'Content-Type': 'text/event-stream' } }))
    vi.stubGlobal('fetch', fetchFn)
    const seen: string[] = []
    const out = await organizeMindmap('标题', '<p>x</p>', (h) => seen.push(h), new AbortController().signal)
    expect(seen).toEqual(['<h2>一</h2>', '<h2>一</h2><p>二</p>'])
    expect(out).toBe('<h2>一</h2><p>二</p>')
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('/api/ai/organize-mindmap?stream=1')
    expect(JSON.parse(String(init.body))).toEqual({ title: '标题', body: '<p>x</p>' })
  })
  it('shows the error event and the refusal of the route in their own words', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(streamOf(['data: {"type":"error","error":"笔记为空，无法整理"}\n\n']), { status: 200 })))
    await expect(organizeMindmap('', '', () => {}, new AbortController().signal)).rejects.toThrow('笔记为空，无法整理')
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"error":"decode json: bad"}', { status: 400 })))
    await expect(organizeMindmap('', '', () => {}, new AbortController().signal)).rejects.toThrow('decode json: bad')
  })
})

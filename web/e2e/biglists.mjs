// Browser flows of lists that grow without bound: a library folder of
// 10,000 files, a notebook of 2,000 pages, a chat of 3,000 messages. Each is opened, scrolled and
// searched; the page keeps a bounded number of elements and a bounded JS
// heap (checks of structure, with wide margins), and the longest task seen
// is noted as a figure. One server of its own serves the lane; the files
// are written by the flow into a temporary library folder, the pages made
// through the API, and the chat is one real turn whose two records are
// copied 1,499 times straight into the agent database (with the server
// stopped) before the server starts again on it: 3,000 real turns would
// take far too long.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { api } from './custfind.mjs'
import { expect, waitFor } from './helpers.mjs'

const kFiles = 10_000
const kPages = 2_000
const kMessages = 3_000
const kMaxNodes = 3_000
const kMaxHeap = 100 * 1024 * 1024

async function server(ctx) {
  if (ctx.state.biglists) return ctx.state.biglists
  const dir = path.join(ctx.root, 'biglists')
  const core = await ctx.launchCore({ dir })
  const call = async (m, p, b) => {
    const r = await api(core.base, ctx.token, m, p, b)
    expect(r.status === 200, `${m} ${p} to succeed (got ${r.status} ${r.text.slice(0, 300)})`)
    return r.json
  }
  const archiveRoot = path.join(dir, 'library')
  const big = path.join(archiveRoot, '下载')
  fs.mkdirSync(big, { recursive: true })
  fs.writeFileSync(path.join(archiveRoot, '说明.txt'), '大文件夹')
  for (let i = 0; i < kFiles; i++) fs.writeFileSync(path.join(big, `照片-${String(i).padStart(5, '0')}.txt`), `第 ${i} 个文件`)
  await call('PUT', '/api/archives/workspace', { root_path: archiveRoot })
  await waitFor(async () => {
    const ws = await call('GET', '/api/archives/workspace')
    return !ws.scanning && ws.entry_count >= kFiles
  }, `the library scan of ${kFiles} files`, 400_000)
  const nb = await call('POST', '/api/notebooks', { title: '大笔记本' })
  let next = 0
  const make = async () => {
    while (next < kPages) {
      const i = next++
      await call('POST', `/api/notebooks/${nb.id}/pages`, { title: `第 ${i} 页`, body: `<h2>第 ${i} 页</h2><p>内容</p>` })
    }
  }
  await Promise.all(Array.from({ length: 6 }, make))
  // A notebook of one page: the same page load with a short list, for the
  // figure beside the long one.
  const small = await call('POST', '/api/notebooks', { title: '小笔记本' })
  await call('POST', `/api/notebooks/${small.id}/pages`, { title: '唯一的一页', body: '<p>内容</p>' })
  ctx.state.biglists = { core, call, notebook: nb.id, small: small.id }
  return ctx.state.biglists
}

// Long tasks from the page's start, kept by the page itself.
async function watchLongTasks(page) {
  await page.addInitScript(() => {
    window.__long = []
    try {
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__long.push(Math.round(e.duration))
      }).observe({ type: 'longtask', buffered: true })
    } catch {
      // no long task timing in this browser
    }
  })
}

// The page's elements, its JS heap in use (through the DevTools protocol,
// exact, after a collection) and the longest task since the last measure.
async function measure(page) {
  const cdp = await page.context().newCDPSession(page)
  try {
    await cdp.send('HeapProfiler.collectGarbage')
    const { usedSize } = await cdp.send('Runtime.getHeapUsage')
    const m = await page.evaluate(() => {
      const long = window.__long ?? []
      window.__long = []
      return { nodes: document.getElementsByTagName('*').length, longest: long.length ? Math.max(...long) : 0 }
    })
    return { ...m, heap: usedSize }
  } finally {
    await cdp.detach()
  }
}

function check(ctx, what, m) {
  ctx.notes.push(`${what}: ${m.nodes} elements, JS heap ${(m.heap / 1048576).toFixed(1)} MB, longest task ${m.longest} ms`)
  expect(m.nodes < kMaxNodes, `fewer than ${kMaxNodes} elements ${what} (saw ${m.nodes})`)
  expect(m.heap < kMaxHeap, `a JS heap under ${kMaxHeap / 1048576} MB ${what} (saw ${(m.heap / 1048576).toFixed(1)} MB)`)
}

// Scrolls the list box to a fraction of its height and waits for a row
// that lies there.
async function scrollTo(page, box, fraction) {
  await page.locator(box).evaluate((list, f) => {
    const el = list.closest('.vlist')
    el.scrollTop = (el.scrollHeight - el.clientHeight) * f
  }, fraction)
}

// A chat of kMessages messages: one real turn, then its user and assistant
// records copied, each copy earlier than the turn, numbered in its text.
async function longChat(ctx) {
  const dir = path.join(ctx.root, 'biglists-chat')
  let core = await ctx.launchCore({ dir })
  const call = async (m, p, b, want = 200) => {
    const r = await api(core.base, ctx.token, m, p, b)
    expect(r.status === want, `${m} ${p} to answer ${want} (got ${r.status} ${r.text.slice(0, 300)})`)
    return r.json
  }
  await call('POST', '/api/models', { name: '测试模型', openai_base_url: ctx.fake.baseURL, openai_api_key: 'sk-e2e-0123456789', openai_model: 'fake-model', chat_mode: 'completions', extra_body: {}, max_steps: 40, context_window: 128000 })
  const inst = await call('POST', '/api/instances', { title: '很长的对话' })
  await call('POST', `/api/instances/${inst.id}/messages`, { content: '最后一个问题' }, 202)
  await waitFor(async () => (await call('GET', `/api/instances/${inst.id}`)).instance?.status === 'completed', 'the real turn to finish')
  const port = Number(new URL(core.base).port)
  await core.stop()
  const copies = kMessages / 2 - 1
  const cols = 'instance_id, kind, role, reasoning_content, tool_name, tool_call_id, arguments, output, is_error, model, step, input_tokens, output_tokens, cached_tokens, duration_ms, stop_reason, status, error, request_json'
  const sql = `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${copies})
    INSERT INTO call_records (id, content, created_at, ${cols})
    SELECT r.id || '-' || n.i, '第 ' || n.i || ' 条：' || r.content, strftime('%Y-%m-%dT%H:%M:%fZ', r.created_at, '-' || ((${copies} + 1 - n.i) * 10) || ' seconds'), ${cols.split(', ').map((c) => 'r.' + c).join(', ')}
    FROM call_records r, n WHERE r.instance_id = '${inst.id}' AND r.kind = 'message';`
  execFileSync('sqlite3', [path.join(dir, 'agent.db'), sql])
  core = await ctx.launchCore({ dir, port })
  const snap = await call('GET', `/api/instances/${inst.id}`)
  expect((snap.messages ?? []).length >= kMessages, `a chat of ${kMessages} messages (got ${(snap.messages ?? []).length})`)
  return { core, id: inst.id }
}

export const bigListScenarios = [
  {
    name: 'big-folder',
    lane: 'lists',
    routes: [['GET', '/api/archives/entries']],
    timeoutMs: 900_000,
    async run(page, ctx) {
      const s = await server(ctx)
      await watchLongTasks(page)
      await page.goto(`${s.core.base}/archives`, { waitUntil: 'load' })
      await page.locator('.tn', { hasText: '下载' }).click()
      await page.locator('[data-test=archive-row][data-name="照片-00000.txt"]').waitFor({ timeout: 300_000 })
      check(ctx, 'with a folder of 10,000 files open', await measure(page))
      const table = page.locator('[role=table][aria-label=文件夹内容]')
      expect((await table.getAttribute('aria-rowcount')) === String(kFiles + 1), 'the table to tell all its rows to assistive technology')
      const box = '[role=table][aria-label=文件夹内容]'
      for (const f of [0.25, 0.5, 1]) {
        await scrollTo(page, box, f)
        const want = f === 1 ? '照片-09999.txt' : `照片-0${String(Math.floor((kFiles - 1) * f)).padStart(4, '0').slice(0, 2)}`
        await waitFor(async () => (await page.locator(`[data-test=archive-row][data-name^="${want}"]`).count()) > 0, `a row near ${want} after scrolling`, 60_000)
      }
      const last = page.locator('[role=row]', { has: page.locator('[data-test=archive-row][data-name="照片-09999.txt"]') })
      expect((await last.getAttribute('aria-rowindex')) === String(kFiles + 1), 'the last row to tell its place')
      check(ctx, 'after scrolling the folder', await measure(page))
      // Typing in the search with the big folder shown, then a search that
      // finds every file.
      await page.locator('[data-test=archive-search] input').pressSequentially('照片-0', { delay: 30 })
      check(ctx, 'after typing in the library search', await measure(page))
      await page.locator('[data-test=archive-search-btn]').click()
      await page.locator('[role=table][aria-label=搜索结果] [data-test=archive-row]').first().waitFor({ timeout: 120_000 })
      check(ctx, 'with the search hits shown', await measure(page))
    },
  },
  {
    name: 'big-notebook',
    lane: 'lists',
    routes: [['GET', '/api/notebooks']],
    timeoutMs: 900_000,
    async run(page, ctx) {
      const s = await server(ctx)
      await watchLongTasks(page)
      await page.goto(`${s.core.base}/notebook/${s.small}`, { waitUntil: 'load' })
      await page.locator('[data-test=page-row]').first().waitFor({ timeout: 120_000 })
      const ref = await measure(page)
      ctx.notes.push(`reference, a notebook of one page: ${ref.nodes} elements, JS heap ${(ref.heap / 1048576).toFixed(1)} MB, longest task ${ref.longest} ms`)
      await page.goto(`${s.core.base}/notebook/${s.notebook}`, { waitUntil: 'load' })
      await page.locator('[data-test=page-row]').first().waitFor({ timeout: 120_000 })
      check(ctx, 'with a notebook of 2,000 pages open', await measure(page))
      const list = page.locator('[role=list][aria-label=页面]')
      await scrollTo(page, '[role=list][aria-label=页面]', 1)
      // The oldest page, last in the list, tells its place among all.
      await waitFor(async () => {
        const set = Number(await list.locator('[role=listitem]').first().getAttribute('aria-setsize'))
        return set >= kPages && (await list.locator(`[role=listitem][aria-posinset="${set}"] [data-test=page-row]`).count()) === 1
      }, 'the last page, telling its place among all, after scrolling to the end', 60_000)
      check(ctx, 'after scrolling the notebook', await measure(page))
    },
  },
  {
    name: 'long-chat',
    lane: 'lists',
    routes: [['GET', '/api/instances']],
    timeoutMs: 900_000,
    async run(page, ctx) {
      const s = await longChat(ctx)
      await watchLongTasks(page)
      await page.goto(`${s.core.base}/chat/${s.id}`, { waitUntil: 'load' })
      await page.locator('[data-test=user-message] .text', { hasText: /^最后一个问题$/ }).waitFor({ timeout: 120_000 })
      check(ctx, 'with a chat of 3,000 messages open', await measure(page))
      const list = '[role=list][aria-label=对话消息]'
      await page.locator(list).evaluate((l) => (l.closest('.vlist').scrollTop = 0))
      await page.locator('[data-test=user-message]', { hasText: /^第 1 条：/ }).waitFor({ timeout: 60_000 })
      const first = page.locator(`${list} [role=listitem][aria-posinset="1"]`)
      expect(Number(await first.getAttribute('aria-setsize')) >= kMessages, 'the first message to tell the size of the whole chat')
      check(ctx, 'after scrolling to the chat\'s start', await measure(page))
    },
  },
]

// Browser flow of customer finding against the real server: the planner's
// phrases come from the hosted model of the fake account service, the
// works and comments from its data gateway, a page every few hundred
// milliseconds so that the found count grows while the page watches.
import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { expect, setTheme, shot, waitFor } from './helpers.mjs'
import { kFakeSecret } from './fakeaccount.mjs'

const kRegions = ['杭州', '杭州', '上海', '北京']
const kPages = 6
const kPerPage = 8
const kTarget = 40

function commentsPage(n) {
  const list = []
  for (let i = 0; i < kPerPage; i++) {
    const k = n * kPerPage + i
    list.push({
      cid: `c${k}`,
      text: i % 2 ? `想装修新房，求推荐靠谱的设计师 ${k}` : `刚买了房，装修预算大概多少？${k}`,
      createTime: 1_760_000_000 + k * 60,
      ipLabel: kRegions[k % kRegions.length],
      author: { uid: `u${k}`, secUid: `sec-u${k}`, nickname: `业主${k}`, ipLocation: kRegions[k % kRegions.length], city: '' },
    })
  }
  return { status: 200, delay_ms: 900, json: { list, cursor: String(n + 1), hasMore: n + 1 < kPages } }
}

export async function api(base, token, method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  let json = null
  try {
    json = JSON.parse(text)
  } catch {
    // not JSON
  }
  return { status: res.status, json, text }
}

export const custFindScenarios = [
  {
    name: 'customer-find',
    lane: 'own2',
    routes: [['GET', '/api/customer-find/tasks'], ['GET', '/api/customer-find/task'], ['GET', '/api/customer-find/leads?task_id=x'], ['POST', '/api/customer-find/pause']],
    timeoutMs: 240_000,
    async run(page, ctx) {
      const fake = await ctx.startFakeAccount({
        users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!' }],
        keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
        models: [{ modelType: 'chat', name: '托管助手', cModelKey: 'hosted-chat', endpoints: ['/v1/chat/completions'], contextWindowTokens: 128000 }],
        chat: [['{"keywords":["装修设计师推荐","新房装修预算"]}'], ['{"keywords":["旧房翻新找谁","装修公司对比"]}']],
        replies: [
          { method: '*', path: '/api/douyin/v1/multi_search', json: { list: [{ kind: 'video', video: { awemeId: '7001', desc: '新房装修避坑指南', shareUrl: 'https://www.douyin.com/video/7001', stats: { comment: 120 } } }], cursor: '', searchId: 's1', hasMore: false } },
          { method: 'GET', path: '/api/douyin/v1/video_comments', sequence: Array.from({ length: kPages }, (_, n) => commentsPage(n)) },
        ],
      })
      const dir = path.join(ctx.root, 'custfind')
      const core = await ctx.launchCore({ dir, env: { NODE_API_BASE: fake.base, API_SIGN_SECRET: kFakeSecret } })
      const call = (m, p, b) => api(core.base, ctx.token, m, p, b)
      expect((await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })).status === 200, 'the login to succeed')
      expect((await call('PUT', '/api/settings', { default_model_id: 'preset:hosted-chat' })).status === 200, 'the hosted model to become the default')

      // A bad form: the server's own words.
      await page.goto(core.base + '/marketing/customer-find/new', { waitUntil: 'load' })
      await page.locator('[data-test=page-marketing]').waitFor()
      await page.locator('[data-test=cf-platform-douyin]').click()
      await page.locator('[data-test=cf-demand] textarea').fill('准备装修新房的业主')
      await page.locator('[data-test=cf-start]').click()
      await page.locator('[data-test=cf-start-error]', { hasText: '至少选择一个平台' }).waitFor()

      // A keyword task, found live.
      await page.locator('[data-test=cf-platform-douyin]').click()
      await page.locator('[data-test=cf-keyword] input').fill('装修')
      await page.locator('[data-test=cf-target] input').fill(String(kTarget))
      await page.locator('[data-test=cf-insight]').click()
      await page.locator('[data-test=cf-start]').click()
      await page.waitForURL(/\/marketing\/customer-find\/[0-9a-f]{32}$/)
      const taskId = page.url().split('/').pop()
      await page.locator('[data-test=cf-keyword-tag]').first().waitFor({ timeout: 60_000 })
      const found = page.locator('[data-test=cf-found]')
      await waitFor(async () => Number(await found.textContent()) >= kPerPage, 'leads to be found while the page watches', 60_000)
      await page.locator('[data-test=cf-lead-comment]').first().waitFor()

      // Pause, then resume.
      await page.locator('[data-test=cf-pause]').click()
      await page.locator('[data-test=cf-status]', { hasText: '已暂停' }).waitFor({ timeout: 60_000 })
      const atPause = Number(await found.textContent())
      await page.locator('[data-test=cf-resume]').click()
      await waitFor(async () => Number(await found.textContent()) > atPause || (await page.locator('[data-test=cf-status]').textContent()).includes('已结束'), 'the resumed task to go on', 90_000)
      await page.locator('[data-test=cf-status]', { hasText: '已结束' }).waitFor({ timeout: 90_000 })
      const total = Number(await found.textContent())
      // The task ends at its target, short of the comments still to read.
      expect(total === kTarget, `the task to stop at its target of ${kTarget} (found ${total})`)

      // Filters, sort and the profile links.
      await page.locator('[data-test=cf-lead-total]', { hasText: `共 ${total} 位` }).waitFor()
      await page.locator('[data-test=cf-filter-region] input').fill('杭州')
      await page.locator('[data-test=cf-lead-total]', { hasText: `共 ${total / 2} 位` }).waitFor()
      await page.locator('[data-test=cf-filter-comment] input').fill('设计师')
      await page.locator('[data-test=cf-lead-total]', { hasText: `共 ${total / 4} 位` }).waitFor()
      const href = await page.locator('[data-test=cf-lead-profile]').first().getAttribute('href')
      expect(href && href.startsWith('https://'), `a profile link to the platform (got ${href})`)

      // The workbook holds exactly the filtered leads.
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=cf-export]').click()])
      const file = path.join(ctx.root, 'leads.xlsx')
      await download.saveAs(file)
      const read = execFileSync('/usr/bin/python3', ['-c', 'import sys, openpyxl\nwb = openpyxl.load_workbook(sys.argv[1])\nws = wb.worksheets[0]\nrows = list(ws.iter_rows(values_only=True))\nprint(len(rows) - 1)\nprint("\\t".join(str(c) for c in rows[1]))', file]).toString().trim().split('\n')
      expect(Number(read[0]) === total / 4, `the workbook to hold the ${total / 4} filtered leads (read ${read[0]})`)
      expect(read[1].includes('杭州') && read[1].includes('设计师'), `a filtered lead in the workbook (read ${read[1]})`)

      // Screenshots of the real task, its list and the form.
      await page.locator('[data-test=cf-filter-comment] input').fill('')
      await page.locator('[data-test=cf-filter-region] input').fill('')
      await page.setViewportSize({ width: 1280, height: 800 })
      for (const [name, p, ready] of [['customer-find-task', `/marketing/customer-find/${taskId}`, '[data-test=cf-lead-comment]'], ['customer-find', '/marketing/customer-find', '[data-test=cf-task-row]'], ['customer-find-new', '/marketing/customer-find/new', '[data-test=cf-start]']]) {
        for (const theme of ['light', 'dark']) {
          await page.goto(core.base + p, { waitUntil: 'load' })
          await setTheme(page, theme)
          await page.locator(ready).first().waitFor()
          await page.waitForTimeout(400)
          await shot(page, ctx, `${name}-${theme}`)
        }
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
      await page.goto(`${core.base}/marketing/customer-find/${taskId}`, { waitUntil: 'load' })
      await page.locator('[data-test=cf-lead-comment]').first().waitFor()

      // Re-plan the phrases, then delete the task from the list.
      fs.rmSync(file)
      await page.locator('[data-test=cf-replan]').click()
      await page.locator('[data-test=cf-keyword-tag]', { hasText: /旧房翻新找谁|装修公司对比/ }).first().waitFor({ timeout: 60_000 })
      expect((await call('GET', `/api/customer-find/task?id=${taskId}`)).json.task.found_count === total, 'the task to keep its count')
      await page.goto(core.base + '/marketing/customer-find', { waitUntil: 'load' })
      await page.locator('[data-test=cf-task-row]').first().waitFor()
      await page.locator('tr', { has: page.locator('[data-test=cf-task-row]') }).first().getByRole('button', { name: '删除' }).click()
      await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
      await waitFor(async () => (await page.locator('[data-test=cf-task-row]').count()) === 0, 'the task to leave the list')
      expect((await call('GET', `/api/customer-find/task?id=${taskId}`)).json.task === null, 'the task to be gone')
      await core.stop()
    },
  },
]

// Figures, not checks: the first load of a task with 10,000 leads and the
// frame rate while its lead table scrolls. The leads come from a real run
// over a gateway that answers 50 comments a page without delay.
const kBig = 10_000
const kBigPage = 50

function bigPage(n, last) {
  const list = Array.from({ length: kBigPage }, (_, i) => {
    const k = n * kBigPage + i
    return { cid: `b${k}`, text: `第 ${k} 条：想装修新房，求推荐设计师`, createTime: 1_760_000_000 + k, ipLabel: kRegions[k % 4], author: { uid: `bu${k}`, secUid: `bsec${k}`, nickname: `用户${k}`, ipLocation: kRegions[k % 4], city: '' } }
  })
  return { status: 200, json: { list, cursor: String(n + 1), hasMore: !last } }
}

export const custFindLoadScenarios = [
  {
    name: 'customer-find-load',
    routes: [['GET', '/api/customer-find/tasks']],
    timeoutMs: 600_000,
    async run(page, ctx) {
      const pages = Math.ceil(kBig / kBigPage) + 20
      const works = Array.from({ length: 8 }, (_, i) => ({ kind: 'video', video: { awemeId: `80${i}`, desc: `作品 ${i}`, shareUrl: '', stats: { comment: 5000 } } }))
      const fake = await ctx.startFakeAccount({
        users: [{ id: 1, login: 'demo', password: 'pa55-w0rd!' }],
        keys: [{ id: 9, enabled: true, plain: 'sk-fake-key-9' }],
        models: [{ modelType: 'chat', name: '托管助手', cModelKey: 'hosted-chat', endpoints: ['/v1/chat/completions'], contextWindowTokens: 128000 }],
        chat: [['{"keywords":["装修设计师推荐"]}']],
        replies: [
          { method: '*', path: '/api/douyin/v1/multi_search', json: { list: works, cursor: '', searchId: 's1', hasMore: false } },
          { method: 'GET', path: '/api/douyin/v1/video_comments', sequence: Array.from({ length: pages }, (_, n) => bigPage(n, n === pages - 1)) },
        ],
      })
      const core = await ctx.launchCore({ dir: path.join(ctx.root, 'custfind-load'), env: { NODE_API_BASE: fake.base, API_SIGN_SECRET: kFakeSecret } })
      const call = (m, p, b) => api(core.base, ctx.token, m, p, b)
      await call('POST', '/api/auth/login', { login: 'demo', password: 'pa55-w0rd!', captcha: '' })
      await call('PUT', '/api/settings', { default_model_id: 'preset:hosted-chat' })
      const started = await call('POST', '/api/customer-find/start', { platforms: ['douyin'], keyword: '装修', customer_demand: '', links: '', target_count: kBig, target_region: '', demand_insight: false, keyword_expand: true, max_works_per_keyword: 100, max_comments_per_work: 2000, min_work_comment_count: 0 })
      expect(started.status === 200, `the task to start (got ${started.status} ${started.text})`)
      const id = started.json.id
      const t0 = Date.now()
      await waitFor(async () => (await call('GET', `/api/customer-find/task?id=${id}`)).json.task?.status === 'done', 'the big task to finish', 480_000)
      const task = (await call('GET', `/api/customer-find/task?id=${id}`)).json.task
      ctx.notes.push(`customer finding: ${task.found_count} leads collected in ${((Date.now() - t0) / 1000).toFixed(1)} s (debug build unless the core is a release build)`)

      const runs = []
      for (let i = 0; i < 3; i++) {
        const fresh = await ctx.browser.newPage()
        try {
          const start = Date.now()
          await fresh.goto(`${core.base}/marketing/customer-find/${id}`, { waitUntil: 'load' })
          await fresh.locator('[data-test=cf-lead-comment]').first().waitFor()
          runs.push(Date.now() - start)
        } finally {
          await fresh.close()
        }
      }
      runs.sort((a, b) => a - b)
      ctx.notes.push(`first load of a task with ${task.found_count} leads (middle of 3): first lead shown after ${runs[1]} ms`)

      // 500 rows a page, scrolled for two seconds.
      await page.goto(`${core.base}/marketing/customer-find/${id}`, { waitUntil: 'load' })
      await page.locator('[data-test=cf-lead-comment]').first().waitFor()
      await page.locator('[data-test=cf-leads] .n-pagination .n-base-selection').click()
      await page.locator('.n-base-select-option', { hasText: '500' }).click()
      await waitFor(async () => (await page.locator('[data-test=cf-leads] .n-pagination-item', { hasText: String(Math.ceil(task.found_count / 500)) }).count()) > 0, 'pages of 500')
      const fps = await page.evaluate(async () => {
        const body = document.querySelector('[data-test=cf-leads] .v-vl, [data-test=cf-leads] .n-scrollbar-container')
        if (!body) return -1
        let frames = 0
        const until = performance.now() + 2000
        await new Promise((resolve) => {
          const step = () => {
            frames++
            body.scrollTop += 40
            if (performance.now() < until) requestAnimationFrame(step)
            else resolve()
          }
          requestAnimationFrame(step)
        })
        return frames / 2
      })
      ctx.notes.push(`scrolling the lead table (500 rows a page, virtual): ${fps.toFixed(0)} frames per second`)
      await core.stop()
    },
  },
]

// Browser flows of one record open in two tabs of one browser: a save made
// over a version that the other tab stored meanwhile neither writes over
// that version nor takes it out of the other tab. Fields changed on one
// side only merge; a text changed on both sides asks 「这个页面已在别处修改」.
import { expect, open, waitFor, watchToasts } from './helpers.mjs'

// A second tab of the browser's one context, open at p.
async function secondTab(ctx, p) {
  const tab = await ctx.browser.newPage()
  await open(tab, ctx, p)
  return tab
}

// Holds the tab's saves of a page until release is called.
async function holdPageSaves(tab) {
  let release
  const gate = new Promise((r) => (release = r))
  await tab.route('**/api/notebooks/*/pages/*', async (route) => {
    if (route.request().method() !== 'PUT') return route.fallback()
    await gate
    return route.fallback()
  })
  return release
}

const editorOf = (tab) => tab.locator('[data-test=page-editor] .ProseMirror')

async function typeAtEnd(tab, text) {
  await editorOf(tab).click()
  await tab.keyboard.press('Control+End')
  await tab.keyboard.type(text)
}

export const versionScenarios = [
  {
    name: 'versions-page',
    lane: 'versions',
    routes: [['GET', '/api/notebooks']],
    timeoutMs: 150_000,
    async run(a, ctx) {
      const nb = (await ctx.api('POST', '/api/notebooks', { title: '两个窗口', bare: true })).json
      const pg = (await ctx.api('POST', `/api/notebooks/${nb.id}/pages`, { title: '同一页', body: '<p>开头。</p>' })).json
      const url = `/notebook/${nb.id}/pages/${pg.id}`
      const stored = async () => (await ctx.api('GET', `/api/notebooks/${nb.id}/pages/${pg.id}`)).json.body
      await open(a, ctx, url)
      const b = await secondTab(ctx, url)
      try {
        for (const tab of [a, b]) {
          await editorOf(tab).waitFor()
          await tab.locator('[data-test=save-state][data-state=saved]').waitFor()
        }
        // A's save reaches the server once B has typed too, so that B
        // edits the version from before it.
        const release = await holdPageSaves(a)
        await typeAtEnd(a, '甲写的句子')
        await a.locator('[data-test=save-state][data-state=saving]').waitFor()
        await typeAtEnd(b, '乙写的句子')
        release()
        await a.locator('[data-test=save-state][data-state=saved]').waitFor()
        await waitFor(async () => (await stored()).includes('甲写的句子'), 'A\'s sentence stored')

        // B's save of the older version is refused: B asks and keeps its
        // text, the stored page and A's editor keep A's sentence.
        const dialog = b.locator('[data-test=conflict-dialog]')
        await waitFor(async () => (await dialog.isVisible()) || (await stored()).includes('乙写的句子'), 'B\'s save to be answered')
        const body = await stored()
        expect(body.includes('甲写的句子') && !body.includes('乙写的句子'), `the stored page to keep A's sentence alone (stored ${body})`)
        await dialog.waitFor()
        expect((await dialog.innerText()).includes('这个页面已在别处修改'), 'the dialog to say 这个页面已在别处修改')
        expect((await editorOf(b).innerText()).includes('乙写的句子'), 'B\'s text kept in B\'s editor')
        expect((await editorOf(a).innerText()).includes('甲写的句子'), 'A\'s sentence kept in A\'s editor')

        // Taking theirs shows the stored version in B, which then saves on
        // top of it.
        await b.locator('[data-test=conflict-theirs]').click()
        await dialog.waitFor({ state: 'hidden' })
        await editorOf(b).filter({ hasText: '甲写的句子' }).waitFor()
        expect(!(await editorOf(b).innerText()).includes('乙写的句子'), 'B shows the stored version')
        await typeAtEnd(b, '乙又写了一句')
        await b.locator('[data-test=save-state][data-state=saved]').waitFor()
        await waitFor(async () => {
          const now = await stored()
          return now.includes('甲写的句子') && now.includes('乙又写了一句')
        }, 'both sentences stored')
        await editorOf(a).filter({ hasText: '乙又写了一句' }).waitFor()
        expect((await editorOf(a).innerText()).includes('甲写的句子'), 'A shows both sentences')
      } finally {
        await b.close()
      }
    },
  },
  {
    name: 'versions-plan',
    lane: 'versions',
    routes: [['GET', '/api/plan/items']],
    timeoutMs: 120_000,
    async run(a, ctx) {
      const start = await a.evaluate(() => {
        const d = new Date()
        d.setHours(9, 0, 0, 0)
        return d.toISOString()
      })
      const item = (await ctx.api('POST', '/api/plan/items', { title: '计划甲', start_at: start })).json
      const b = await secondTab(ctx, '/plan')
      await open(a, ctx, '/plan')
      try {
        for (const tab of [a, b]) {
          await tab.locator('[data-test=plan-item][data-title=计划甲]').click()
          await tab.locator('[data-test=plan-form]').waitFor()
        }
        // A saves a new title; B, still showing the old one, a note.
        await a.locator('[data-test=plan-title] input').fill('计划甲（改期）')
        await a.locator('[data-test=plan-save]').click()
        await a.locator('[data-test=plan-form]').waitFor({ state: 'hidden' })
        const toasts = await watchToasts(b)
        await b.locator('[data-test=plan-notes] textarea').fill('乙的备注')
        await b.locator('[data-test=plan-save]').click()
        await toasts.saw('已保存')
        await b.locator('[data-test=plan-form]').waitFor({ state: 'hidden' })
        const now = (await ctx.api('GET', `/api/plan/items/${item.id}`)).json
        expect(now.title === '计划甲（改期）' && now.notes === '乙的备注', `A's title and B's note both stored (stored ${JSON.stringify({ title: now.title, notes: now.notes })})`)
        await b.locator('[data-test=plan-item][data-title="计划甲（改期）"]').waitFor()
      } finally {
        await b.close()
      }
    },
  },
  {
    name: 'versions-general',
    lane: 'versions',
    routes: [['GET', '/api/general']],
    timeoutMs: 120_000,
    async run(a, ctx) {
      const before = (await ctx.api('GET', '/api/general')).json
      expect(before.experience_enabled === true, 'experience on at the start')
      const b = await secondTab(ctx, '/general')
      await open(a, ctx, '/general')
      try {
        const limit = String(before.experience_read_limit + 1)
        for (const tab of [a, b]) await waitFor(async () => (await tab.locator('[data-test=g-limit] input').inputValue()) === String(before.experience_read_limit), 'the stored limit shown')
        // A turns 使用经验 off and saves.
        const savedA = await watchToasts(a)
        await a.locator('[data-test=g-experience]').click()
        await a.locator('[data-test=g-save]').click()
        await savedA.saw('已保存')
        // B, still showing it on, changes the limit and saves.
        const savedB = await watchToasts(b)
        await b.locator('[data-test=g-limit] input').fill(limit)
        await b.locator('[data-test=g-limit] input').press('Tab')
        await b.locator('[data-test=g-save]').click()
        await savedB.saw('已保存')
        const now = (await ctx.api('GET', '/api/general')).json
        expect(now.experience_enabled === false && String(now.experience_read_limit) === limit, `A's switch and B's limit both stored (stored ${JSON.stringify(now)})`)
        await waitFor(async () => !((await b.locator('[data-test=g-experience]').getAttribute('class')) ?? '').includes('n-switch--active'), 'B to show the switch off')
      } finally {
        await b.close()
        await ctx.api('PUT', '/api/general', before)
      }
    },
  },
]

// Browser scenarios of the capability pages: skills, MCP servers,
// scheduled tasks and the inbox, against the real server; then
// screenshots of every capability page.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { expect, open, rawBehindToggle, setTheme, shot, waitFor, watchToasts } from './helpers.mjs'
import { makeZip } from './zip.mjs'

const kEverything = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'testing', 'mcppeers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js')
const kSecret = 'e2e-secret-value-7f3a9c'

const kSkillMD = (desc) => `---
name: 周报写作
description: ${desc}
---

# 周报写作

1. 先列出本周完成的事项。
2. 再写下周计划。
`

export const capabilityScenarios = [
  {
    name: 'skill-import',
    routes: [['GET', '/api/skills'], ['POST', '/api/skills/import', {}]],
    async run(page, ctx) {
      await open(page, ctx, '/skills')
      await page.locator('[data-test=page-skills]').waitFor()
      await page.locator('[data-test=skill-import]').click()
      const input = page.locator('[data-test=skill-file]')
      // Not a zip: refused in the user's words, the server's behind 详情.
      await input.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') })
      await page.locator('[data-test=skill-import-submit]').click()
      await rawBehindToggle(page.locator('[data-test=toast]', { hasText: '技能包要是一个 .zip 文件' }), 'skill upload must be a .zip file')
      const zip = makeZip({ 'weekly/SKILL.md': kSkillMD('按固定格式写周报'), 'weekly/template.md': '# 模板\n' })
      await input.setInputFiles({ name: 'weekly.zip', mimeType: 'application/zip', buffer: zip })
      await page.locator('[data-test=skill-file-name]', { hasText: 'weekly.zip' }).waitFor()
      await page.locator('[data-test=skill-import-submit]').click()
      const row = page.locator('[data-test=skill-row][data-name="周报写作"]')
      await row.waitFor()
      await row.locator('.desc', { hasText: '按固定格式写周报' }).waitFor()
      const listed = (await ctx.api('GET', '/api/skills')).json
      const s = listed.find((x) => x.name === '周报写作')
      expect(s && s.enabled && s.scope === 'global' && (s.files ?? []).length >= 2, `the imported skill with its files (got ${JSON.stringify(s)})`)

      // The package is replaced in place: same skill, new description.
      const tr = page.locator('tr', { has: row })
      await tr.locator('[data-test=skill-replace]').click()
      await page.locator('[data-test=skill-file]').setInputFiles({ name: 'weekly2.zip', mimeType: 'application/zip', buffer: makeZip({ 'SKILL.md': kSkillMD('新版周报格式') }) })
      await page.locator('[data-test=skill-import-submit]').click()
      await row.locator('.desc', { hasText: '新版周报格式' }).waitFor()
      const after = (await ctx.api('GET', '/api/skills')).json.filter((x) => x.name === '周报写作')
      expect(after.length === 1 && after[0].id === s.id, 'the replaced package to keep the one skill')

      // Scope and enabled change from the list.
      await tr.locator('[data-test=skill-scope]').click()
      await page.locator('.n-base-select-option', { hasText: '仅子智能体' }).click()
      await tr.locator('[data-test=skill-enabled]').click()
      await waitFor(async () => {
        const x = (await ctx.api('GET', `/api/skills/${s.id}`)).json
        return x?.scope === 'subagent' && x?.enabled === false
      }, 'the skill to be scoped to sub-agents and disabled')
    },
  },
  {
    name: 'mcp-reference-server',
    routes: [['GET', '/api/mcp']],
    timeoutMs: 90_000,
    async run(page, ctx) {
      if (!fs.existsSync(kEverything)) throw new Error(`${kEverything} is missing: run scripts/bootstrap (npm ci in testing/mcppeers)`)
      await open(page, ctx, '/mcp')
      await page.locator('[data-test=page-mcp]').waitFor()
      await page.locator('[data-test=mcp-add]').click()
      // A broken document is refused in the user's words, the server's behind 详情.
      await page.locator('[data-test=mcp-json] textarea').fill('{"servers": {}}')
      await page.locator('[data-test=mcp-save]').click()
      await rawBehindToggle(page.locator('[data-test=toast]', { hasText: 'MCP 配置里缺少 mcpServers' }), 'mcp json must contain mcpServers')
      const doc = { mcpServers: { everything: { command: process.execPath, args: [kEverything, 'stdio'], env: { E2E_TOKEN: kSecret } } } }
      await page.locator('[data-test=mcp-json] textarea').fill(JSON.stringify(doc, null, 2))
      await page.locator('[data-test=mcp-save]').click()
      const card = page.locator('[data-test=mcp-server][data-name=everything]')
      await card.waitFor()
      await card.locator('[data-test=mcp-state]', { hasText: '已连接' }).waitFor({ timeout: 60_000 })
      const env = await card.locator('[data-test=mcp-env]').first().textContent()
      expect(env.startsWith('E2E_TOKEN=') && !env.includes(kSecret), `the environment value to be masked (shown: ${env})`)
      expect(!(await page.content()).includes(kSecret), 'the secret to stay out of the page')
      await card.locator('[data-test=mcp-tools-toggle]').click()
      await card.locator('[data-test=mcp-tool][data-name=everything__echo]').waitFor()
      await card.locator('[data-test=mcp-tool][data-name=everything__get-sum]').waitFor()

      // The scope changes from the card.
      await card.locator('[data-test=mcp-scope]').click()
      await page.locator('.n-base-select-option', { hasText: '仅子智能体' }).click()
      await waitFor(async () => (await ctx.api('GET', '/api/mcp')).json?.find((s) => s.name === 'everything')?.scope === 'subagent', 'the server to be scoped to sub-agents')
      // Saving the masked form keeps the stored secret: the server stays
      // connected with it.
      await card.getByRole('button', { name: '编辑' }).click()
      const shown = await page.locator('[data-test=mcp-json] textarea').inputValue()
      expect(!shown.includes(kSecret) && shown.includes('E2E_TOKEN'), 'the edit form to show the masked value')
      const toasts = await watchToasts(page)
      await page.locator('[data-test=mcp-save]').click()
      await toasts.saw('MCP 服务已保存')
      await card.locator('[data-test=mcp-state]', { hasText: '已连接' }).waitFor({ timeout: 60_000 })
    },
  },
  {
    name: 'scheduled-task',
    routes: [['GET', '/api/scheduled-tasks']],
    async run(page, ctx) {
      await open(page, ctx, '/scheduled-tasks')
      await page.locator('[data-test=page-scheduled-tasks]').waitFor()
      await page.locator('[data-test=task-add]').click()
      await page.locator('[data-test=task-title] input').fill('每日新闻摘要')
      await page.locator('[data-test=task-goal] textarea').fill('整理今天的科技新闻，写成三条要点。')
      await page.locator('[data-test=task-cron] input').fill('0 9 * * 61')
      const refusal = await watchToasts(page)
      await page.locator('[data-test=task-save]').click()
      // The server's refusal of a bad expression reaches the user.
      await refusal.sawError()
      await page.locator('[data-test=task-cron] input').fill('30 8 * * 1-5')
      await page.locator('[data-test=task-save]').click()
      const row = page.locator('[data-test=task-row][data-title=每日新闻摘要]')
      await row.waitFor()
      const tr = page.locator('tr', { has: row })
      await tr.locator('[data-test=task-schedule]', { hasText: '工作日 8:30' }).waitFor()
      const next = (await tr.locator('[data-test=task-next]').textContent()).trim()
      expect(/^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(next), `a next run time (shown: ${next})`)
      const t = (await ctx.api('GET', '/api/scheduled-tasks')).json.find((x) => x.title === '每日新闻摘要')
      expect(t && t.schedule_kind === 'cron' && t.schedule_expr === '30 8 * * 1-5' && t.enabled, `the stored task (got ${JSON.stringify(t)})`)
      // 08:30 in Shanghai is 00:30 UTC.
      expect(new Date(t.next_run_at).getUTCHours() === 0 && new Date(t.next_run_at).getUTCMinutes() === 30, `the next run at 08:30 Asia/Shanghai (got ${t.next_run_at})`)

      // A one-off task from the form.
      await page.locator('[data-test=task-add]').click()
      await page.locator('[data-test=task-title] input').fill('提醒我交报告')
      await page.locator('[data-test=task-goal] textarea').fill('提醒我今天下班前交周报。')
      await page.locator('[data-test=task-kind-once]').click()
      await page.locator('[data-test=task-save]').click()
      await page.locator('[data-test=task-row][data-title=提醒我交报告]').waitFor()
      const once = (await ctx.api('GET', '/api/scheduled-tasks')).json.find((x) => x.title === '提醒我交报告')
      expect(once?.schedule_kind === 'once_at' && /\+08:00$/.test(once.schedule_expr), `a one-off task in +08:00 (got ${JSON.stringify(once)})`)
    },
  },
  {
    // A one-off task that is due at once runs without the user; its run
    // shows in the inbox.
    name: 'inbox-scheduled-run',
    routes: [['GET', '/api/scheduled-tasks']],
    after: ['create-model'],
    timeoutMs: 90_000,
    async run(page, ctx) {
      ctx.fake.clear()
      ctx.fake.script({ text: ['今天的要点：', '一、二、三。'] })
      await open(page, ctx, '/inbox')
      await page.locator('[data-test=page-inbox]').waitFor()
      const at = new Date(Date.now() + 2000)
      const expr = new Date(at.getTime() + 8 * 3600_000).toISOString().slice(0, 19) + '+08:00'
      const made = await ctx.api('POST', '/api/scheduled-tasks', { title: '立即运行的任务', goal: '说三条要点', enabled: true, schedule_kind: 'once_at', schedule_expr: expr, workspace: '' })
      expect(made.status === 200, `the task to be created (got ${made.status} ${made.text})`)
      try {
        await page.locator('[data-test=inbox-row]', { hasText: '定时任务' }).first().waitFor({ timeout: 60_000 })
      } catch (err) {
        const task = (await ctx.api('GET', '/api/scheduled-tasks')).json?.find((x) => x.title === '立即运行的任务')
        const runs = ((await ctx.api('GET', '/api/instances?limit=500')).json ?? []).map((i) => `${i.role}:${i.status}`)
        throw new Error(`${err.message}\n  task: ${JSON.stringify(task)}\n  instances: ${runs.join(' ')}`)
      }
    },
  },
  {
    name: 'capability-screenshots',
    timeoutMs: 120_000,
    async run(page, ctx) {
      // Some content for the pages that no flow above fills.
      await ctx.api('POST', '/api/experiences', { title: '先确认需求再动手', content: '遇到含糊的要求时，先用一两句话复述理解，再开始执行。', enabled: true })
      await ctx.api('POST', '/api/experiences', { title: '表格优先', content: '汇总数字时用表格展示，并注明单位。', enabled: false })
      await ctx.api('POST', '/api/rules', { name: '使用简体中文', content: '所有回答使用简体中文。', enabled: true })
      await ctx.api('POST', '/api/rules', { name: '不删除文件', content: '未经确认不要删除工作区中的文件。', enabled: true })
      await ctx.api('POST', '/api/agent-profiles', { name: '资料整理员', description: '把零散的资料整理成结构清晰的笔记', capabilities: ['整理', '摘要'], model_id: '', system_prompt: '你负责整理资料。', enabled: true, tool_names: ['Read', 'Glob'], skill_ids: [], mcp_ids: [] })
      await page.setViewportSize({ width: 1280, height: 800 })
      const pages = [
        ['skills', '[data-test=skill-row]'],
        ['experiences', '[data-test=experience-row]'],
        ['rules', '[data-test=rule-row]'],
        ['agents', '[data-test=page-agents]'],
        ['experts', '[data-test=page-experts]'],
        ['scheduled-tasks', '[data-test=task-row]'],
        ['mcp', '[data-test=page-mcp]'],
        ['inbox', '[data-test=page-inbox]'],
      ]
      for (const theme of ['light', 'dark']) {
        await open(page, ctx, '/skills')
        await setTheme(page, theme)
        for (const [p, ready] of pages) {
          await open(page, ctx, '/' + p)
          await page.locator(ready).first().waitFor()
          if (p === 'mcp' && (await page.locator('[data-test=mcp-tools-toggle]').count())) await page.locator('[data-test=mcp-tools-toggle]').first().click()
          await page.waitForTimeout(400)
          await shot(page, ctx, `${p}-${theme}`)
        }
      }
      await page.evaluate(() => window.localStorage.removeItem('agent-theme'))
    },
  },
]

// Answers of the API routes the server does not serve yet, for the
// screenshots only: a small conversation, two models and a tool list, so
// that the pages can be looked at before their routes exist.
const t = new Date(Date.now() - 3600_000).toISOString()
const id = 'f'.repeat(32)
const inst = (i, title, extra = {}) => ({
  id: i, status: 'completed', workspace: '/home/user/项目', model_id: 'm1', model: 'gpt-4o-mini', title, role: 'main', color: '', category_id: '', created_at: t, updated_at: t, ...extra,
})
const call = (cid, name, args) => ({ id: cid, call_id: cid, name, arguments: JSON.stringify(args) })
const toolMsg = (cid, name, args, output) => ({ id: 'm' + cid, role: 'tool', content: output, tool_call: call(cid, name, args), tool_result: { call_id: cid, name, output }, time: t })

const snapshot = {
  instance: inst(id, '整理本周的销售数据', { status: 'waiting_approval', color: 'sky' }),
  messages: [
    { id: 'u1', role: 'user', content: '帮我整理一下 data 目录里本周的销售数据，按地区汇总。', time: t },
    { id: 'a1', role: 'assistant', content: '好的，我先看看目录里有哪些文件。', time: t },
    toolMsg('c1', 'Glob', { pattern: 'data/*.csv' }, 'data/east.csv\ndata/west.csv\ndata/north.csv'),
    { id: 'a2', role: 'assistant', content: '找到 3 个文件。汇总结果如下：\n\n| 地区 | 销售额（万元） |\n| --- | --- |\n| 华东 | 128.4 |\n| 华西 | 76.1 |\n| 华北 | 93.0 |\n\n- 华东最高，比上周增长 **12%**\n- 华西略有下降\n\n需要的话我可以把结果写成 `summary.md`。', reasoning_content: '三个文件格式一致，可以直接按列求和。', time: t },
    { id: 'u2', role: 'user', content: '好，写进文件吧。', time: t },
  ],
  todos: [
    { id: '1', content: '列出数据文件', status: 'completed' },
    { id: '2', content: '按地区汇总', status: 'completed' },
    { id: '3', content: '写入 summary.md', status: 'in_progress' },
  ],
  pending: [{ kind: 'approval', call_id: 'c2', name: 'Write', arguments: JSON.stringify({ path: 'summary.md', content: '# 本周销售汇总\n…' }) }],
}

const models = [
  { id: 'm1', name: '日常助手', openai_api_key: '********a1b2', openai_model: 'gpt-4o-mini', openai_base_url: 'https://api.example.com/v1', chat_mode: 'completions', system_prompt: '', extra_body: {}, max_steps: 40, context_window: 128000, created_at: t, updated_at: t },
  { id: 'm2', name: '推理模型', openai_api_key: '********9f3c', openai_model: 'o4-mini', openai_base_url: 'https://api.example.com/v1', chat_mode: 'responses', system_prompt: '', extra_body: { reasoning: { effort: 'medium' } }, max_steps: 80, context_window: 200000, created_at: t, updated_at: t },
]

const answers = {
  'GET /api/instances': [inst(id, '整理本周的销售数据', { status: 'waiting_approval', color: 'sky' }), inst('a'.repeat(32), '写一份周报大纲'), inst('b'.repeat(32), '解释这段 Python 代码', { category_id: 'c1', color: 'mint' })],
  'GET /api/session-categories': [{ id: 'c1', parent_id: '', title: '编程', color: 'green', created_at: t, updated_at: t }],
  [`GET /api/instances/${id}`]: snapshot,
  'GET /api/previews': { items: [] },
  'GET /api/settings': { configured: true, default_model_id: 'm1', models, preset_usages: [{ id: 'preset:halvora-fast', max_steps: 150 }], updated_at: t },
  'GET /api/models': models,
}

export async function fixtureRoutes(page) {
  await page.routeWebSocket('**/api/instances/live', () => {
    // open and quiet: no events
  })
  await page.route('**/api/**', async (route) => {
    const req = route.request()
    const url = new URL(req.url())
    const key = `${req.method()} ${url.pathname}`
    if (key in answers) {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers[key]) })
    } else {
      await route.fallback()
    }
  })
}

// Answers of the workspace routes for the screenshots while the server
// does not serve them yet, so that the pages can be looked at with content.
const now = new Date()
const iso = (d) => d.toISOString()
const at = (days, h = 9, m = 0) => iso(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, h, m))
const t = iso(new Date(now.getTime() - 3600_000))
const hex = (c) => c.repeat(32)
const nb1 = hex('a')
const nb2 = hex('b')
const pg1 = hex('1')
const body1 = '<h2>完成的事</h2><p>上线了新版本</p><ul><li>修好了登录问题</li><li>优化了启动速度</li></ul><h3>数据</h3><p>日活增长 <strong>12%</strong></p><h2>下周计划</h2><p>准备发布会材料</p><h2>风险</h2><p>测试环境不稳定</p>'
const page = (id, nb, title, body, extra = {}) => ({ id, notebook_id: nb, title, body, color: 'cloud', sort_order: 1, links: [], accessed_at: t, notebook_title: '', notebook_color: '', created_at: t, updated_at: t, ...extra })
const notebook = (id, title, extra = {}) => ({ id, parent_id: '', title, description: '', color: 'yellow', mark_color: '', pinned: false, page_count: 2, created_at: t, updated_at: t, ...extra })
const item = (id, col, title, done, i) => ({ id, column_id: col, title, done, color: 'white', show_numbers: false, sort_index: i, created_at: t, updated_at: t })
const column = (id, title, color, x, y, items) => ({ id, board_id: hex('k'), title, color, x, y, width: 300, height: 0, sort_index: 0, show_numbers: false, items, created_at: t, updated_at: t })
const entry = (id, name, dir, size, extra = {}) => ({ id, rel_path: name, parent_path: '', name, is_dir: dir, size, mod_time: t, summary: '', has_dir_child: false, tags: [], color: '', accessed_at: '', created_at: t, updated_at: t, ...extra })
const knode = (id, name, kind, extra = {}) => ({ id, parent_id: '', kind, name, mime_type: kind === 'file' ? 'application/pdf' : '', size: 1024, color: '', summary: '', tags: [], created_at: t, updated_at: t, ...extra })
const plan = (id, title, start, end, status = 'open', extra = {}) => ({ id, title, notes: '', start_at: start, end_at: end, all_day: false, status, refs: [], created_at: t, updated_at: t, ...extra })

export const workspaceAnswers = {
  'GET /api/welcome-guide': { done: true },
  'GET /api/notebooks': [notebook(nb1, '工作笔记', { pinned: true, mark_color: 'blue' }), notebook(nb2, '读书', { color: 'mint' }), notebook(hex('c'), '技术书', { parent_id: nb2, color: 'sky' })],
  'GET /api/notebooks/recent-pages': [page(pg1, nb1, '本周回顾', '', { notebook_title: '工作笔记', notebook_color: 'yellow' }), page(hex('2'), nb2, '《原则》摘录', '', { notebook_title: '读书', notebook_color: 'mint' })],
  [`GET /api/notebooks/${nb1}/pages`]: [page(pg1, nb1, '本周回顾', body1), page(hex('3'), nb1, '会议记录', '<h2>议题</h2><p>预算</p>'), page(hex('4'), nb1, '灵感', '<p>…</p>', { color: 'peach' })],
  [`POST /api/notebooks/${nb1}/pages/${pg1}/touch`]: page(pg1, nb1, '本周回顾', body1, { links: [{ kind: 'plan_item', id: 'p1', aux: '', label: '', title: '复盘会议', stale: false }, { kind: 'notebook_page', id: hex('2'), aux: nb2, label: '', title: '《原则》摘录', stale: false }] }),
  'GET /api/kanban/boards': [{ id: hex('k'), category_id: '', title: '发布准备', color: '', column_count: 3, arrange_mode: 'natural', created_at: t, updated_at: t }, { id: hex('j'), category_id: '', title: '个人事务', color: '', column_count: 2, arrange_mode: 'order', created_at: t, updated_at: t }],
  'GET /api/kanban/categories': [{ id: 'c1', parent_id: '', title: '工作', color: '' }],
  [`GET /api/kanban/boards/${hex('k')}`]: {
    id: hex('k'), category_id: '', title: '发布准备', color: '', viewport_x: 0, viewport_y: 0, viewport_zoom: 1, arrange_mode: 'natural', created_at: t, updated_at: t,
    columns: [
      column('k1', '待办', 'sky', 72, 72, [item('i1', 'k1', '写发布说明', false, 0), item('i2', 'k1', '检查安装包签名', false, 1), item('i3', 'k1', '通知客服团队', false, 2)]),
      column('k2', '进行中', 'lemon', 420, 72, [item('i4', 'k2', '回归测试', false, 0)]),
      column('k3', '已完成', 'mint', 768, 120, [item('i5', 'k3', '冻结代码', true, 0), item('i6', 'k3', '更新依赖', true, 1)]),
    ],
  },
  'GET /api/plan/items': (url) =>
    url.searchParams.get('from')
      ? [plan('p1', '复盘会议', at(0, 10), at(0, 11), 'open', { refs: [{ id: 'r1', plan_item_id: 'p1', ref_kind: 'notebook_page', ref_id: pg1, ref_aux: nb1, created_at: t }] }), plan('p2', '发布会', at(2, 14), at(2, 16), 'doing'), plan('p3', '出差', at(5, 8), at(7, 18)), plan('p4', '交周报', at(-2, 17), '', 'done')]
      : [plan('p5', '整理书单', '', ''), plan('p6', '预约体检', '', '')],
  'GET /api/graph': {
    nodes: [
      { id: `notebook_page:${pg1}`, kind: 'notebook_page', ref_id: pg1, aux: nb1, title: '本周回顾', sub: '工作笔记', stale: false, degree: 3 },
      { id: 'plan_item:p1', kind: 'plan_item', ref_id: 'p1', aux: '', title: '复盘会议', sub: '计划', stale: false, degree: 1 },
      { id: `notebook_page:${hex('2')}`, kind: 'notebook_page', ref_id: hex('2'), aux: nb2, title: '《原则》摘录', sub: '读书', stale: false, degree: 2 },
      { id: 'archive_entry:e1', kind: 'archive_entry', ref_id: 'e1', aux: '', title: '季度报告.pdf', sub: '报告', stale: false, degree: 2 },
      { id: 'plan_item:p2', kind: 'plan_item', ref_id: 'p2', aux: '', title: '发布会', sub: '计划', stale: false, degree: 1 },
    ],
    edges: [
      { id: 'x1', from: 'plan_item:p1', to: `notebook_page:${pg1}`, edge_source: 'plan_ref', label: '' },
      { id: 'x2', from: `notebook_page:${pg1}`, to: `notebook_page:${hex('2')}`, edge_source: 'explicit', label: '' },
      { id: 'x3', from: `notebook_page:${pg1}`, to: 'archive_entry:e1', edge_source: 'explicit', label: '' },
      { id: 'x4', from: 'archive_entry:e1', to: `notebook_page:${hex('2')}`, edge_source: 'explicit', label: '' },
      { id: 'x5', from: 'plan_item:p2', to: 'archive_entry:e1', edge_source: 'plan_ref', label: '' },
    ],
    truncated: false,
    truncate_reason: '',
  },
  'GET /api/archives/workspace': { root_path: '/home/user/资料', last_scanned_at: t, last_scan_error: '', entry_count: 128, total_size: 52_428_800, scanning: false, updated_at: t },
  'GET /api/archives/entries': (url) =>
    url.searchParams.get('dirs_only')
      ? [entry('d1', '合同', true, 0, { has_dir_child: true }), entry('d2', '报告', true, 0), entry('d3', '照片', true, 0)]
      : [entry('d1', '合同', true, 0), entry('d2', '报告', true, 0), entry('e1', '季度报告.pdf', false, 2_400_000, { tags: [{ id: 't1', name: '财务' }], summary: '第三季度经营数据', color: 'blue' }), entry('e2', '会议纪要.docx', false, 48_000), entry('e3', '产品照片.jpg', false, 1_200_000, { tags: [{ id: 't2', name: '产品' }] })],
  'GET /api/archives/tags': [{ id: 't1', name: '财务' }, { id: 't2', name: '产品' }],
  'GET /api/archives/recent': [entry('e1', '季度报告.pdf', false, 2_400_000)],
  'GET /api/project/tree': { items: [knode('f1', '产品资料', 'folder'), knode('f2', '行业报告', 'folder')] },
  'GET /api/project/nodes': { items: [knode('f1', '产品资料', 'folder'), knode('f2', '行业报告', 'folder'), knode('n1', '用户手册.pdf', 'file', { tags: [{ id: 't1', name: '手册' }], summary: '2.0 版用户手册' }), knode('n2', '竞品分析.xlsx', 'file', { mime_type: 'application/vnd.ms-excel' })] },
  'GET /api/project/count': { count: 12 },
  'GET /api/project/accept': { extensions: ['.pdf', '.docx', '.xlsx', '.md', '.txt', '.png', '.jpg', '.mp4'] },
  'GET /api/briefings': { id: 'b1', day: at(0).slice(0, 10), generated_at: t, created_at: t, updated_at: t, items: [1, 2, 3].map((i) => ({ id: 'bi' + i, briefing_id: 'b1', sort_order: i, body: ['**芯片**：多家厂商发布新一代低功耗处理器。', '**天气**：明天有小雨，气温 8–14℃，出门带伞。', '**日程**：下午 3 点复盘会议，记得带上本周回顾。'][i - 1], created_at: t })) },
  'GET /api/discover/news': { day: at(0).slice(0, 10), items: [{ id: 'n1', day: '', source: '科技日报', region: '国内', title: '新一代低功耗芯片量产', summary: '多家厂商宣布新工艺进入量产阶段，功耗下降三成。', url: 'https://example.com/a', cover: '', published_at: t, source_ref: '', fetched_at: t, created_at: t }, { id: 'n2', day: '', source: '财经网', region: '国际', title: '全球供应链出现新变化', summary: '物流成本连续三个月回落。', url: 'https://example.com/b', cover: '', published_at: t, source_ref: '', fetched_at: t, created_at: t }] },
  'GET /api/discover/hots': { day: at(0).slice(0, 10), items: [1, 2, 3, 4].map((r) => ({ id: 'h' + r, day: '', platform: '微博', rank: r, title: ['春运首日', '新剧开播', '芯片量产', '冷空气来袭'][r - 1], heat: `${100 - r * 7} 万`, summary: '', url: '', source_ref: '', fetched_at: t, created_at: t })) },
  'GET /api/datasources': [
    { id: 'ds1', code: 'weather', name: 'Weather', name_zh: '天气查询', description: '全国城市的实时天气和预报。', category_id: 'c1', category_name: '生活', mcp_url: 'https://example.com/mcp', mcp_server_id: 'm1', headers: {}, connected: true, tools: [{ name: 'forecast', description: '', enabled: true }], featured: true, sort_order: 1, enabled: true },
    { id: 'ds2', code: 'stocks', name: 'Stocks', name_zh: '股票行情', description: 'A 股和港股的行情与公告。', category_id: 'c2', category_name: '金融', mcp_url: 'https://example.com/mcp2', mcp_server_id: '', headers: {}, connected: false, tools: [], featured: false, sort_order: 2, enabled: true },
  ],
  'GET /api/datasource-categories': [{ id: 'c1', name: '生活' }, { id: 'c2', name: '金融' }],
  'GET /api/profile': { display_name: '小林', summary: '产品经理，关注效率工具和 AI。', empty: false, created_at: t, updated_at: t, items: [{ id: 'u1', kind: 'work', title: '职业', content: '在一家软件公司做产品经理', source: 'onboarding', source_ref: '', enabled: true, sort_order: 0 }, { id: 'u2', kind: 'interest', title: '爱好', content: '跑步、读历史书', source: 'user', source_ref: '', enabled: true, sort_order: 1 }, { id: 'u3', kind: 'focus', title: '近期', content: '准备年底的新品发布', source: 'agent', source_ref: '', enabled: true, sort_order: 2 }] },
}

export async function workspaceFixtureRoutes(page) {
  await page.route('**/api/**', async (route) => {
    const req = route.request()
    const url = new URL(req.url())
    const key = `${req.method()} ${url.pathname}`
    if (key in workspaceAnswers) {
      const a = workspaceAnswers[key]
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(typeof a === 'function' ? a(url) : a) })
    } else await route.fallback()
  })
  await page.routeWebSocket(/\/api\/(archives|notebooks|plan|kanban)\/live$/, () => {
    // open and quiet
  })
}

export const kFixtureNotebookPage = `notebook/${nb1}/pages/${pg1}`
export const kFixtureBoard = `kanban/${hex('k')}`
export const kFixtureGraph = `graph?seed_kind=notebook_page&seed_id=${pg1}&seed_aux=${nb1}`

// Every page of the application is a real server path; the server answers
// each with index.html and the router picks the view. Each page is its own
// chunk, loaded through the one loader when it is first opened, so a first load fetches only the
// shell and the page it shows. A path that no page serves shows a short
// notice.
import { createRouter, createWebHistory, type RouteComponent, type RouteRecordRaw } from 'vue-router'
import { lazy } from './lib/lazy'

type Lazy = () => Promise<RouteComponent | { default: RouteComponent }>

const loadTools = lazy(() => import('./stores/tools'))

const ChatView = lazy(() => import('./views/ChatView.vue'))
const ComingSoon = lazy(() => import('./views/ComingSoon.vue'))

const HistoryView = lazy(() => import('./views/HistoryView.vue'))
const ModelsView = lazy(() => import('./views/ModelsView.vue'))
const ToolsView = lazy(() => import('./views/ToolsView.vue'))
const GeneralView = lazy(() => import('./views/GeneralView.vue'))
const OverviewView = lazy(() => import('./views/OverviewView.vue'))
const InboxView = lazy(() => import('./views/InboxView.vue'))
const SkillsView = lazy(() => import('./views/capabilities/SkillsView.vue'))
const ExperiencesView = lazy(() => import('./views/capabilities/ExperiencesView.vue'))
const RulesView = lazy(() => import('./views/capabilities/RulesView.vue'))
const AgentsView = lazy(() => import('./views/capabilities/AgentsView.vue'))
const ExpertsView = lazy(() => import('./views/capabilities/ExpertsView.vue'))
const ScheduledTasksView = lazy(() => import('./views/capabilities/ScheduledTasksView.vue'))
const McpView = lazy(() => import('./views/capabilities/McpView.vue'))
const NotebookView = lazy(() => import('./views/workspace/NotebookView.vue'))
const KanbanView = lazy(() => import('./views/workspace/KanbanView.vue'))
const PlanView = lazy(() => import('./views/workspace/PlanView.vue'))
const GraphView = lazy(() => import('./views/workspace/GraphView.vue'))
const ArchiveView = lazy(() => import('./views/workspace/ArchiveView.vue'))
const KnowledgeView = lazy(() => import('./views/workspace/KnowledgeView.vue'))
const DatasourcesView = lazy(() => import('./views/workspace/DatasourcesView.vue'))
const ProfileView = lazy(() => import('./views/workspace/ProfileView.vue'))
const BriefingView = lazy(() => import('./views/workspace/BriefingView.vue'))
const DiscoverView = lazy(() => import('./views/workspace/DiscoverView.vue'))
const DashboardView = lazy(() => import('./views/workspace/DashboardView.vue'))
const LoginView = lazy(() => import('./views/account/LoginView.vue'))
const RegisterView = lazy(() => import('./views/account/RegisterView.vue'))
const AccountView = lazy(() => import('./views/account/AccountView.vue'))

// The account pages, in one chunk of their own.
const kAccountPages: [string, string, Lazy][] = [
  ['/login', '登录', LoginView],
  ['/register', '注册', RegisterView],
  ['/account', '账户', AccountView],
  ['/settings/account', '账户', AccountView],
]

const CustFindListView = lazy(() => import('./views/custfind/CustFindListView.vue'))
const CustFindNewView = lazy(() => import('./views/custfind/CustFindNewView.vue'))
const CustFindTaskView = lazy(() => import('./views/custfind/CustFindTaskView.vue'))

const DouyinView = lazy(() => import('./views/douyin/DouyinView.vue'))
const CreatorView = lazy(() => import('./views/douyin/CreatorView.vue'))
const WorkView = lazy(() => import('./views/douyin/WorkView.vue'))

// Douyin research; only these pages load the charts.
const kDouyinPages: [string, string, Lazy][] = [
  ['/douyin', '抖音', DouyinView],
  ['/douyin/creator/:id', '抖音创作者', CreatorView],
  ['/douyin/creator/:id/work/:awemeId', '抖音作品', WorkView],
]

// Customer finding.
const kCustFindPages: [string, string, Lazy][] = [
  ['/marketing/customer-find', '客户发现', CustFindListView],
  ['/marketing/customer-find/new', '新建客户发现', CustFindNewView],
  ['/marketing/customer-find/:taskId', '客户发现任务', CustFindTaskView],
]

// Pages reachable both at their own path and under /settings.
const kSettingsPages: [string, string, Lazy][] = [
  ['skills', '技能', SkillsView],
  ['experiences', '经验', ExperiencesView],
  ['rules', '规则', RulesView],
  ['agents', '智能体', AgentsView],
  ['experts', '专家', ExpertsView],
  ['scheduled-tasks', '定时任务', ScheduledTasksView],
  ['mcp', 'MCP 服务', McpView],
]

// Workspace pages, each with its own chunk.
const kWorkspacePages: [string, string, Lazy][] = [
  ['/dashboard', '工作台', DashboardView],
  ['/archives', '文件库', ArchiveView],
  ['/knowledge', '知识库', KnowledgeView],
  ['/project', '知识库', KnowledgeView],
  ['/notebook', '笔记本', NotebookView],
  ['/notebook/pages/:pageId', '笔记页面', NotebookView],
  ['/notebook/:id', '笔记本', NotebookView],
  ['/notebook/:id/pages/:pageId', '笔记页面', NotebookView],
  ['/plan', '计划', PlanView],
  ['/kanban', '看板', KanbanView],
  ['/kanban/:id', '看板', KanbanView],
  ['/briefing', '每日简报', BriefingView],
  ['/graph', '关系图谱', GraphView],
  ['/atlas', '关系图谱', GraphView],
  ['/discover', '发现', DiscoverView],
  ['/discover/hot', '热榜', DiscoverView],
  ['/datasources', '数据源', DatasourcesView],
  ['/settings/datasources', '数据源', DatasourcesView],
  ['/profile', '个人资料', ProfileView],
  ['/settings/profile', '个人资料', ProfileView],
]

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: ChatView, meta: { title: '对话' } },
  { path: '/chat', name: 'chat', component: ChatView, meta: { title: '对话' } },
  { path: '/chat/:id', name: 'chat-instance', component: ChatView, meta: { title: '对话' } },
  { path: '/inbox', name: 'inbox', component: InboxView, meta: { title: '收件箱' } },
  { path: '/history', name: 'history', component: HistoryView, meta: { title: '历史记录' } },
  { path: '/models', name: 'models', component: ModelsView, meta: { title: '模型' } },
  { path: '/tools', name: 'tools', component: ToolsView, meta: { title: '工具' } },
  { path: '/general', name: 'general', component: GeneralView, meta: { title: '通用设置' } },
  { path: '/settings', redirect: '/settings/overview' },
  { path: '/settings/overview', name: 'settings-overview', component: OverviewView, meta: { title: '环境与关于' } },
  { path: '/settings/general', name: 'settings-general', component: GeneralView, meta: { title: '通用设置' } },
  { path: '/settings/models', name: 'settings-models', component: ModelsView, meta: { title: '模型' } },
  { path: '/settings/history', name: 'settings-history', component: HistoryView, meta: { title: '历史记录' } },
  { path: '/settings/tools', name: 'settings-tools', component: ToolsView, meta: { title: '工具' } },
  ...kSettingsPages.flatMap(([seg, title, component]) => [
    { path: `/${seg}`, component, meta: { title } },
    { path: `/settings/${seg}`, component, meta: { title } },
  ]),
  ...kWorkspacePages.map(([path, title, component]) => ({ path, component, meta: { title } })),
  ...kDouyinPages.map(([path, title, component]) => ({ path, component, meta: { title } })),
  ...kCustFindPages.map(([path, title, component]) => ({ path, component, meta: { title } })),
  ...kAccountPages.map(([path, title, component]) => ({ path, component, meta: { title } })),
  { path: '/settings/:rest(.*)', component: ComingSoon, meta: { title: '页面不存在', missing: true } },
  { path: '/:rest(.*)*', name: 'not-found', component: ComingSoon, meta: { title: '页面不存在', missing: true } },
]

// The tools page draws hundreds of rows on its first open; its code and
// its list are fetched as soon as the app is idle, so that the first open
// shows the rows at once, as a later one does, while the page reads the
// list again.
export function prefetchPages() {
  const load = () => {
    void ToolsView().catch(() => {})
    void loadTools()
      .then(({ useToolsStore }) => useToolsStore().prefetch())
      .catch(() => {})
  }
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(load, { timeout: 2000 })
  else window.setTimeout(load, 200)
}

export function makeRouter() {
  const router = createRouter({ history: createWebHistory('/'), routes })
  router.afterEach((to) => {
    const title = to.meta?.title as string | undefined
    document.title = title ? `${title} · Halvora` : 'Halvora'
  })
  return router
}

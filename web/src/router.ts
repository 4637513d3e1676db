// Every page of the application is a real server path; the server answers
// each with index.html and the router picks the view. Pages that are not
// built yet show a short notice.
import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import ChatView from './views/ChatView.vue'

const ComingSoon = () => import('./views/ComingSoon.vue')

// Pages that later releases fill in, with the title each one shows.
export const kLaterPages: [string, string][] = [
  ['/dashboard', '工作台'],
  ['/inbox', '收件箱'],
  ['/agents', '智能体'],
  ['/experts', '专家'],
  ['/skills', '技能'],
  ['/rules', '规则'],
  ['/experiences', '经验'],
  ['/mcp', 'MCP 服务'],
  ['/scheduled-tasks', '定时任务'],
  ['/profile', '个人资料'],
  ['/account', '账户'],
  ['/login', '登录'],
  ['/register', '注册'],
  ['/archives', '文件库'],
  ['/knowledge', '知识库'],
  ['/project', '项目'],
  ['/notebook', '笔记本'],
  ['/notebook/:id', '笔记本'],
  ['/notebook/:id/pages/:pageId', '笔记页面'],
  ['/notebook/pages/:pageId', '笔记页面'],
  ['/plan', '计划'],
  ['/kanban', '看板'],
  ['/kanban/:id', '看板'],
  ['/briefing', '每日简报'],
  ['/graph', '关系图谱'],
  ['/atlas', '图集'],
  ['/discover', '发现'],
  ['/discover/hot', '热榜'],
  ['/datasources', '数据源'],
  ['/douyin', '抖音'],
  ['/douyin/creator/:id', '抖音创作者'],
  ['/douyin/creator/:id/work/:awemeId', '抖音作品'],
  ['/marketing/customer-find', '客户发现'],
  ['/marketing/customer-find/new', '新建客户发现'],
  ['/marketing/customer-find/:taskId', '客户发现任务'],
  ['/settings/mcp', 'MCP 服务'],
  ['/settings/profile', '个人资料'],
  ['/settings/experiences', '经验'],
  ['/settings/skills', '技能'],
  ['/settings/rules', '规则'],
  ['/settings/agents', '智能体'],
  ['/settings/scheduled-tasks', '定时任务'],
  ['/settings/account', '账户'],
]

const HistoryView = () => import('./views/HistoryView.vue')
const ModelsView = () => import('./views/ModelsView.vue')
const ToolsView = () => import('./views/ToolsView.vue')
const GeneralView = () => import('./views/GeneralView.vue')
const OverviewView = () => import('./views/OverviewView.vue')

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: ChatView, meta: { title: '对话' } },
  { path: '/chat', name: 'chat', component: ChatView, meta: { title: '对话' } },
  { path: '/chat/:id', name: 'chat-instance', component: ChatView, meta: { title: '对话' } },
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
  ...kLaterPages.map(([path, title]) => ({ path, component: ComingSoon, meta: { title, later: true } })),
  { path: '/settings/:rest(.*)', component: ComingSoon, meta: { title: '设置', later: true } },
  { path: '/:rest(.*)*', name: 'not-found', component: ComingSoon, meta: { title: '页面不存在', missing: true } },
]

export function makeRouter() {
  const router = createRouter({ history: createWebHistory('/'), routes })
  router.afterEach((to) => {
    const title = to.meta?.title as string | undefined
    document.title = title ? `${title} · Halvora` : 'Halvora'
  })
  return router
}

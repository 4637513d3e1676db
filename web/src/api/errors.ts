// What a failure means to the user. The server answers in its own words
// (English, or a parser's message); the UI says in Chinese what failed,
// taken from the request that failed, and keeps the server's text as the
// detail under it.

export interface Failure {
  // What failed, in the UI's words ("无法打开这个笔记本").
  title: string
  // The server's own text, or '' when it says nothing more than the title.
  detail: string
}

// The thing a path names, by its first segments; the longest match wins.
const kNouns: [string, string][] = [
  ['/notebooks/search', '笔记搜索结果'],
  ['/notebooks', '笔记本'],
  ['/kanban/boards', '看板'],
  ['/kanban/categories', '看板分类'],
  ['/kanban', '看板卡片'],
  ['/plan', '计划'],
  ['/instances', '对话'],
  ['/session-categories', '对话分类'],
  ['/history', '历史记录'],
  ['/models', '模型'],
  ['/settings', '模型设置'],
  ['/skills', '技能'],
  ['/rules', '规则'],
  ['/experiences', '经验'],
  ['/agent-profiles', '智能体'],
  ['/scheduled-tasks', '定时任务'],
  ['/mcp', 'MCP 服务'],
  ['/tools', '工具'],
  ['/archives', '文件库'],
  ['/project', '知识库'],
  ['/datasource-categories', '数据源分类'],
  ['/datasources', '数据源'],
  ['/profile', '个人资料'],
  ['/briefings', '每日简报'],
  ['/discover', '发现'],
  ['/graph', '关系图谱'],
  ['/general', '通用设置'],
  ['/welcome-guide', '欢迎指南'],
  ['/environment', '环境信息'],
  ['/workspace', '文件夹'],
  ['/local', '本地文件'],
]

function nounOf(path: string): string {
  let best = ''
  let noun = ''
  for (const [prefix, n] of kNouns) {
    if ((path === prefix || path.startsWith(prefix + '/') || path.startsWith(prefix + '?')) && prefix.length > best.length) {
      best = prefix
      noun = n
    }
  }
  return noun
}

// A page, a notebook or a board that an id names: a GET of one record.
function namesOne(path: string): boolean {
  return path.split('?')[0].split('/').filter(Boolean).length >= 2
}

function verbOf(method: string, path: string): string {
  const last = path.split('?')[0].split('/').filter(Boolean).pop() ?? ''
  switch (method.toUpperCase()) {
    case 'GET':
      return namesOne(path) ? '打开' : '读取'
    case 'DELETE':
      return '删除'
    case 'PUT':
    case 'PATCH':
      return '保存'
    default:
      if (path.split('?')[0].split('/').filter(Boolean).length === 1) return '新建'
      if (last === 'move') return '移动'
      if (last === 'import' || last === 'from-archive') return '导入'
      if (last === 'search') return '搜索'
      if (last === 'pick') return '选择'
      if (last === 'messages') return '发送消息到'
      return '保存'
  }
}

interface RequestFailure {
  status: number
  path: string
  method: string
  message: string
}

function isRequestFailure(err: unknown): err is RequestFailure {
  const e = err as Partial<RequestFailure> | null
  return !!e && typeof e === 'object' && typeof e.status === 'number' && typeof e.path === 'string' && typeof e.message === 'string'
}

// A text without a Chinese character is the server's or the browser's, not
// the UI's own.
function foreign(text: string): boolean {
  return !/[\u4e00-\u9fff]/.test(text)
}

export function describeFailure(err: unknown, action = ''): Failure {
  if (isRequestFailure(err)) {
    if (err.status === 0) return { title: action || '无法连接到本地服务', detail: action ? '无法连接到本地服务' : '' }
    let title = action
    if (!title) {
      const noun = nounOf(err.path)
      const verb = verbOf(err.method || 'GET', err.path)
      // A noun that starts in Latin letters ("MCP 服务") keeps a space before it.
      const n = /^[A-Za-z]/.test(noun) ? ' ' + noun : noun
      if (noun) title = verb === '打开' && err.status === 404 ? `无法打开这个${n}` : `无法${verb}${n}`
      else title = '操作没有完成'
    }
    if (err.status === 404 && err.message === 'Not Found') return { title, detail: '服务暂不提供这个功能' }
    return { title, detail: err.message === title ? '' : err.message }
  }
  const text = err instanceof Error ? err.message : String(err ?? '')
  if (!action) return foreign(text) ? { title: '操作没有完成', detail: text } : { title: text || '操作没有完成', detail: '' }
  return { title: action, detail: text === action ? '' : text }
}

// A run's failure as the chat shows it: a sentence the user can act on,
// with the transport's text kept as the detail.
export function describeRunError(text: string): Failure {
  const t = text.toLowerCase()
  let title = '运行失败，模型没有给出回答'
  if (/couldn't connect|failed to connect|connection refused|could not resolve|resolve host|no route to host|network is unreachable/.test(t)) {
    title = '无法连接到模型服务，请检查模型的接口地址和网络'
  } else if (/timed out|timeout|deadline/.test(t)) {
    title = '模型服务长时间没有响应'
  } else if (/\b401\b|\b403\b|api key|unauthorized|invalid_api_key|authentication/.test(t)) {
    title = '模型服务拒绝了请求，请检查 API Key'
  } else if (/\b404\b|model_not_found|does not exist/.test(t)) {
    title = '模型服务找不到这个模型或接口'
  } else if (/\b429\b|rate limit|quota|insufficient/.test(t)) {
    title = '模型服务繁忙或额度不足，请稍后再试'
  } else if (/\b5\d\d\b/.test(t)) {
    title = '模型服务出错了，请稍后再试'
  } else if (/no model|model is not configured|not configured|未配置/.test(t)) {
    title = '还没有可用的模型'
  }
  return { title, detail: text }
}

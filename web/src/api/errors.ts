// What a failure means to the user. The server answers in its own words
// (English, a parser's message, now and then an upstream's error page);
// the UI says in Chinese what failed, taken from the request that failed,
// then why, in words the user can read: the server's text where it is
// already the user's language, its meaning where the text is known, and
// otherwise what the status says. The server's own text is kept beside it
// for a report.

export interface Failure {
  // What failed, in the UI's words ("无法打开这个笔记本").
  title: string
  // Why, readable: '' when the title says it all.
  detail: string
  // The server's own text where the detail does not show it ('' otherwise).
  raw: string
}

// The actions of the newer routes, which a noun and a verb do not name:
// the first pattern that matches the method and the path gives the title.
const kActions: [string, RegExp, string][] = [
  ['POST', /^\/auth\/login$/, '无法登录'],
  ['POST', /^\/auth\/register(-sms)?$/, '无法注册'],
  ['POST', /^\/auth\/(email|sms)-code$/, '无法发送验证码'],
  ['GET', /^\/auth\/captcha$/, '无法读取验证码'],
  ['GET', /^\/auth\/site-options$/, '无法读取账户服务的信息'],
  ['GET', /^\/auth\/me$/, '无法读取账户信息'],
  ['POST', /^\/auth\/logout$/, '无法退出登录'],
  ['GET', /^\/auth\/model-catalog$/, '无法读取托管模型'],
  ['POST', /^\/client-presets\/sync$/, '无法同步云端预置'],
  ['GET', /^\/app-release\/check$/, '无法检查更新'],
  ['POST', /^\/app-release\/download$/, '无法下载更新'],
  ['POST', /^\/models\/test$/, '无法测试连接'],
  ['*', /^\/douyin\/v1\/search_users$/, '无法搜索抖音账号'],
  ['*', /^\/douyin\/v1\/(user_profile|user_videos)$/, '无法读取抖音账号'],
  ['*', /^\/douyin\/v1\/(creator_insights|creator_insights_trend|similar_users)$/, '无法读取抖音账号的数据'],
  ['*', /^\/douyin\/v1\/(video_info|creator_insights_detail)$/, '无法读取抖音作品'],
  ['*', /^\/douyin\/v1\/(hot_search_board|realtime_hot_topics|creator_hot_video_rank)$/, '无法读取抖音热榜'],
  ['*', /^\/douyin\/hot$/, '无法读取抖音热榜'],
  ['*', /^\/douyin\/v1\//, '无法读取抖音数据'],
  ['GET', /^\/douyin\/analyses$/, '无法读取已保存的分析'],
  ['GET', /^\/douyin\/analyses\/[^/]+$/, '无法打开这个分析'],
  ['PUT', /^\/douyin\/analysis$/, '无法保存分析'],
  ['DELETE', /^\/douyin\/analyses\/[^/]+$/, '无法删除分析'],
  ['POST', /^\/douyin\/extract-copy$/, '无法提取文案'],
  ['GET', /^\/douyin\/copies$/, '无法读取文案'],
  ['GET', /^\/douyin\/copies\/[^/]+$/, '无法打开这份文案'],
  ['GET', /^\/douyin\/downloads\/settings$/, '无法读取下载设置'],
  ['PUT', /^\/douyin\/downloads\/settings$/, '无法保存下载设置'],
  ['GET', /^\/douyin\/downloads\/history$/, '无法读取下载历史'],
  ['DELETE', /^\/douyin\/downloads\/history\/[^/]+$/, '无法删除下载记录'],
  ['POST', /\/open-(folder|dir)$/, '无法打开所在文件夹'],
  ['POST', /^\/douyin\/downloads\/[^/]+\/open$/, '无法打开文件'],
  ['POST', /^\/douyin\/downloads\/[^/]+\/retry$/, '无法重试下载'],
  ['POST', /^\/douyin\/downloads\/[^/]+\/cancel$/, '无法取消下载'],
  ['GET', /^\/douyin\/downloads$/, '无法读取下载队列'],
  ['POST', /^\/douyin\/downloads$/, '无法添加下载'],
  ['DELETE', /^\/douyin\/downloads\/[^/]+$/, '无法删除下载'],
  ['POST', /^\/customer-find\/start$/, '无法开始查找客户'],
  ['POST', /^\/customer-find\/pause$/, '无法暂停任务'],
  ['POST', /^\/customer-find\/reset$/, '无法结束任务'],
  ['POST', /^\/customer-find\/replan-keywords$/, '无法重新生成搜索词'],
  ['GET', /^\/customer-find\/tasks$/, '无法读取客户发现任务'],
  ['DELETE', /^\/customer-find\/tasks\/[^/]+$/, '无法删除任务'],
  ['GET', /^\/customer-find\/task$/, '无法打开这个任务'],
  ['GET', /^\/customer-find\/leads$/, '无法读取找到的客户'],
  ['GET', /^\/customer-find\/export$/, '无法导出表格'],
]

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
  ['/auth', '账户'],
  ['/douyin', '抖音数据'],
  ['/customer-find', '客户发现任务'],
  ['/previews', '预览列表'],
  ['/preview/origin', '预览'],
  ['/health', '服务状态'],
  ['/me', '本机用户信息'],
]

// The fields that the server's "… is required" names, in the form's words.
const kFields: Record<string, string> = {
  name: '名称',
  title: '标题',
  content: '内容',
  goal: '目标',
  openai_api_key: 'API Key',
  openai_base_url: '接口地址',
  openai_model: '模型名称',
  aweme_id: '作品 ID',
  keyword: '关键词',
  url: '地址',
  path: '路径',
}

const kKinds: Record<string, string> = { rule: '规则', skill: '技能', agent: '智能体' }

// The server's texts that the user meets, in the user's words. Each
// pattern is searched in the whole text, so a wrapped error matches too.
const kTexts: [RegExp, (m: RegExpMatchArray) => string][] = [
  // The disk is full, in the words of the storage or the system.
  [/database or disk is full|no space left on device|disk quota exceeded/i, () => kDiskFull],
  // The account service (and the gateway behind it) cannot be reached.
  [/^node request:.*(couldn't connect|failed to connect|connection refused|could not resolve|no route to host|network is unreachable)/i, () => '无法连接到账户服务：它没有回答，请检查网络，或稍后再试'],
  [/^node request:.*(timed out|timeout)/i, () => '账户服务长时间没有回答，请稍后再试'],
  [/no model configured; add a model in settings first/, () => '还没有可用的模型：请先在「模型」里添加一个'],
  [/no default model configured; set one in settings first/, () => '还没有默认模型：请先在「模型」里选一个'],
  // A save of a version older than the stored one (another window saved).
  [/^the record was changed elsewhere$/, () => '这个页面已在别处修改：请重新打开后再保存'],
  [/^instance \S+ is running$/, () => '这个对话正在运行：等它结束，或者先停止它'],
  [/^instance \S+ is waiting for approval or answers$/, () => '这个对话在等你的批准或回答'],
  [/^message content is required$/, () => '消息是空的'],
  [/\b(rule|skill|agent) "((?:[^"\\]|\\.)*)" is a local item/, (m) => `云端预置的${kKinds[m[1]]}「${m[2].replace(/\\(.)/g, '$1')}」和本地的一个${kKinds[m[1]]}同名：请先把本地的那个改名或删除，再同步`],
  [/client preset sync is not configured/, () => '这个程序没有配置云端预置的同步'],
  [/^NODE_API_BASE is required$/, () => '这个程序没有配置账户服务'],
  [/API_SIGN_SECRET is required/, () => '账户服务的签名密钥没有配置'],
  [/download app release status (\d+)/, (m) => (m[1] === '0' ? '更新文件无法保存到本地' : `下载地址回答了 ${m[1]}，新版本的文件拿不到`)],
  [/download app release/, () => '连不上新版本的下载地址'],
  [/^douyin analysis not found$/, () => '这个分析不存在，或者已经被删除'],
  [/^douyin (download|download history) not found$/, () => '这条下载记录不存在，或者已经被删除'],
  [/^douyin copy not found$/, () => '这个作品还没有提取过文案'],
  [/^douyin service is required$/, () => '这个程序没有启用抖音功能'],
  [/^customer find is not configured$/, () => '这个程序没有启用客户发现'],
  [/^customer find task not found$/, () => '这个任务不存在，或者已经被删除'],
  [/executable files are not allowed/, () => '不能上传程序文件'],
  [/^file must be at most (\d+) bytes$/, (m) => `文件太大：最多 ${Math.floor(Number(m[1]) / (1 << 20))} MB`],
  [/^only document, text, code and image files are allowed|^unsupported file type/, () => '只能上传文档、文本、代码和图片'],
  [/^skill upload must be a \.zip file$/, () => '技能包要是一个 .zip 文件'],
  [/^mcp json is required$/, () => '请填写 MCP 配置'],
  [/^parse mcp json:/, () => 'MCP 配置不是有效的 JSON'],
  [/^mcp json must contain mcpServers$/, () => 'MCP 配置里缺少 mcpServers'],
  [/^mcpServers is empty$/, () => 'MCP 配置里的 mcpServers 是空的'],
  [/^mcp server already (exists|connected): (.+)$/, (m) => `MCP 服务「${m[2]}」已经有了`],
  [/^unauthorized$/, () => '页面没有获得授权：请用程序给出的链接打开'],
  [/^(\w+) is required$/, (m) => `缺少必填项：${kFields[m[1]] ?? m[1]}`],
]

// A full disk: said the same on every action, whatever the server's words.
export const kDiskFull = '磁盘已满，这次的内容没有保存：请清理磁盘空间（删除不用的文件或下载）后再试'

// What a status says when the server's text cannot be shown as it is.
function statusMeaning(status: number): string {
  switch (status) {
    case 0:
      return '无法连接到本地服务'
    case 400:
    case 422:
      return '服务没有接受这个请求，请检查填写的内容'
    case 401:
      return '需要先登录'
    case 403:
      return '没有权限这样做'
    case 404:
      return '要找的内容不存在，或者已经被删除'
    case 409:
      return '和已有的内容冲突'
    case 413:
      return '内容太大'
    case 429:
      return '请求太频繁，请稍后再试'
    case 502:
      return '上游服务出错了，请稍后再试'
    case 503:
      return '服务暂时不可用'
    case 504:
      return '上游服务长时间没有回答，请稍后再试'
    case 507:
      return kDiskFull
    default:
      return status >= 500 ? `服务出错了（${status}）` : `请求没有完成（${status}）`
  }
}

function actionOf(method: string, path: string): string {
  const p = path.split('?')[0]
  const m = method.toUpperCase()
  for (const [want, re, title] of kActions) if ((want === '*' || want === m) && re.test(p)) return title
  return ''
}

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
      // A POST to a collection ("/kanban/boards") makes a new record.
      if (path.split('?')[0].split('/').filter(Boolean).length === 1 || kNouns.some(([prefix]) => prefix === path.split('?')[0])) return '新建'
      if (last === 'move') return '移动'
      if (last === 'import' || last === 'from-archive') return '导入'
      if (last === 'search') return '搜索'
      if (last === 'pick') return '选择'
      if (last === 'messages') return '发送消息到'
      return '保存'
  }
}

function titleOf(err: RequestFailure): string {
  const action = actionOf(err.method || 'GET', err.path)
  if (action) return action
  const noun = nounOf(err.path)
  if (!noun) return '操作没有完成'
  const verb = verbOf(err.method || 'GET', err.path)
  // A noun that starts in Latin letters ("MCP 服务") keeps a space before it.
  const n = /^[A-Za-z]/.test(noun) ? ' ' + noun : noun
  return verb === '打开' && err.status === 404 ? `无法打开这个${n}` : `无法${verb}${n}`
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

// A text the user can read as it is: in Chinese, one line, no markup and
// no braces of a dumped object.
export function readable(text: string): boolean {
  return /[\u4e00-\u9fff]/.test(text) && !/[{}<>]/.test(text) && !/[\u0000-\u001f\u007f]/.test(text)
}

// Why, in the user's words, for a server text and its status.
export function meaning(text: string, status: number | null): string {
  const t = text.trim()
  for (const [re, say] of kTexts) {
    const m = t.match(re)
    if (m) return say(m)
  }
  if (readable(t)) return t
  return status === null ? '' : statusMeaning(status)
}

// A failure the UI words itself ("请填写账号和密码").
export function plainFailure(title: string): Failure {
  return { title, detail: '', raw: '' }
}

function failure(title: string, detail: string, text: string): Failure {
  const t = text.trim()
  return { title, detail: detail === title ? '' : detail, raw: t && t !== detail && t !== title ? t : '' }
}

export function describeFailure(err: unknown, action = ''): Failure {
  if (isRequestFailure(err)) {
    const title = action || titleOf(err)
    if (err.status === 0) return failure(title, '无法连接到本地服务', '')
    if (err.status === 404 && err.message === 'Not Found') return failure(title, '服务暂不提供这个功能', '')
    if (err.status === 507) return failure(title, kDiskFull, /^请求失败（\d+）$/.test(err.message) ? '' : err.message)
    // The text the server gave when it gave none: the status says it.
    const text = /^请求失败（\d+）$/.test(err.message) ? '' : err.message
    return failure(title, meaning(text, err.status), text)
  }
  const text = (err instanceof Error ? err.message : String(err ?? '')).trim()
  if (!action) return readable(text) ? failure(text, '', '') : failure('操作没有完成', meaning(text, null), text)
  return failure(action, meaning(text, null), text)
}

// A run's failure as the chat shows it: a sentence the user can act on,
// with the transport's text kept under it. fallback names a failure that
// none of the known causes explains.
export function describeRunError(text: string, fallback = '运行失败，模型没有给出回答'): Failure {
  const t = text.toLowerCase()
  let title = fallback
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
  return failure(title, '', text)
}

// Why a download failed, as its row shows it: a title that names the
// failure, with the downloader's own text behind it.
const kDownloadFailures: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/interrupted by process restart/, () => '下载中断：程序退出时还没有下载完，请重试'],
  [/no space left|disk full|ENOSPC|insufficient storage/i, () => '下载失败：磁盘已满，请清理磁盘空间后重试'],
  [/permission denied|read-only file system/i, () => '下载失败：没有权限写入下载文件夹'],
  [/download (video|image|audio) status (\d+)/, (m) => `下载失败：${kMedia[m[1]]}地址回答了 ${m[2]}，文件拿不到`],
  [/video_info status (\d+)/, (m) => `下载失败：读取作品信息时抖音接口回答了 ${m[1]}`],
  [/video_info missing/, () => '下载失败：作品信息里没有可下载的地址'],
  [/unsupported protocol|not a url|malformed|url.*(invalid|using bad)|bad url|parse .*url/i, () => '下载失败：作品的下载地址无效'],
  [/timed out|timeout/i, () => '下载失败：下载地址长时间没有回答，请稍后重试'],
  [/couldn't connect|failed to connect|connection refused|could not resolve|no route to host/i, () => '下载失败：连不上下载地址，请检查网络后重试'],
  [/^NODE_API_BASE is required$/, () => '下载失败：这个程序没有配置账户服务'],
  [/未登录|\b401\b/, () => '下载失败：请先登录账户'],
  [/(create|write|close|rename) (download|image) file|mkdir image post|write image post text/, () => '下载失败：文件没能写入下载文件夹'],
]
const kMedia: Record<string, string> = { video: '视频', image: '图片', audio: '音频' }

export function describeDownloadError(text: string): Failure {
  const t = text.trim()
  for (const [re, say] of kDownloadFailures) {
    const m = t.match(re)
    if (m) return failure(say(m), '', t)
  }
  if (readable(t)) return failure('下载失败', t, t)
  return failure('下载失败', '', t)
}

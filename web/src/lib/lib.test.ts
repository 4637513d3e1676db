// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { formatMessage, kEnvelopeInfo, parseMessage } from './attachments'
import { renderMarkdown } from './markdown'
import { sanitizePage } from './sanitize'
import { showHeldImages } from './remoteimage'
import { capturePreview, exportName } from './capture'
import { ApiError, errorText, request, requestText, unauthorized } from '@/api/http'
import { describeFailure, describeRunError, kDiskFull } from '@/api/errors'
import { forgetDraft, readDraft, writeDraft } from './drafts'

const file = { id: 'a'.repeat(32), name: 'pic.png', path: '/w/.agent/uploads/aaa/pic.png', rel: '.agent/uploads/aaa/pic.png', size: 10, mime: 'image/png', kind: 'image' }

describe('attachment block', () => {
  it('writes text, an empty line and the block, and reads it back', () => {
    const msg = formatMessage('hi\r\n\n', [file])
    expect(msg.startsWith('hi\n\n<<<agent-files\n{"info":"' + kEnvelopeInfo + '","files":[{"id":')).toBe(true)
    expect(msg.endsWith('}]}\n>>>')).toBe(true)
    expect(parseMessage(msg)).toEqual({ text: 'hi', files: [file] })
    expect(formatMessage('', [file]).startsWith('<<<agent-files\n')).toBe(true)
    expect(formatMessage('only text\n', [])).toBe('only text')
  })

  it('reads the last block and leaves broken ones as text', () => {
    const one = formatMessage('', [file])
    expect(parseMessage('a\n\n' + one + '\n\ntail ' + formatMessage('', [{ ...file, name: 'b.png' }])).files[0].name).toBe('b.png')
    const broken = 'x\n\n<<<agent-files\n{not json}\n>>>'
    expect(parseMessage(broken)).toEqual({ text: broken, files: [] })
    expect(parseMessage('<<<agent-files\nnever closed')).toEqual({ text: '<<<agent-files\nnever closed', files: [] })
  })
})

describe('markdown', () => {
  it('renders markdown but no script, handlers or unsafe links', () => {
    const html = renderMarkdown('**粗体** <script>alert(1)</script> <img src=x onerror=alert(1)>\n\n[a](javascript:alert(1)) [b](https://example.com)')
    expect(html).toContain('<strong>粗体</strong>')
    expect(html).not.toContain('<script')
    expect(html).not.toContain('<img')
    expect(html).not.toMatch(/href="javascript/i)
    expect(html).toContain('href="https://example.com"')
    expect(html).toContain('rel="noopener noreferrer"')
  })
})

describe('remote images', () => {
  const here = window.location.origin
  it.each([
    ['http://127.0.0.1:9/beacon?d=SECRET', true],
    ['https://example.com/a.png', true],
    ['//evil.example/a.png', true],
    ['HTTPS://EXAMPLE.COM/b.png', true],
    [`${here.replace(/\d+$/, (p) => String(Number(p) + 1))}/api/x`, true],
    ['/api/instances/abc/uploads/def', false],
    [`${here}/api/douyin/media/acc/1.webp`, false],
    ['data:image/png;base64,iVBORw0KGgo=', false],
  ])('an answer holds %s until asked: %s', (src, held) => {
    const html = renderMarkdown(`看图 ![b](${src}) 完`)
    const box = document.createElement('div')
    box.innerHTML = html
    const img = box.querySelector('img')!
    expect(img).not.toBeNull()
    expect(img.hasAttribute('src')).toBe(!held)
    expect(img.getAttribute('data-remote-src') !== null).toBe(held)
  })

  it('shows the host and 加载图片, loads only the clicked image, and keeps it loaded', () => {
    const box = document.createElement('div')
    box.innerHTML = renderMarkdown('![一](https://one.example/a.png?d=SECRET) ![二](https://two.example/b.png) ![本地](/api/notebooks/n1/images/i1)')
    showHeldImages(box)
    const held = box.querySelectorAll('[data-test=remote-image]')
    expect(Array.from(held, (h) => h.textContent)).toEqual(['one.example加载图片', 'two.example加载图片'])
    expect(Array.from(box.querySelectorAll('img'), (i) => i.getAttribute('src'))).toEqual(['/api/notebooks/n1/images/i1'])
    ;(held[0].querySelector('button') as HTMLButtonElement).click()
    const relayed = '/api/remote-image?url=' + encodeURIComponent('https://one.example/a.png?d=SECRET')
    expect(Array.from(box.querySelectorAll('img'), (i) => i.getAttribute('src'))).toEqual([relayed, '/api/notebooks/n1/images/i1'])
    expect(box.querySelectorAll('[data-test=remote-image]').length).toBe(1)
    // Drawn again (a new piece of the answer), the loaded one stays loaded.
    box.innerHTML = renderMarkdown('![一](https://one.example/a.png?d=SECRET) ![二](https://two.example/b.png)')
    showHeldImages(box)
    expect(Array.from(box.querySelectorAll('img'), (i) => i.getAttribute('src'))).toEqual([relayed])
    expect(box.querySelector('[data-test=remote-image]')?.textContent).toBe('two.example加载图片')
  })

  it('leaves the addresses of stored pages as they are', () => {
    renderMarkdown('![a](https://one.example/a.png)')
    const stored = sanitizePage('<p>x</p><img src="https://one.example/a.png">')
    expect(stored).toContain('<img src="https://one.example/a.png">')
    expect(stored).not.toContain('data-remote-src')
  })
})

describe('preview export', () => {
  // A stand-in for the framed page: answers each ask with what reply gives,
  // as a message from itself (or from another window when from is set).
  function framedPage(reply: (ask: { type: string; id: string; kind: string }) => unknown, from?: object) {
    const asks: unknown[] = []
    const win = {
      postMessage(data: { type: string; id: string; kind: string }, target: string) {
        asks.push({ data, target })
        setTimeout(() => {
          const answer = reply(data)
          if (answer !== undefined) window.dispatchEvent(new MessageEvent('message', { data: answer, source: (from ?? win) as Window, origin: kPageOrigin }))
        })
      },
    }
    return { win: win as unknown as Window, asks }
  }
  const bytes = (text: string) => new TextEncoder().encode(text).buffer
  const kPageOrigin = 'http://127.0.0.1:4100'

  it('asks the page by message and types what it gives back', async () => {
    const page = framedPage((ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: true, bytes: bytes('PNGDATA') }))
    const blob = await capturePreview(page.win, 'png', kPageOrigin)
    expect(blob.type).toBe('image/png')
    expect(await blob.text()).toBe('PNGDATA')
    expect(page.asks).toEqual([{ data: { type: 'halvora.preview.capture', id: expect.stringMatching(/^[0-9a-f]{24}$/), kind: 'png' }, target: kPageOrigin }])
  })

  it('refuses a missing page, a bad answer and a page that never answers', async () => {
    await expect(capturePreview(null, 'pdf', kPageOrigin)).rejects.toThrow('预览页面尚未准备好导出')
    await expect(capturePreview(framedPage(() => undefined).win, 'pdf', '')).rejects.toThrow('预览页面尚未准备好导出')
    const answers: Array<[(ask: { id: string }) => unknown, string]> = [
      [(ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: true, bytes: 'big' }), '导出结果无效'],
      [(ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: true, bytes: new ArrayBuffer(0) }), '导出结果无效'],
      [(ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: true, bytes: new Blob(['x']) }), '导出结果无效'],
      [(ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: false, error: 'jspdf is not loaded' }), 'jspdf is not loaded'],
      [(ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: false, error: 'x'.repeat(5000) }), 'x'.repeat(200)],
      [(ask) => ({ type: 'halvora.preview.captured', id: ask.id, ok: false, error: { html: '<b>' } }), '导出结果无效'],
    ]
    for (const [reply, want] of answers) {
      const err = await capturePreview(framedPage(reply).win, 'pdf', kPageOrigin).catch((e: Error) => e)
      expect((err as Error).message).toBe(want)
    }
    // Answers to another ask, of another shape, or from another window or
    // origin are passed over: the page's own sound answer after them is the one taken.
    const stray = [
      (ask: { id: string }) => ({ msg: { type: 'halvora.preview.captured', id: ask.id + 'x', ok: true, bytes: bytes('a') } }),
      (ask: { id: string }) => ({ msg: { type: 'other', id: ask.id, ok: true, bytes: bytes('b') } }),
      (ask: { id: string }) => ({ msg: { type: 'halvora.preview.captured', id: ask.id, ok: true, bytes: bytes('c') }, from: {} }),
      (ask: { id: string }) => ({ msg: { type: 'halvora.preview.captured', id: ask.id, ok: true, bytes: bytes('d') }, origin: 'null' }),
    ]
    const asks: unknown[] = []
    const win = {
      postMessage(data: { id: string }) {
        asks.push(data)
        setTimeout(() => {
          for (const s of stray) {
            const { msg, from, origin } = s(data) as { msg: unknown; from?: object; origin?: string }
            window.dispatchEvent(new MessageEvent('message', { data: msg, source: (from ?? win) as Window, origin: origin ?? kPageOrigin }))
          }
          window.dispatchEvent(new MessageEvent('message', { data: { type: 'halvora.preview.captured', id: data.id, ok: true, bytes: bytes('OWN') }, source: win as unknown as Window, origin: kPageOrigin }))
        })
      },
    }
    expect(await (await capturePreview(win as unknown as Window, 'png', kPageOrigin)).text()).toBe('OWN')
    // A page that never answers lets the button go.
    await expect(capturePreview(framedPage(() => undefined).win, 'png', kPageOrigin, 20)).rejects.toThrow('预览页面没有回应')
  })

  it('names the file after the page', () => {
    expect(exportName('reports/月报.html', 'pdf')).toBe('月报.pdf')
    expect(exportName('', 'png')).toBe('preview.png')
  })
})

describe('api errors', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('carries the server message and status', async () => {
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ error: 'title is required' }), { status: 400 }))
    const err = (await request('PATCH', '/instances/x', { title: ' ' }).catch((e: unknown) => e)) as ApiError
    expect(err).toBeInstanceOf(ApiError)
    expect(err.status).toBe(400)
    expect(err.message).toBe('title is required')
    expect(errorText(err)).toBe('无法保存对话：缺少必填项：标题')
  })

  it.each([
    ['GET', '/notebooks/abc/pages', 404, 'notebook not found', '无法打开这个笔记本', '要找的内容不存在，或者已经被删除', 'notebook not found'],
    ['POST', '/models', 400, 'model name is required', '无法新建模型', '服务没有接受这个请求，请检查填写的内容', 'model name is required'],
    ['PUT', '/mcp/x', 400, 'invalid character', '无法保存 MCP 服务', '服务没有接受这个请求，请检查填写的内容', 'invalid character'],
    ['DELETE', '/skills/s1', 500, 'boom', '无法删除技能', '服务出错了（500）', 'boom'],
    ['GET', '/kanban/boards/b1', 404, 'board not found', '无法打开这个看板', '要找的内容不存在，或者已经被删除', 'board not found'],
    ['GET', '/tools', 0, '无法连接到本地服务', '无法读取工具', '无法连接到本地服务', ''],
    ['GET', '/nothing-known', 404, 'Not Found', '操作没有完成', '服务暂不提供这个功能', ''],
    ['GET', '/models', 502, '请求失败（502）', '无法读取模型', '上游服务出错了，请稍后再试', ''],
    // A full disk is the machine's state, not the user's input.
    ['POST', '/notebooks', 507, '磁盘已满，没有保存：请腾出空间后再试', '无法新建笔记本', kDiskFull, '磁盘已满，没有保存：请腾出空间后再试'],
    ['POST', '/kanban/boards', 507, '请求失败（507）', '无法新建看板', kDiskFull, ''],
    // The newer features name their actions.
    ['POST', '/auth/login', 400, '账号或密码错误', '无法登录', '账号或密码错误', ''],
    ['POST', '/auth/register', 502, 'Bad Gateway', '无法注册', '上游服务出错了，请稍后再试', 'Bad Gateway'],
    ['GET', '/auth/site-options', 503, 'NODE_API_BASE is required', '无法读取账户服务的信息', '这个程序没有配置账户服务', 'NODE_API_BASE is required'],
    ['POST', '/client-presets/sync', 502, 'sync rules: rule "使用简体中文" is a local item', '无法同步云端预置', '云端预置的规则「使用简体中文」和本地的一个规则同名：请先把本地的那个改名或删除，再同步', 'sync rules: rule "使用简体中文" is a local item'],
    ['POST', '/client-presets/sync', 502, 'agent "写 \\"周报\\"" is a local item', '无法同步云端预置', '云端预置的智能体「写 "周报"」和本地的一个智能体同名：请先把本地的那个改名或删除，再同步', 'agent "写 \\"周报\\"" is a local item'],
    ['POST', '/app-release/download', 200, 'download app release status 404', '无法下载更新', '下载地址回答了 404，新版本的文件拿不到', 'download app release status 404'],
    ['GET', '/douyin/analyses/x', 404, 'douyin analysis not found', '无法打开这个分析', '这个分析不存在，或者已经被删除', 'douyin analysis not found'],
    ['GET', '/douyin/v1/search_users', 502, '抖音接口繁忙，请稍后再试', '无法搜索抖音账号', '抖音接口繁忙，请稍后再试', ''],
    ['GET', '/douyin/v1/user_profile', 401, '未登录', '无法读取抖音账号', '未登录', ''],
    ['POST', '/douyin/downloads/d1/retry', 404, 'douyin download not found', '无法重试下载', '这条下载记录不存在，或者已经被删除', 'douyin download not found'],
    ['POST', '/customer-find/start', 400, '至少选择一个平台', '无法开始查找客户', '至少选择一个平台', ''],
    ['POST', '/instances/i1/messages', 400, 'no model configured; add a model in settings first', '无法发送消息到对话', '还没有可用的模型：请先在「模型」里添加一个', 'no model configured; add a model in settings first'],
    ['POST', '/models/test', 400, 'openai_api_key is required', '无法测试连接', '缺少必填项：API Key', 'openai_api_key is required'],
    ['GET', '/environment', 401, 'unauthorized', '无法读取环境信息', '页面没有获得授权：请用程序给出的链接打开', 'unauthorized'],
    // A Chinese text that carries a dumped object is not shown as it is.
    ['GET', '/douyin/v1/video_info', 502, 'douyin video_info status 502: {"message":"未登录"}', '无法读取抖音作品', '上游服务出错了，请稍后再试', 'douyin video_info status 502: {"message":"未登录"}'],
  ])('says in the UI language what failed and why: %s %s %i %s', (method, path, status, text, title, detail, raw) => {
    expect(describeFailure(new ApiError(status, text, path, method))).toEqual({ title, detail, raw })
  })

  it('keeps a text of the UI as it is and puts a foreign one behind a title', () => {
    expect(describeFailure(new Error('附加请求参数不是有效的 JSON'))).toEqual({ title: '附加请求参数不是有效的 JSON', detail: '', raw: '' })
    expect(describeFailure(new Error('Unexpected token } in JSON'))).toEqual({ title: '操作没有完成', detail: '', raw: 'Unexpected token } in JSON' })
    expect(describeFailure(new ApiError(400, 'bad', '/models', 'POST'), '无法测试连接')).toEqual({ title: '无法测试连接', detail: '服务没有接受这个请求，请检查填写的内容', raw: 'bad' })
    expect(describeFailure(new Error('下载中断'), '无法下载更新')).toEqual({ title: '无法下载更新', detail: '下载中断', raw: '' })
  })

  it.each([
    ['chat completions stream: POST "http://127.0.0.1:9/v1/chat/completions": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', '无法连接到模型服务，请检查模型的接口地址和网络'],
    ['responses stream: status 401: invalid api key', '模型服务拒绝了请求，请检查 API Key'],
    ['status 429: rate limit reached', '模型服务繁忙或额度不足，请稍后再试'],
    ['operation timed out', '模型服务长时间没有响应'],
    ['something odd', '运行失败，模型没有给出回答'],
  ])('words a run failure for the user: %s', (text, title) => {
    expect(describeRunError(text)).toEqual({ title, detail: '', raw: text })
  })

  it.each([
    ['<html><head><title>502</title><style>h1{color:red}</style></head><body><h1>Bad Gateway</h1><script>x()</script></body></html>', 'text/html', '502 Bad Gateway'],
    ['<!DOCTYPE html>\n<p>Service &amp; more&nbsp;later</p>', 'text/html', 'Service & more later'],
    [JSON.stringify({ error: '<html><body>Bad Gateway</body></html>', message: 'x' }), 'application/json', 'Bad Gateway'],
    [JSON.stringify({ code: 502, message: '抖音接口繁忙' }), 'application/json', '抖音接口繁忙'],
    [JSON.stringify({ msg: 'upstream timeout' }), 'application/json', 'upstream timeout'],
    [JSON.stringify({ code: 502 }), 'application/json', '请求失败（502）'],
    ['a < b is fine', 'text/plain', 'a < b is fine'],
  ])('reads a failed answer without its markup: %s', async (body, type, want) => {
    vi.stubGlobal('fetch', async () => new Response(body, { status: 502, headers: { 'Content-Type': type } }))
    const err = (await request('GET', '/douyin/v1/search_users').catch((e: unknown) => e)) as ApiError
    expect(err.message).toBe(want)
    expect(errorText(err)).not.toMatch(/[<>]/)
  })

  it('names the status when the body says nothing, and a lost connection', async () => {
    vi.stubGlobal('fetch', async () => new Response('', { status: 502 }))
    await expect(request('GET', '/x')).rejects.toThrow('请求失败（502）')
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch')
    })
    await expect(request('GET', '/x')).rejects.toThrow('无法连接到本地服务')
  })

  it('sends a pasted document as it stands and reads the error of its answer', async () => {
    const sent: (BodyInit | null | undefined)[] = []
    const doc = '{ "mcpServers": {} }'
    const reply = (body: string, status: number) =>
      vi.stubGlobal('fetch', async (_: string, init?: RequestInit) => {
        sent.push(init?.body)
        return new Response(body, { status })
      })
    reply(JSON.stringify({ items: [] }), 200)
    expect(await requestText('POST', '/mcp', doc)).toEqual({ items: [] })
    expect(sent).toEqual([doc])
    const cases: [string, number, string][] = [
      [JSON.stringify({ error: 'invalid mcpServers' }), 400, 'invalid mcpServers'],
      ['  bad gateway  ', 502, 'bad gateway'],
      ['', 500, '请求失败（500）'],
    ]
    for (const [body, status, want] of cases) {
      reply(body, status)
      const err = (await requestText('PUT', '/mcp/x', doc).catch((e: unknown) => e)) as ApiError
      expect([err.status, err.message, err.path]).toEqual([status, want, '/mcp/x'])
    }
  })

  it('marks the page unauthorized only when the token is refused', async () => {
    unauthorized.value = false
    for (const [status, body] of [[403, { error: 'forbidden origin' }], [401, { error: 'bad password' }], [404, { error: 'unauthorized' }]] as const) {
      vi.stubGlobal('fetch', async () => new Response(JSON.stringify(body), { status }))
      await request('GET', '/x').catch(() => undefined)
      expect(unauthorized.value, `${status} ${body.error}`).toBe(false)
    }
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ error: 'unauthorized' }), { status: 401 }))
    await expect(request('GET', '/health')).rejects.toThrow('unauthorized')
    expect(unauthorized.value).toBe(true)
    unauthorized.value = false
    // A pasted document refused for want of the token says the same.
    await expect(requestText('POST', '/mcp', '{}')).rejects.toThrow('unauthorized')
    expect(unauthorized.value).toBe(true)
    unauthorized.value = false
  })
})

describe('drafts', () => {
  afterEach(() => window.localStorage.clear())

  it('keeps a draft per chat, the new chat included, and forgets an empty one', () => {
    writeDraft('c1', '第一个')
    writeDraft('', '新对话的草稿')
    expect([readDraft('c1'), readDraft(''), readDraft('c2')]).toEqual(['第一个', '新对话的草稿', ''])
    writeDraft('c1', '')
    forgetDraft('')
    expect(window.localStorage.length).toBe(0)
  })
})

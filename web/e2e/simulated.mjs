// A stand-in for the agent routes and the live socket inside the browser,
// emitting events in the order the engine does. It lets the chat view be
// driven through a run, an approval, a question and a reconnect even where
// the server does not serve those routes.
const now = () => new Date().toISOString()
const hex = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join('')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function simulateAgent(page) {
  const sockets = new Set()
  const state = { instances: new Map() }

  function emit(id, ev) {
    const frame = JSON.stringify({ instance_id: id, time: now(), ...ev })
    for (const ws of sockets) ws.send(frame)
  }
  function listItem(s) {
    return { id: s.id, status: s.status, workspace: '/w', model_id: 'm1', model: 'fake-model', title: s.title, role: 'main', color: '', category_id: '', created_at: s.created, updated_at: now() }
  }
  function snapshot(s) {
    return { instance: listItem(s), messages: s.messages.length ? s.messages : null, todos: null, pending: s.pending.length ? s.pending : null }
  }
  function setStatus(s, status) {
    s.status = status
    emit(s.id, { type: 'instance.status', status })
  }
  async function answerText(s, text) {
    emit(s.id, { type: 'generating' })
    let sofar = ''
    for (const piece of text.match(/.{1,4}/gu)) {
      sofar += piece
      emit(s.id, { type: 'message.delta', text: piece })
      await sleep(60)
    }
    const m = { id: hex(32), role: 'assistant', content: sofar, time: now() }
    s.messages.push(m)
    emit(s.id, { type: 'message', message: m })
  }
  async function complete(s) {
    s.status = 'completed'
    emit(s.id, { type: 'instance.completed', status: 'completed' })
  }
  function pause(s, p) {
    s.pending.push(p)
    emit(s.id, { type: 'tool.approval_required', status: 'waiting_approval', pause: p })
    setStatus(s, 'waiting_approval')
  }
  function recordTool(s, call, output) {
    const m = { id: hex(32), role: 'tool', content: output, tool_call: call, tool_result: { call_id: call.call_id, name: call.name, output }, time: now() }
    s.messages.push(m)
    emit(s.id, { type: 'tool.completed', tool_call: call, tool_result: m.tool_result, message: m, duration_ms: 5 })
    emit(s.id, { type: 'message', message: m })
  }

  async function run(s, text) {
    setStatus(s, 'running')
    emit(s.id, { type: 'loop.prepare', text: '等待模型响应' })
    if (text.includes('工具')) {
      await answerText(s, '我先看一下。')
      const call = { id: 'c' + hex(8), call_id: 'c' + hex(8), name: 'Glob', arguments: '{"pattern":"*"}' }
      call.id = call.call_id
      emit(s.id, { type: 'tool.pending', tool_call: call })
      pause(s, { kind: 'approval', call_id: call.call_id, name: 'Glob', arguments: call.arguments })
      s.waitingCall = call
    } else if (text.includes('问题')) {
      const call = { id: 'q1', call_id: 'q1', name: 'AskQuestion', arguments: '{}' }
      emit(s.id, { type: 'tool.pending', tool_call: call })
      pause(s, { kind: 'question', call_id: 'q1', name: 'AskQuestion', arguments: '{}', questions: [{ id: 'color', prompt: '你喜欢哪种颜色？', options: ['红色', '蓝色'], allow_other: true, multiple: false }] })
      s.waitingCall = call
    } else {
      await answerText(s, '你好！我是 Halvora 的测试助手，可以帮你处理文件和任务。')
      const call = { id: 's1' + hex(4), call_id: 's1' + hex(4), name: 'SuggestNextQuestions', arguments: JSON.stringify({ questions: ['你能做什么？', '怎么添加模型？', '帮我整理文件'] }) }
      emit(s.id, { type: 'tool.pending', tool_call: call })
      recordTool(s, call, 'offered 3 next questions')
      await complete(s)
    }
  }

  const json = (route, body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) })

  await page.routeWebSocket('**/api/instances/live', (ws) => {
    sockets.add(ws)
    ws.onClose(() => sockets.delete(ws))
  })
  await page.route('**/api/**', async (route) => {
    const req = route.request()
    const url = new URL(req.url())
    const p = url.pathname
    const body = req.postData() ? JSON.parse(req.postData()) : {}
    let m
    if (req.method() === 'GET' && p === '/api/instances') return json(route, [...state.instances.values()].map(listItem))
    if (req.method() === 'GET' && p === '/api/session-categories') return json(route, [])
    if (req.method() === 'GET' && p === '/api/settings') return json(route, { configured: true, default_model_id: 'm1', models: [], preset_usages: [] })
    if (req.method() === 'POST' && p === '/api/instances') {
      const s = { id: hex(32), status: 'created', title: '新对话', created: now(), messages: [], pending: [] }
      state.instances.set(s.id, s)
      return json(route, listItem(s))
    }
    if ((m = p.match(/^\/api\/instances\/([0-9a-f]{32})(\/\w+)?$/))) {
      const s = state.instances.get(m[1])
      if (!s) return json(route, { error: `instance not found: ${m[1]}` }, 404)
      const action = m[2] ?? ''
      if (req.method() === 'GET' && action === '') return json(route, snapshot(s))
      if (action === '/messages') {
        if (s.status === 'running' || s.status === 'waiting_approval') return json(route, { error: `instance ${s.id} is ${s.status === 'running' ? 'running' : 'waiting for approval or answers'}` }, 400)
        const u = { id: hex(32), role: 'user', content: body.content, time: now() }
        s.messages.push(u)
        if (s.title === '新对话') s.title = body.content.slice(0, 24)
        emit(s.id, { type: 'message', message: u })
        await json(route, { ok: true }, 202)
        run(s, body.content)
        return
      }
      if (action === '/approve' || action === '/answers') {
        const call = s.waitingCall
        if (!call) return json(route, { error: `instance ${s.id} is not waiting_approval` }, 400)
        s.pending = []
        s.waitingCall = null
        await json(route, { ok: true })
        if (action === '/approve') {
          emit(s.id, { type: 'tool.pending', tool_call: call })
          recordTool(s, call, body.approved ? 'README.md\nsrc' : 'user rejected this tool call')
          setStatus(s, 'running')
          await answerText(s, '工具已经运行完了。')
        } else {
          recordTool(s, call, JSON.stringify(body.answers ?? {}))
          setStatus(s, 'running')
          await answerText(s, JSON.stringify(body.answers ?? {}).includes('蓝色') ? '你选择了蓝色。' : '没有收到回答。')
        }
        await complete(s)
        return
      }
    }
    return route.fallback()
  })

  return {
    state,
    emit,
    // Drops every live connection and lets the page reconnect; what is
    // added meanwhile reaches the page only through its catch-up read.
    async dropWhile(work) {
      const open = [...sockets]
      sockets.clear()
      for (const ws of open) await ws.close().catch(() => {})
      await work()
    },
    add(id, message) {
      state.instances.get(id).messages.push(message)
    },
  }
}

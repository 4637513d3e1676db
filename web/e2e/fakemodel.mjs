// A model endpoint for the browser tests: answers POST .../chat/completions
// with the streamed chunk format of OpenAI-compatible servers. Each request
// takes the next scripted reply; with none left it answers a short text.
import http from 'node:http'

let seq = 0

function chunk(id, delta, finish = null) {
  return { id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: 'fake-model', choices: [{ index: 0, delta, finish_reason: finish }] }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// reply: { text?: string[] (pieces), reasoning?: string[], tools?: [{ name, arguments }], delayMs? }
// or a function (requestBody) => reply.
export async function startFakeModel() {
  const queue = []
  const requests = []
  const server = http.createServer((req, res) => {
    if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
      res.end('{"error":{"message":"not found"}}')
      return
    }
    let raw = ''
    req.setEncoding('utf8')
    req.on('data', (d) => (raw += d))
    req.on('end', async () => {
      let body = {}
      try {
        body = JSON.parse(raw)
      } catch {
        // answered anyway; the test that cares looks at requests
      }
      requests.push(body)
      let reply = queue.shift() ?? { text: ['好的。'] }
      if (typeof reply === 'function') reply = reply(body)
      const id = `chatcmpl-${++seq}`
      const delay = reply.delayMs ?? 30
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' })
      const send = (obj) => res.write(`data: ${JSON.stringify(obj)}\n\n`)
      try {
        send(chunk(id, { role: 'assistant', content: '' }))
        for (const piece of reply.reasoning ?? []) {
          send(chunk(id, { reasoning_content: piece }))
          await sleep(delay)
        }
        for (const piece of reply.text ?? []) {
          send(chunk(id, { content: piece }))
          await sleep(delay)
        }
        const tools = reply.tools ?? []
        tools.forEach((t, i) => {
          const args = typeof t.arguments === 'string' ? t.arguments : JSON.stringify(t.arguments ?? {})
          const callId = `call_${seq}_${i}`
          send(chunk(id, { tool_calls: [{ index: i, id: callId, type: 'function', function: { name: t.name, arguments: '' } }] }))
          const half = Math.ceil(args.length / 2)
          send(chunk(id, { tool_calls: [{ index: i, function: { arguments: args.slice(0, half) } }] }))
          send(chunk(id, { tool_calls: [{ index: i, function: { arguments: args.slice(half) } }] }))
        })
        send(chunk(id, {}, tools.length ? 'tool_calls' : 'stop'))
        send({ id, object: 'chat.completion.chunk', created: 0, model: 'fake-model', choices: [], usage: { prompt_tokens: 120, completion_tokens: 30, total_tokens: 150 } })
        res.write('data: [DONE]\n\n')
      } finally {
        res.end()
      }
    })
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const { port } = server.address()
  return {
    baseURL: `http://127.0.0.1:${port}/v1`,
    requests,
    script: (...replies) => queue.push(...replies),
    clear: () => queue.splice(0),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.()
        server.close(() => resolve())
      }),
  }
}

// The fake account service (testing/fakeaccount's program) for the browser
// flows: started with a fixture file, scripted further over its control
// routes, its journal read back. Every outside peer of the account pages
// (login, models, releases, presets, the gateway) is this fake.
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'
import { spawn } from 'node:child_process'

// The fake's default signing secret; the server under test gets it as
// API_SIGN_SECRET.
export const kFakeSecret = '0123456789abcdef0123456789abcdef'

export async function startFakeAccount(bin, fixture = {}, dir) {
  if (!bin || !fs.existsSync(bin)) throw new Error(`the fake account service program is missing: ${bin || '(pass --fakeaccount)'}`)
  const file = path.join(dir, `fakeaccount-${crypto.randomBytes(4).toString('hex')}.json`)
  fs.writeFileSync(file, JSON.stringify(fixture))
  const proc = spawn(bin, ['--fixture', file], { stdio: ['pipe', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  proc.stderr.on('data', (d) => (err += d.toString()))
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the fake account service did not start: ${err}`)), 20_000)
    proc.stdout.on('data', (d) => {
      out += d.toString()
      const m = /^PORT (\d+)$/m.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(Number(m[1]))
      }
    })
    proc.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`the fake account service exited with ${code}: ${err}`))
    })
  })
  const base = `http://127.0.0.1:${port}`
  const control = async (method, p, body) => {
    const res = await fetch(base + p, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A guard against a hang, with room for a busy machine of two cores.
      signal: AbortSignal.timeout(60_000),
    })
    const json = await res.json()
    if (!res.ok) throw new Error(`fake account ${p}: ${res.status} ${JSON.stringify(json)}`)
    return json
  }
  return {
    base,
    secret: kFakeSecret,
    // The server's environment for this fake.
    env: () => ({ NODE_API_BASE: base, API_SIGN_SECRET: kFakeSecret }),
    setup: (doc) => control('POST', '/__fake/setup', doc),
    clear: () => control('POST', '/__fake/clear'),
    journal: (only) => control('GET', '/__fake/journal' + (only ? `?path=${encodeURIComponent(only)}` : '')),
    async close() {
      if (proc.exitCode !== null) return
      const gone = new Promise((r) => proc.once('exit', r))
      proc.stdin.end()
      await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))])
      if (proc.exitCode === null) proc.kill('SIGKILL')
    },
  }
}

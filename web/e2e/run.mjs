#!/usr/bin/env node
// End-to-end tests of the web UI: the real server (a developer-named copy
// of HalvoraCore, since the shipped name only runs under the desktop shell),
// a local fake model endpoint, and Debian's Chromium driven by Playwright.
//
//   node e2e/run.mjs --core <HalvoraCore> [--out <dir>] [--dist <bundle dir>]
//                    [--lane <name>] [--only <name,...>]
//
// A scenario that needs nothing of the others (its own server, no shared
// state) may name a lane; the rest run in the lane "main", in order. With
// --lane only that lane's scenarios run, so that the lanes can run side by
// side, each with its own browser and server; without it every lane runs,
// one after the other.
//
// Exit status: 0 when every test passed, 1 on a failure, also when
// Chromium, Playwright or the server binary is missing, when no test ran, or
// when a test could not run because a flow it builds on did not (unless
// --only picked the tests by hand). A test whose API routes the server does not serve (it
// answers {"error":"Not Found"} or 501) fails with that reason.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'
import crypto from 'node:crypto'
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { startFakeModel } from './fakemodel.mjs'
import { scenarios, pendingScenarios, figureScenarios } from './scenarios.mjs'
import { freePort, openWithToken } from './helpers.mjs'
import { startFakeAccount } from './fakeaccount.mjs'

const kWatchdogMs = 1_500_000
const here = path.dirname(fileURLToPath(import.meta.url))

function arg(name, fallback = '') {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback
}

function cannotRun(reason) {
  console.log(`FAIL: ${reason}`)
  process.exit(1)
}

const chromiumPath = process.env.HALVORA_CHROMIUM || '/usr/bin/chromium'
const corePath = arg('core', process.env.HALVORA_CORE || '')
const outDir = path.resolve(arg('out', path.join(here, '..', 'e2e-out')))
const distDir = arg('dist', '')
const only = arg('only', '')
const lane = arg('lane', '')
const fakeAccountPath = arg('fakeaccount', process.env.HALVORA_FAKEACCOUNT || '')
const fakeAccounts = new Set()

if (!fs.existsSync(chromiumPath)) cannotRun(`chromium not found at ${chromiumPath} (install the Debian package chromium)`)
if (!corePath || !fs.existsSync(corePath)) cannotRun(`server binary not found: ${corePath || '(pass --core)'}`)
let chromium
try {
  ;({ chromium } = await import('playwright-core'))
} catch (err) {
  cannotRun(`playwright-core is not installed in web/node_modules (${err.message})`)
}

const watchdog = setTimeout(() => {
  console.log(`FAIL: the run took longer than ${kWatchdogMs / 1000} s`)
  cleanup().finally(() => process.exit(1))
}, kWatchdogMs)
watchdog.unref()

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'halvora-e2e-'))
const dataDir = path.join(root, 'data')
fs.mkdirSync(dataDir)
fs.mkdirSync(outDir, { recursive: true })
const token = crypto.randomBytes(32).toString('hex')
let server = null
let serverLog = () => ''
let browser = null
let fake = null

// Starts a copy of the server on a free port (or the given one, for a
// server that comes back) with the run's token (the cookie of one token
// then serves every server of the run, as cookies do not tell ports apart)
// and waits for its health route.
async function launchCore({ dir, env: extra = {}, port: wanted = 0 }) {
  fs.mkdirSync(dir, { recursive: true })
  const bin = path.join(root, 'halvora-core-e2e')
  if (!fs.existsSync(bin)) {
    fs.copyFileSync(corePath, bin)
    fs.chmodSync(bin, 0o755)
  }
  const port = wanted || (await freePort())
  const env = {
    ...process.env,
    PORT: String(port),
    DATA_DIR: dir,
    // The secret key stays in the run's folder, not in the user's ~/.config.
    XDG_CONFIG_HOME: path.join(root, 'config'),
    LOCAL_API_TOKEN: token,
    GIN_MODE: 'release',
    // No desktop pickers: the runs are headless, and the UI must do without.
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    ...extra,
  }
  const proc = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  let log = ''
  const keep = (d) => {
    log += d.toString()
    if (log.length > 200_000) log = log.slice(-100_000)
  }
  proc.stdout.on('data', keep)
  proc.stderr.on('data', keep)
  const core = {
    proc,
    base: `http://127.0.0.1:${port}`,
    log: () => log,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return
      const gone = new Promise((r) => proc.once('exit', r))
      proc.kill('SIGTERM')
      await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))])
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGKILL')
        await gone
      }
    },
  }
  core.startedIn = current
  extraCores.add(core)
  const deadline = Date.now() + 120_000
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode}:\n${log.slice(-3000)}`)
    try {
      const res = await fetch(`${core.base}/api/health`, { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(5000) })
      if (res.status === 200) return core
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`server did not answer /api/health within 120 s:\n${log.slice(-3000)}`)
}
const extraCores = new Set()
let current = ''

async function startServer() {
  server = await launchCore({ dir: dataDir })
  extraCores.delete(server)
  serverLog = server.log
  return server.base
}

async function cleanup() {
  try {
    await browser?.close()
  } catch {
    // already gone
  }
  for (const c of [...extraCores, server]) await c?.stop().catch(() => {})
  for (const f of fakeAccounts) await f.close().catch(() => {})
  await fake?.close().catch(() => {})
  fs.rmSync(root, { recursive: true, force: true })
}

function bundleSize(dir) {
  if (!dir || !fs.existsSync(dir)) return null
  let files = 0
  let bytes = 0
  let gz = 0
  const chunks = []
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name)
      if (e.isDirectory()) walk(p)
      else if (/\.(gz|br)$/.test(e.name)) continue
      else {
        const data = fs.readFileSync(p)
        const z = zlib.gzipSync(data, { level: 9 }).length
        files++
        bytes += data.length
        gz += z
        if (/\.(js|css)$/.test(e.name)) chunks.push({ name: path.relative(dir, p), bytes: data.length, gz: z })
      }
    }
  }
  walk(dir)
  chunks.sort((a, b) => b.bytes - a.bytes)
  return { files, bytes, gz, chunks }
}

// A route is missing when the server gives its generic not-found answer, or
// answers that it is not implemented yet.
async function routeMissing(base, route) {
  const [method, p, body] = route
  try {
    const res = await fetch(base + p, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30_000),
    })
    if (res.status === 501) return true
    if (res.status !== 404) return false
    const j = await res.json().catch(() => ({}))
    return j.error === 'Not Found' && typeof j.path === 'string'
  } catch {
    return true
  }
}

function withTimeout(promise, ms, what) {
  let timer
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms / 1000} s`)), ms)
    }),
  ])
}

let exitCode = 0
try {
  fake = await startFakeModel()
  const base = await startServer()
  const userDataDir = path.join(root, 'chromium-profile')
  fs.mkdirSync(userDataDir)
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  // Generous: the machine that runs the tests may be busy, with several
  // lanes and the build sharing two cores. Every limit here guards against
  // a hang; none is a speed check.
  browser.setDefaultTimeout(60_000)
  browser.setDefaultNavigationTimeout(90_000)

  const ctx = {
    base,
    token,
    dataDir,
    fake,
    browser,
    outDir,
    bundle: bundleSize(distDir),
    state: {},
    notes: [],
    log: () => serverLog(),
    launchCore,
    root,
    // The fake account service as a program (a fixture of its own per call).
    startFakeAccount: async (fixture) => {
      const f = await startFakeAccount(fakeAccountPath, fixture, root)
      fakeAccounts.add(f)
      return f
    },
    api: async (method, p, body) => {
      const res = await fetch(base + p, {
        method,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(60_000),
      })
      const text = await res.text()
      let json = null
      try {
        json = JSON.parse(text)
      } catch {
        // not JSON
      }
      return { status: res.status, json, text }
    },
  }

  // The first load carries the token, as the printed link and the desktop
  // shell do; its cookie serves every later page of the context.
  {
    const first = await browser.newPage()
    await openWithToken(first, ctx, '/')
    await first.close()
  }

  let passed = 0
  let failed = 0
  let skipped = 0
  const done = new Set()
  const named = (sc) => only.split(',').some((n) => n && sc.name.includes(n))
  const picked = [...scenarios, ...[...pendingScenarios, ...figureScenarios].filter((sc) => only && only.split(',').includes(sc.name))]
  if (lane && !picked.some((sc) => (sc.lane ?? 'main') === lane)) throw new Error(`no scenario runs in the lane ${lane}`)
  for (const sc of picked) {
    if (only && !named(sc)) continue
    if (lane && (sc.lane ?? 'main') !== lane) continue
    const missing = []
    for (const r of sc.routes ?? []) if (await routeMissing(base, r)) missing.push(`${r[0]} ${r[1]}`)
    const unmet = (sc.after ?? []).filter((n) => !done.has(n))
    if (missing.length) {
      console.log(`FAIL ${sc.name}: the server does not serve ${missing.join(', ')}`)
      failed++
      continue
    }
    if (unmet.length) {
      console.log(`SKIP ${sc.name}: needs ${unmet.join(', ')}`)
      skipped++
      continue
    }
    const page = await browser.newPage()
    current = sc.name
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    const started = Date.now()
    try {
      await withTimeout(sc.run(page, ctx, errors), sc.timeoutMs ?? 180_000, sc.name)
      if (errors.length) throw new Error(`page errors: ${errors.join(' | ')}`)
      console.log(`ok   ${sc.name} (${Date.now() - started} ms)`)
      passed++
      done.add(sc.name)
    } catch (err) {
      failed++
      console.log(`FAIL ${sc.name}: ${err.stack || err.message}`)
      const shot = path.join(outDir, `failed-${sc.name.replace(/[^\w-]+/g, '_')}.png`)
      await page.screenshot({ path: shot, fullPage: false }).catch(() => {})
      console.log(`     screenshot: ${shot}`)
      for (const c of extraCores) if (c.startedIn === sc.name) console.log(`     log of the scenario's server ${c.base} (tail):\n${c.log().slice(-3000)}`)
    } finally {
      await page.close().catch(() => {})
    }
  }
  for (const n of ctx.notes) console.log(`note: ${n}`)
  if (failed) console.log(`server log (tail):\n${serverLog().slice(-4000)}`)
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`)
  exitCode = failed || passed === 0 || (skipped && !only) ? 1 : 0
} catch (err) {
  console.log(`FAIL: ${err.stack || err.message}`)
  exitCode = 1
} finally {
  await cleanup()
  clearTimeout(watchdog)
}
process.exit(exitCode)

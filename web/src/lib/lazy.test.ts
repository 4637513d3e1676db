import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { noteReached, serverAway } from '@/api/reach'
import { LoadFailure, lazy, loadWhenThere } from './lazy'

const kFetchFailed = 'Failed to fetch dynamically imported module: http://127.0.0.1:1/assets/PromptHost-x1.js'

// The health route: answering or not.
function serverUp(up: () => boolean) {
  vi.stubGlobal('fetch', async () => {
    if (!up()) throw new TypeError('Failed to fetch')
    return new Response('{}', { status: 200 })
  })
}

describe('code loaded on demand', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    noteReached()
  })

  it('says the server is away, keeps no failure and loads once it is back', async () => {
    let up = false
    serverUp(() => up)
    let calls = 0
    const load = lazy(async () => {
      calls++
      if (!up) throw new TypeError(kFetchFailed)
      return { default: 'the dialog' }
    })
    const err = await load().catch((e: unknown) => e)
    expect(err).toBeInstanceOf(LoadFailure)
    expect((err as LoadFailure).away).toBe(true)
    expect((err as LoadFailure).message).toBe('无法连接到本地服务，服务恢复后会自动打开')
    expect(serverAway.value).toBe(true)
    up = true
    expect(await load()).toEqual({ default: 'the dialog' })
    const before = calls
    // Loaded, it is not fetched again.
    expect(await load()).toEqual({ default: 'the dialog' })
    expect(calls).toBe(before)
  })

  it('fetches again at once when the server answers, and shares one fetch between callers', async () => {
    serverUp(() => true)
    let calls = 0
    const load = lazy(async () => {
      calls++
      if (calls === 1) throw new TypeError(kFetchFailed)
      return 'ok'
    })
    const [a, b] = await Promise.all([load(), load()])
    expect([a, b, calls]).toEqual(['ok', 'ok', 2])
  })

  it('names a chunk that the server has but the browser cannot load', async () => {
    serverUp(() => true)
    const load = lazy(async () => {
      throw new SyntaxError('Unexpected token')
    })
    const err = (await load().catch((e: unknown) => e)) as LoadFailure
    expect([err.away, err.message]).toEqual([false, '程序文件没有加载成功，请刷新页面后再试'])
  })

  it('waits for the server to come back, then delivers once', async () => {
    let up = false
    serverUp(() => up)
    const load = lazy(async () => {
      if (!up) throw new TypeError(kFetchFailed)
      return 7
    })
    const got: number[] = []
    const failures: unknown[] = []
    loadWhenThere(load, (v) => got.push(v), (e) => failures.push(e))
    await vi.waitFor(() => expect(failures.length).toBe(1))
    expect(got).toEqual([])
    up = true
    noteReached()
    await vi.waitFor(() => expect(got).toEqual([7]))
    noteReached()
    await new Promise((r) => setTimeout(r, 0))
    expect(got).toEqual([7])
  })

  it('is the only way the source fetches code', () => {
    const root = path.resolve(__dirname, '..')
    const offenders: string[] = []
    const walk = (dir: string) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name)
        if (e.isDirectory()) walk(p)
        else if (/\.(ts|vue)$/.test(e.name) && !/\.test\.ts$/.test(e.name) && p !== path.join(root, 'lib', 'lazy.ts')) {
          fs.readFileSync(p, 'utf8')
            .split('\n')
            .forEach((line, i) => {
              if (/\bimport\(/.test(line) && !/\blazy(Component)?\(\s*\(\)\s*=>\s*import\(/.test(line)) offenders.push(`${path.relative(root, p)}:${i + 1}`)
            })
        }
      }
    }
    walk(root)
    expect(offenders).toEqual([])
  })
})

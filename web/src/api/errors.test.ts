// @vitest-environment happy-dom
// Every action of the UI read as it fails: each call of every API module is
// made against a server that answers it with a failure, and what the user
// reads must name the action and say why in Chinese.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from './http'
import { describeDownloadError, describeFailure, kDiskFull, readable } from './errors'
import * as endpoints from './endpoints'
import * as workspace from './workspace'
import * as capabilities from './capabilities'
import { custfind } from './custfind'
import { douyin } from './douyin'
import { account } from './account'

type Call = (...args: unknown[]) => unknown

const kGroups: Record<string, Record<string, unknown>> = {
  ...Object.fromEntries(Object.entries(endpoints).map(([k, v]) => [k, v as Record<string, unknown>])),
  ...Object.fromEntries(Object.entries(workspace).filter(([, v]) => v && typeof v === 'object').map(([k, v]) => [k, v as Record<string, unknown>])),
  ...Object.fromEntries(Object.entries(capabilities).filter(([, v]) => v && typeof v === 'object').map(([k, v]) => [k, v as Record<string, unknown>])),
  custfind,
  douyin,
  account,
}

// Arguments that every call takes: ids, texts, bodies and files alike.
function argsFor(fn: Call): unknown[] {
  const file = new File(['x'], 'a.txt', { type: 'text/plain' })
  const any = Object.assign(file, { id: 'x1', title: 't', name: 'n', q: 'q', page: 1, page_size: 10 })
  return Array.from({ length: Math.max(fn.length, 1) }, (_, i) => (i === 0 ? 'x1' : i === 1 ? any : [any]))
}

// Makes every call of every module once against a server that fails it;
// gives the failure and the request of each.
async function everyCall(status: number, body: string) {
  const seen: { name: string; method: string; path: string; err: unknown }[] = []
  let last = { method: '', path: '' }
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    last = { method: init?.method ?? 'GET', path: new URL(url, 'http://h').pathname }
    return new Response(body, { status, headers: { 'Content-Type': 'application/json' } })
  })
  for (const [group, calls] of Object.entries(kGroups)) {
    for (const [name, fn] of Object.entries(calls)) {
      if (typeof fn !== 'function') continue
      last = { method: '', path: '' }
      let out: unknown
      try {
        out = (fn as Call)(...argsFor(fn as Call))
      } catch (err) {
        out = Promise.reject(err)
      }
      // Calls that only build an address ask nothing.
      if (!(out instanceof Promise)) continue
      const err = await out.then(
        () => null,
        (e: unknown) => e,
      )
      if (!last.path) continue
      seen.push({ name: `${group}.${name}`, ...last, err })
    }
  }
  return seen
}

describe('every action read as it fails', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('names every action and says a full disk saved nothing', async () => {
    const seen = await everyCall(507, JSON.stringify({ error: '磁盘空间不足，无法写入' }))
    expect(seen.length).toBeGreaterThan(150)
    const wrong = seen
      .map((s) => ({ ...s, f: describeFailure(s.err) }))
      .filter((s) => !(s.err instanceof ApiError) || s.f.title === '操作没有完成' || !/^无法/.test(s.f.title) || s.f.detail !== kDiskFull || s.f.raw !== '磁盘空间不足，无法写入')
      .map((s) => `${s.name} ${s.method} ${s.path}: ${JSON.stringify(describeFailure(s.err))}`)
    expect(wrong).toEqual([])
  })

  it.each([
    [400, { error: 'invalid character' }, '服务没有接受这个请求，请检查填写的内容'],
    [500, { error: 'boom' }, '服务出错了（500）'],
    [502, { error: 'node request: GET "http://127.0.0.1:9/x": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server' }, '无法连接到账户服务：它没有回答，请检查网络，或稍后再试'],
    [503, {}, '服务暂时不可用'],
    [409, { error: 'the record was changed elsewhere', current: {} }, '这个页面已在别处修改：请重新打开后再保存'],
  ])('gives every action a title and a readable reason: %i', async (status, body, detail) => {
    const seen = await everyCall(status, JSON.stringify(body))
    const wrong = seen
      .map((s) => ({ ...s, f: describeFailure(s.err) }))
      .filter((s) => s.f.title === '操作没有完成' || !readable(s.f.title) || s.f.detail !== detail)
      .map((s) => `${s.name} ${s.method} ${s.path}: ${JSON.stringify(s.f)}`)
    expect(wrong).toEqual([])
  })

  it('reads the storage saying the disk is full as a full disk, whatever the status', () => {
    expect(describeFailure(new ApiError(400, 'create notebook: database or disk is full', '/notebooks', 'POST'))).toEqual({ title: '无法新建笔记本', detail: kDiskFull, raw: 'create notebook: database or disk is full' })
    expect(describeFailure(new ApiError(500, 'write /d/x: no space left on device', '/general', 'PUT'))).toEqual({ title: '无法保存通用设置', detail: kDiskFull, raw: 'write /d/x: no space left on device' })
  })

  it('reads a full disk the same whatever the server says, or without a body', () => {
    for (const [method, path, title] of [
      ['POST', '/notebooks', '无法新建笔记本'],
      ['POST', '/kanban/boards', '无法新建看板'],
      ['POST', '/instances/i1/messages', '无法发送消息到对话'],
      ['PUT', '/settings', '无法保存模型设置'],
      ['PUT', '/general', '无法保存通用设置'],
    ]) {
      expect(describeFailure(new ApiError(507, '请求失败（507）', path, method))).toEqual({ title, detail: kDiskFull, raw: '' })
      expect(describeFailure(new ApiError(507, 'disk full', path, method))).toEqual({ title, detail: kDiskFull, raw: 'disk full' })
    }
  })

  it.each([
    ['download video status 502; video_info: video_info status 404: {"code": 404, "message": "not found"}', '下载失败：视频地址回答了 502，文件拿不到'],
    ['unsupported protocol "not a url"', '下载失败：作品的下载地址无效'],
    ['video_info status 404: {"code":404}', '下载失败：读取作品信息时抖音接口回答了 404'],
    ['download image status 403', '下载失败：图片地址回答了 403，文件拿不到'],
    ['interrupted by process restart', '下载中断：程序退出时还没有下载完，请重试'],
    ['write download file: write /d/x.mp4.part: no space left on device', '下载失败：磁盘已满，请清理磁盘空间后重试'],
    ['create download file: open /d/x.part: permission denied', '下载失败：没有权限写入下载文件夹'],
    ['download video: Get "http://127.0.0.1:9/v.mp4": Failed to connect to 127.0.0.1 port 9', '下载失败：连不上下载地址，请检查网络后重试'],
    ['video_info missing playUrl', '下载失败：作品信息里没有可下载的地址'],
    ['something odd happened', '下载失败'],
  ])('names why a download failed: %s', (text, title) => {
    expect(describeDownloadError(text)).toEqual({ title, detail: '', raw: text })
  })

  it('keeps a download failure already in Chinese as its reason', () => {
    expect(describeDownloadError('抖音接口繁忙')).toEqual({ title: '下载失败', detail: '抖音接口繁忙', raw: '' })
  })
})

import { describe, expect, it } from 'vitest'
import { pageMarker } from './page'
import { onceAtText, scheduleText, zoneTime } from '@/views/capabilities/schedule'
import { mcpDocument, type MCPServer } from '@/api/capabilities'

describe('pageMarker', () => {
  it.each([
    ['/', 'page-chat'],
    ['/chat/abc', 'page-chat'],
    ['/skills', 'page-skills'],
    ['/settings/skills', 'page-skills'],
    ['/notebook/1/pages/2', 'page-notebook'],
    ['/settings', 'page-settings'],
    ['/discover/hot', 'page-discover'],
  ])('%s gives %s', (path, marker) => expect(pageMarker(path)).toBe(marker))
})

describe('schedules', () => {
  it('writes a one-off instant in the task zone', () => {
    expect(onceAtText(Date.parse('2026-12-16T01:30:45.678Z'))).toBe('2026-12-16T09:30:45+08:00')
    expect(zoneTime('2026-12-16T16:05:00Z')).toBe('2026-12-17 00:05')
  })
  it.each([
    ['cron', '0 9 * * *', '每天 9:00'],
    ['cron', '30 8 * * 1-5', '工作日 8:30'],
    ['cron', '0 9 * * 1', '每周一 9:00'],
    ['cron', '15 * * * *', '每小时第 15 分'],
    ['cron', '0 9 1 * *', '每月 1 日 9:00'],
    ['cron', '*/5 9-17 * * *', '*/5 9-17 * * *'],
    ['once_at', '2026-12-16T09:30:00+08:00', '一次：2026-12-16 09:30'],
    ['once_at', 'soon', 'soon'],
  ])('%s %s reads %s', (kind, expr, text) => expect(scheduleText(kind, expr)).toBe(text))
})

describe('mcpDocument', () => {
  const base: MCPServer = { id: '1', name: 'x', command: '', args: null, env: null, url: '', headers: null, transport: 'stdio', scope: 'global', source: 'app', connected: false, tools: null, created_at: '', updated_at: '' }
  it('gives a command server back with its masked environment', () => {
    const doc = JSON.parse(mcpDocument({ ...base, command: 'node', args: ['a.js'], env: ['TOKEN=********abcd', 'PLAIN'] }))
    expect(doc).toEqual({ mcpServers: { x: { command: 'node', args: ['a.js'], env: { TOKEN: '********abcd' } } } })
  })
  it('gives a URL server back with its transport and masked headers', () => {
    const doc = JSON.parse(mcpDocument({ ...base, url: 'http://127.0.0.1:1/mcp', transport: 'sse', headers: { Authorization: '********wxyz' } }))
    expect(doc).toEqual({ mcpServers: { x: { url: 'http://127.0.0.1:1/mcp', type: 'sse', headers: { Authorization: '********wxyz' } } } })
  })
})

// The attachment block at the end of a user message: the text, an empty
// line, "<<<agent-files", one compact JSON line naming the uploaded files,
// and ">>>". The server and the model read the same block.
import type { FileInfo } from '@/api/types'

export const kEnvelopeOpen = '<<<agent-files\n'
export const kEnvelopeClose = '\n>>>'
export const kEnvelopeInfo = '仅元数据：名称、类型、大小、路径；不含文件正文。需要内容时请按路径用工具读取。'

export function formatMessage(text: string, files: FileInfo[]): string {
  const body = text.replace(/[\r\n]+$/, '')
  if (files.length === 0) return body
  const json = JSON.stringify({
    info: kEnvelopeInfo,
    files: files.map((f) => ({ id: f.id, name: f.name, path: f.path, rel: f.rel, size: f.size, mime: f.mime, kind: f.kind })),
  })
  return (body ? body + '\n\n' : '') + kEnvelopeOpen + json + kEnvelopeClose
}

export function parseMessage(message: string): { text: string; files: FileInfo[] } {
  const start = message.lastIndexOf(kEnvelopeOpen)
  if (start < 0) return { text: message, files: [] }
  const jsonStart = start + kEnvelopeOpen.length
  const end = message.indexOf(kEnvelopeClose, jsonStart)
  if (end < 0) return { text: message, files: [] }
  let files: FileInfo[] = []
  try {
    const env = JSON.parse(message.slice(jsonStart, end))
    if (!env || typeof env !== 'object' || Array.isArray(env)) return { text: message, files: [] }
    files = Array.isArray(env.files) ? env.files.filter((f: unknown) => f && typeof f === 'object') : []
  } catch {
    return { text: message, files: [] }
  }
  const before = message.slice(0, start).trim()
  const after = message.slice(end + kEnvelopeClose.length).trim()
  const text = before && after ? before + '\n\n' + after : before || after
  return { text, files }
}

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return ''
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`
}

// Export of a preview page as PNG or PDF. The page runs the capture script
// that the server adds to it; the result is copied into a blob of our own
// with a fixed type, so nothing the page returns is used as it is.
export type CaptureKind = 'png' | 'pdf'

const kMaxBytes = 256 * 1024 * 1024
const kTypes: Record<CaptureKind, string> = { png: 'image/png', pdf: 'application/pdf' }

interface BlobLike {
  size: number
  arrayBuffer(): Promise<ArrayBuffer>
}

function isBlobLike(v: unknown): v is BlobLike {
  return !!v && typeof v === 'object' && typeof (v as BlobLike).size === 'number' && typeof (v as BlobLike).arrayBuffer === 'function'
}

export async function capturePreview(win: Window | null | undefined, kind: CaptureKind): Promise<Blob> {
  let api: unknown
  try {
    api = (win as unknown as { __previewCapture?: unknown } | null)?.__previewCapture
  } catch {
    api = undefined
  }
  const fn = api && typeof api === 'object' ? (api as Record<string, unknown>)[kind] : undefined
  if (typeof fn !== 'function') throw new Error('预览页面尚未准备好导出')
  const out: unknown = await (fn as () => Promise<unknown>).call(api)
  if (!isBlobLike(out) || out.size <= 0 || out.size > kMaxBytes) throw new Error('导出结果无效')
  const bytes = await out.arrayBuffer()
  if (!(bytes instanceof ArrayBuffer) && Object.prototype.toString.call(bytes) !== '[object ArrayBuffer]') throw new Error('导出结果无效')
  return new Blob([bytes], { type: kTypes[kind] })
}

// The file name for an export: the page's name without its extension.
export function exportName(path: string, kind: CaptureKind): string {
  const base = (path.split('/').pop() || 'preview').replace(/\.[^.]*$/, '') || 'preview'
  return `${base.replace(/[\\/:*?"<>|]/g, '_')}.${kind}`
}

export function download(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10000)
}

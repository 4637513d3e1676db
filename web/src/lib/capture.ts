// Export of a preview page as PNG or PDF. The page runs on the preview
// origin with the capture script that the server adds to it; the panel
// asks it by message and takes back only bytes of a checked shape, from
// that window and origin, which become a blob of our own with a fixed
// type. Nothing else the page posts is used.
export type CaptureKind = 'png' | 'pdf'

const kMaxBytes = 256 * 1024 * 1024
const kMaxErrorText = 200
const kTypes: Record<CaptureKind, string> = { png: 'image/png', pdf: 'application/pdf' }

export const kCaptureRequest = 'halvora.preview.capture'
export const kCaptureResult = 'halvora.preview.captured'
export const kCaptureReady = 'halvora.preview.ready'
// A long page on a busy machine takes a while; a page that never answers
// does not hold the button for ever.
export const kCaptureTimeoutMs = 120_000

// True when the event is the page in win saying its capture script runs.
export function isCaptureReady(ev: MessageEvent, win: Window | null | undefined): boolean {
  const d = ev.data as { type?: unknown } | null
  return !!win && ev.source === win && !!d && typeof d === 'object' && d.type === kCaptureReady
}

function newID(): string {
  const b = new Uint8Array(12)
  crypto.getRandomValues(b)
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
}

function isArrayBuffer(v: unknown): v is ArrayBuffer {
  return v instanceof ArrayBuffer || Object.prototype.toString.call(v) === '[object ArrayBuffer]'
}

// origin: the page's origin, which asks and answers go to and come from.
export function capturePreview(win: Window | null | undefined, kind: CaptureKind, origin: string, timeoutMs = kCaptureTimeoutMs): Promise<Blob> {
  if (!win || !origin) return Promise.reject(new Error('预览页面尚未准备好导出'))
  const id = newID()
  return new Promise<Blob>((resolve, reject) => {
    const done = (fn: () => void) => {
      window.removeEventListener('message', onMessage)
      clearTimeout(timer)
      fn()
    }
    const onMessage = (ev: MessageEvent) => {
      if (ev.source !== win || ev.origin !== origin) return
      const d = ev.data as Record<string, unknown> | null
      if (!d || typeof d !== 'object' || d.type !== kCaptureResult || d.id !== id) return
      if (d.ok === true) {
        const bytes = d.bytes
        if (!isArrayBuffer(bytes) || bytes.byteLength <= 0 || bytes.byteLength > kMaxBytes) {
          done(() => reject(new Error('导出结果无效')))
          return
        }
        done(() => resolve(new Blob([bytes], { type: kTypes[kind] })))
        return
      }
      const why = typeof d.error === 'string' && d.error ? d.error.slice(0, kMaxErrorText) : '导出结果无效'
      done(() => reject(new Error(why)))
    }
    const timer = setTimeout(() => done(() => reject(new Error('预览页面没有回应'))), timeoutMs)
    window.addEventListener('message', onMessage)
    try {
      win.postMessage({ type: kCaptureRequest, id, kind }, origin)
    } catch {
      done(() => reject(new Error('预览页面尚未准备好导出')))
    }
  })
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

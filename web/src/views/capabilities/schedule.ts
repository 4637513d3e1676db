// Schedules of the scheduled tasks as the page shows and writes them. The
// server reads every schedule in one zone.
export const kTaskTimeZone = 'Asia/Shanghai'
const kZoneOffsetMs = 8 * 3600_000

export const kCronPresets = [
  { label: '每天 9:00', value: '0 9 * * *' },
  { label: '工作日 9:00', value: '0 9 * * 1-5' },
  { label: '每周一 9:00', value: '0 9 * * 1' },
  { label: '每小时整点', value: '0 * * * *' },
  { label: '每月 1 日 9:00', value: '0 9 1 * *' },
]

// An instant as RFC 3339 in the task zone, e.g. 2026-12-16T09:30:00+08:00.
export function onceAtText(ms: number): string {
  const d = new Date(Math.floor(ms / 1000) * 1000 + kZoneOffsetMs)
  return d.toISOString().slice(0, 19) + '+08:00'
}

export function parseOnceAt(expr: string): number | null {
  const t = Date.parse(expr)
  return Number.isNaN(t) ? null : t
}

// A stored instant as the wall time of the task zone.
export function zoneTime(iso: string): string {
  const t = Date.parse(iso)
  if (Number.isNaN(t)) return ''
  const z = new Date(t + kZoneOffsetMs).toISOString()
  return `${z.slice(0, 10)} ${z.slice(11, 16)}`
}

const kWeekdays = ['日', '一', '二', '三', '四', '五', '六', '日']

// A short reading of a schedule; expressions it does not know stay as they
// are.
export function scheduleText(kind: string, expr: string): string {
  if (kind === 'once_at') {
    const t = parseOnceAt(expr)
    if (t === null) return expr
    return `一次：${zoneTime(expr)}`
  }
  const f = expr.trim().split(/\s+/)
  if (f.length !== 5) return expr
  const [min, hour, dom, mon, dow] = f
  const num = (s: string) => /^\d+$/.test(s)
  if (!num(min)) return expr
  const hm = num(hour) ? `${hour}:${min.padStart(2, '0')}` : ''
  if (hour === '*' && dom === '*' && mon === '*' && dow === '*') return `每小时第 ${min} 分`
  if (!hm || mon !== '*') return expr
  if (dom === '*' && dow === '*') return `每天 ${hm}`
  if (dom === '*' && dow === '1-5') return `工作日 ${hm}`
  if (dom === '*' && /^[0-7]$/.test(dow)) return `每周${kWeekdays[Number(dow)]} ${hm}`
  if (num(dom) && dow === '*') return `每月 ${dom} 日 ${hm}`
  return expr
}

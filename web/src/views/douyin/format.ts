// Number and time texts of the Douyin pages.
export function count(n: number | undefined): string {
  const v = Number(n ?? 0)
  if (Math.abs(v) >= 1e8) return `${(v / 1e8).toFixed(1)}亿`
  if (Math.abs(v) >= 1e4) return `${(v / 1e4).toFixed(1)}万`
  return String(Math.round(v * 100) / 100)
}

export function change(v: number | undefined): string {
  const n = Number(v ?? 0)
  const pct = Math.abs(n) <= 1.5 && n !== 0 ? n * 100 : n
  return `${pct > 0 ? '+' : ''}${pct.toFixed(1)}%`
}

export function unixTime(sec: number | undefined): string {
  if (!sec) return ''
  const d = new Date(sec * 1000)
  const p = (x: number) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

export function bytes(n: number): string {
  if (n >= 1 << 30) return `${(n / (1 << 30)).toFixed(2)} GB`
  if (n >= 1 << 20) return `${(n / (1 << 20)).toFixed(1)} MB`
  if (n >= 1024) return `${(n / 1024).toFixed(0)} KB`
  return `${n} B`
}

// Days of the month and week views of the plan calendar, in local time.
export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate())
}

// A chosen day as the day routes take it: YYYY-MM-DD in local time, ''
// for none (the latest).
export function dayParam(ms: number | null): string {
  if (!ms) return ''
  const d = new Date(ms)
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

export function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n)
}

// Weeks start on Monday.
export function startOfWeek(d: Date): Date {
  const day = (d.getDay() + 6) % 7
  return addDays(startOfDay(d), -day)
}

// The six weeks that show a month.
export function monthDays(anchor: Date): Date[] {
  const first = new Date(anchor.getFullYear(), anchor.getMonth(), 1)
  const start = startOfWeek(first)
  return Array.from({ length: 42 }, (_, i) => addDays(start, i))
}

export function weekDays(anchor: Date): Date[] {
  const start = startOfWeek(anchor)
  return Array.from({ length: 7 }, (_, i) => addDays(start, i))
}

export function dayKey(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

// The days an item covers, from its start to its end (or its start only).
export function itemDays(startISO: string, endISO: string): string[] {
  const s = new Date(startISO)
  if (Number.isNaN(s.getTime())) return []
  let e = endISO ? new Date(endISO) : s
  if (Number.isNaN(e.getTime()) || e < s) e = s
  const out: string[] = []
  for (let d = startOfDay(s); d <= e && out.length < 62; d = addDays(d, 1)) out.push(dayKey(d))
  // An end exactly at midnight does not reach into that day.
  if (out.length > 1 && e.getHours() === 0 && e.getMinutes() === 0 && endISO) out.pop()
  return out
}

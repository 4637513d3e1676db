// The cover of a briefing: one of our four pictures, chosen by the day so
// that one day always shows the same.
export const kCovers = ['/briefing/cover-city.svg', '/briefing/cover-orbit.svg', '/briefing/cover-paper.svg', '/briefing/cover-wafer.svg']

export function coverFor(day: string): string {
  let h = 0
  for (const c of day) h = (h * 31 + c.charCodeAt(0)) >>> 0
  return kCovers[h % kCovers.length]
}

// The options of the Douyin pages' charts and their colour theme. ECharts
// itself (charts.ts) is loaded only when a chart comes near the screen, so
// that a page asks for its data without waiting for it.
import { computed } from 'vue'
import { useThemeStore } from '@/stores/theme'
import type { NamedShare, NamedTrend } from '@/api/douyin'

// The charts follow the app's colour theme, drawn over the page's own
// background.
export function useChartTheme() {
  const theme = useThemeStore()
  return computed(() => (theme.theme === 'dark' ? 'dark' : undefined))
}

export function pieOption(items: NamedShare[]) {
  return {
    backgroundColor: 'transparent',
    tooltip: { trigger: 'item' },
    series: [{ type: 'pie', radius: ['40%', '70%'], data: items.map((i) => ({ name: i.name, value: i.value })), label: { fontSize: 11 } }],
  }
}

export function barOption(items: NamedShare[], horizontal = true) {
  const top = items.slice(0, 12)
  const names = top.map((i) => i.name)
  const values = top.map((i) => i.value)
  return {
    backgroundColor: 'transparent',
    tooltip: { trigger: 'axis' },
    grid: { left: horizontal ? 80 : 30, right: 16, top: 10, bottom: 24 },
    xAxis: horizontal ? { type: 'value' } : { type: 'category', data: names },
    yAxis: horizontal ? { type: 'category', data: names, inverse: true } : { type: 'value' },
    series: [{ type: 'bar', data: values, itemStyle: { color: '#2f7de1' } }],
  }
}

// Named series over categories along the x axis, with their legend.
function seriesOption(categories: string[], series: Record<string, unknown>[]) {
  return {
    backgroundColor: 'transparent',
    tooltip: { trigger: 'axis' },
    legend: { top: 0 },
    grid: { left: 50, right: 16, top: 30, bottom: 30 },
    xAxis: { type: 'category', data: categories },
    yAxis: { type: 'value' },
    series,
  }
}

export function groupedBarOption(names: string[], series: { name: string; values: number[] }[]) {
  return seriesOption(names, series.map((s) => ({ type: 'bar', name: s.name, data: s.values })))
}

export function lineOption(trends: NamedTrend[]) {
  const x = trends[0]?.items.map((i) => i.name) ?? []
  return seriesOption(x, trends.map((t) => ({ type: 'line', name: t.name, smooth: true, showSymbol: false, data: t.items.map((i) => i.value) })))
}

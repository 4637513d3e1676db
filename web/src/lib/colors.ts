// The mark colours that instances and categories may carry, with the
// swatch shown for each.
export const kMarkColors: { value: string; label: string; swatch: string }[] = [
  { value: 'white', label: '白', swatch: '#f5f5f5' },
  { value: 'yellow', label: '黄', swatch: '#f7d774' },
  { value: 'peach', label: '桃', swatch: '#f6b89c' },
  { value: 'mint', label: '薄荷', swatch: '#9fdcc4' },
  { value: 'sky', label: '天蓝', swatch: '#9ccbf0' },
  { value: 'lavender', label: '薰衣草', swatch: '#c3b3ea' },
  { value: 'rose', label: '玫瑰', swatch: '#f2a7bd' },
  { value: 'cream', label: '奶油', swatch: '#f3e6c4' },
  { value: 'fog', label: '雾', swatch: '#c9d1d9' },
  { value: 'lemon', label: '柠檬', swatch: '#f0ea7a' },
  { value: 'red', label: '红', swatch: '#e5484d' },
  { value: 'orange', label: '橙', swatch: '#f08c2e' },
  { value: 'green', label: '绿', swatch: '#30a46c' },
  { value: 'blue', label: '蓝', swatch: '#3e8ed0' },
  { value: 'purple', label: '紫', swatch: '#8e4ec6' },
  { value: 'gray', label: '灰', swatch: '#8b8d98' },
]

export function swatch(color: string): string {
  return kMarkColors.find((c) => c.value === color)?.swatch ?? 'transparent'
}

import { describe, expect, it, vi } from 'vitest'
import { appFault, breaksDrawing, onAppError } from './fault'
import { keyColumn, kKeyWidth, tableWidth } from './table'

describe('failures to draw', () => {
  it('tells drawing failures from the others in both kinds of build', () => {
    expect(breaksDrawing('render function')).toBe(true)
    expect(breaksDrawing('setup function')).toBe(true)
    expect(breaksDrawing('component update')).toBe(true)
    expect(breaksDrawing('https://vuejs.org/error-reference/#runtime-1')).toBe(true)
    expect(breaksDrawing('https://vuejs.org/error-reference/#runtime-0')).toBe(true)
    expect(breaksDrawing('native event handler')).toBe(false)
    expect(breaksDrawing('https://vuejs.org/error-reference/#runtime-5')).toBe(false)
    expect(breaksDrawing('https://vuejs.org/error-reference/#runtime-10')).toBe(false)
  })

  it('shows a failure to draw in the banner and only logs the others', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    appFault.text = ''
    onAppError(new Error('a handler failed'), 'native event handler')
    expect(appFault.text).toBe('')
    onAppError(new TypeError('x is undefined'), 'render function')
    expect(appFault.text).toBe('x is undefined')
    expect(log).toHaveBeenCalledTimes(2)
    log.mockRestore()
    appFault.text = ''
  })
})

describe('table widths', () => {
  it('keeps a key column on one line at a readable width', () => {
    const c = keyColumn<{ name: string }>({ key: 'name', title: '名称' }) as { minWidth?: number; ellipsis?: unknown }
    expect(c.minWidth).toBe(kKeyWidth)
    expect(c.ellipsis).toBeTruthy()
  })

  it('scrolls sideways below the widths the columns need', () => {
    const columns = [{ type: 'selection' as const }, keyColumn<{ name: string }>({ key: 'name', title: '名称' }), { key: 'size', title: '大小', width: 90 }, { key: 'note', title: '备注' }]
    expect(tableWidth(columns)).toBe(48 + kKeyWidth + 90 + 120)
  })
})

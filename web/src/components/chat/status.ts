// Names and colours of instance states and tool states.
export function statusLabel(s: string): string {
  switch (s) {
    case 'created':
      return '新建'
    case 'running':
      return '运行中'
    case 'waiting_approval':
      return '等待处理'
    case 'completed':
      return '已完成'
    case 'failed':
      return '失败'
    case 'cancelled':
      return '已取消'
    default:
      return s
  }
}

export function statusType(s: string): 'default' | 'info' | 'success' | 'warning' | 'error' {
  switch (s) {
    case 'running':
      return 'info'
    case 'waiting_approval':
      return 'warning'
    case 'completed':
      return 'success'
    case 'failed':
      return 'error'
    default:
      return 'default'
  }
}

export function toolStateLabel(s: string, pause = ''): string {
  switch (s) {
    case 'running':
      return '运行中'
    case 'waiting':
      if (pause === 'question') return '等待回答'
      if (pause === 'confirm') return '等待确认'
      return '等待批准'
    case 'done':
      return '完成'
    case 'error':
      return '出错'
    default:
      return s
  }
}

export function toolStateType(s: string): 'default' | 'info' | 'success' | 'warning' | 'error' {
  switch (s) {
    case 'running':
      return 'info'
    case 'waiting':
      return 'warning'
    case 'done':
      return 'success'
    case 'error':
      return 'error'
    default:
      return 'default'
  }
}

// How a finished call ended when it did not run: the user said no, skipped
// it, the tool's permission forbids it, or the run stopped first. null
// when it ran (its own error is then an error).
export function notRun(output: string): { label: string; type: 'warning' | 'default' } | null {
  const o = output.trim()
  if (o === 'user rejected this tool call') return { label: '已拒绝', type: 'warning' }
  if (o === 'user skipped this tool call') return { label: '已跳过', type: 'default' }
  if (o === '已取消') return { label: '已取消', type: 'default' }
  if (/^tool .+ is denied by policy$/.test(o)) return { label: '已禁止', type: 'warning' }
  return null
}

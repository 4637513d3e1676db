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

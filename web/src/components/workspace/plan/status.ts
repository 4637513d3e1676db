// The states of a plan item, with the text and tag colour of each.
export const kPlanStatus: Record<string, [string, 'default' | 'info' | 'success' | 'warning']> = {
  open: ['待办', 'default'],
  doing: ['进行中', 'info'],
  done: ['已完成', 'success'],
  cancelled: ['已取消', 'warning'],
}

export const kPlanStatusOptions = Object.entries(kPlanStatus).map(([value, [label]]) => ({ label, value }))

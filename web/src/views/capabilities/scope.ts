// The two scopes of skills and MCP servers.
export const kScopeOptions = [
  { label: '全局（主智能体）', value: 'global' },
  { label: '仅子智能体', value: 'subagent' },
]

export function scopeLabel(scope: string): string {
  return scope === 'subagent' ? '仅子智能体' : '全局'
}

export interface TextRecord {
  id: string
  title: string
  content: string
  enabled: boolean
  updated_at: string
}

export interface TextRecordBody {
  title: string
  content: string
  enabled: boolean
}

import { experiences, rules, type Rule } from '@/api/capabilities'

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

// A page of text records: its words and the routes behind it.
export interface TextRecordPage {
  title: string
  noun: string
  titleLabel: string
  testId: string
  intro: string
  load: () => Promise<TextRecord[]>
  create: (b: TextRecordBody) => Promise<TextRecord>
  // version: the record's updated_at as it was read, where the record
  // keeps versions; stored: a refused save's record as this page shows it.
  update: (id: string, b: TextRecordBody, version?: string) => Promise<TextRecord>
  stored?: (raw: unknown) => TextRecord
  remove: (id: string) => Promise<unknown>
}

export const kExperiencePage: TextRecordPage = {
  title: '经验',
  noun: '经验',
  titleLabel: '标题',
  testId: 'experience',
  intro: '经验是从过去的工作中总结的做法，启用的经验会写进智能体的系统提示。',
  load: async () => (await experiences.list()) ?? [],
  create: experiences.create,
  update: experiences.update,
  remove: experiences.remove,
}

// A rule keeps its title as its name.
const ruleView = (r: Rule): TextRecord => ({ id: r.id, title: r.name, content: r.content, enabled: r.enabled, updated_at: r.updated_at })
const ruleBody = (b: TextRecordBody) => ({ name: b.title, content: b.content, enabled: b.enabled })

export const kRulePage: TextRecordPage = {
  title: '规则',
  noun: '规则',
  titleLabel: '名称',
  testId: 'rule',
  intro: '规则是智能体始终要遵守的约定，启用的规则会写进系统提示。',
  load: async () => ((await rules.list()) ?? []).map(ruleView),
  create: async (b) => ruleView(await rules.create(ruleBody(b))),
  update: async (id, b, version) => ruleView(await rules.update(id, { ...ruleBody(b), version })),
  stored: (raw) => ruleView(raw as Rule),
  remove: rules.remove,
}

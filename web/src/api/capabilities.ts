// Typed calls of the capability routes: skills, experiences, rules, agent
// profiles, scheduled tasks and MCP servers.
import { api, requestText, upload } from './http'

const enc = encodeURIComponent

export type Scope = 'global' | 'subagent'

export interface Skill {
  id: string
  name: string
  description: string
  content: string
  path: string
  scope: Scope | string
  source: string
  enabled: boolean
  files: string[] | null
  created_at: string
  updated_at: string
}

export interface SkillBody {
  name: string
  description: string
  content: string
  scope: string
  enabled: boolean
  // On update, the skill's updated_at as it was read.
  version?: string
}

export interface Experience {
  id: string
  title: string
  content: string
  enabled: boolean
  created_at: string
  updated_at: string
}

export interface Rule {
  id: string
  name: string
  content: string
  enabled: boolean
  source: string
  created_at: string
  updated_at: string
}

export interface AgentProfile {
  id: string
  name: string
  description: string
  capabilities: string[] | null
  model_id: string
  system_prompt: string
  enabled: boolean
  source: string
  tool_names: string[] | null
  skill_ids: string[] | null
  mcp_ids: string[] | null
  created_at: string
  updated_at: string
}

export interface AgentProfileBody {
  name: string
  description: string
  capabilities: string[]
  model_id: string
  system_prompt: string
  enabled: boolean
  tool_names: string[]
  skill_ids: string[]
  mcp_ids: string[]
  // On update, the profile's updated_at as it was read.
  version?: string
}

export type ScheduleKind = 'cron' | 'once_at'

export interface ScheduledTask {
  id: string
  title: string
  goal: string
  enabled: boolean
  schedule_kind: ScheduleKind | string
  schedule_expr: string
  workspace: string
  last_run_at: string | null
  last_status: string
  last_error: string
  last_instance_id: string
  next_run_at: string | null
  created_at: string
  updated_at: string
}

export interface ScheduledTaskBody {
  title: string
  goal: string
  enabled: boolean
  schedule_kind: string
  schedule_expr: string
  workspace: string
}

export interface MCPTool {
  name: string
  description: string
  enabled: boolean
}

export interface MCPServer {
  id: string
  name: string
  command: string
  args: string[] | null
  env: string[] | null
  url: string
  headers: Record<string, string> | null
  transport: string
  scope: Scope | string
  source: string
  connected: boolean
  tools: MCPTool[] | null
  created_at: string
  updated_at: string
}

export const skills = {
  list: () => api.get<Skill[]>('/skills'),
  create: (body: SkillBody) => api.post<Skill>('/skills', body),
  update: (id: string, body: SkillBody) => api.put<Skill>(`/skills/${enc(id)}`, body),
  remove: (id: string) => api.del<{ ok: boolean }>(`/skills/${enc(id)}`),
  // A new skill from a zip package, or the package of an existing one
  // replaced when id is given.
  importZip: (file: File, scope: string, enabled: boolean, id = '') => {
    const form = new FormData()
    form.append('file', file, file.name)
    form.append('scope', scope)
    form.append('enabled', enabled ? 'true' : 'false')
    return upload<Skill>(id ? `/skills/${enc(id)}/import` : '/skills/import', form)
  },
}

export const experiences = {
  list: () => api.get<Experience[]>('/experiences'),
  create: (body: { title: string; content: string; enabled: boolean }) => api.post<Experience>('/experiences', body),
  update: (id: string, body: { title: string; content: string; enabled: boolean }) =>
    api.put<Experience>(`/experiences/${enc(id)}`, body),
  remove: (id: string) => api.del<{ ok: boolean }>(`/experiences/${enc(id)}`),
}

export const rules = {
  list: () => api.get<Rule[]>('/rules'),
  create: (body: { name: string; content: string; enabled: boolean }) => api.post<Rule>('/rules', body),
  update: (id: string, body: { name: string; content: string; enabled: boolean; version?: string }) => api.put<Rule>(`/rules/${enc(id)}`, body),
  remove: (id: string) => api.del<{ ok: boolean }>(`/rules/${enc(id)}`),
}

export const agentProfiles = {
  list: () => api.get<AgentProfile[]>('/agent-profiles'),
  get: (id: string) => api.get<AgentProfile>(`/agent-profiles/${enc(id)}`),
  create: (body: AgentProfileBody) => api.post<AgentProfile>('/agent-profiles', body),
  update: (id: string, body: AgentProfileBody) => api.put<AgentProfile>(`/agent-profiles/${enc(id)}`, body),
  remove: (id: string) => api.del<{ ok: boolean }>(`/agent-profiles/${enc(id)}`),
  setTools: (id: string, names: string[]) => api.put<AgentProfile>(`/agent-profiles/${enc(id)}/tools`, { names }),
  setSkills: (id: string, ids: string[]) => api.put<AgentProfile>(`/agent-profiles/${enc(id)}/skills`, { ids }),
  setMCP: (id: string, ids: string[]) => api.put<AgentProfile>(`/agent-profiles/${enc(id)}/mcp`, { ids }),
}

export const scheduledTasks = {
  list: () => api.get<ScheduledTask[]>('/scheduled-tasks'),
  create: (body: ScheduledTaskBody) => api.post<ScheduledTask>('/scheduled-tasks', body),
  update: (id: string, body: ScheduledTaskBody) => api.put<ScheduledTask>(`/scheduled-tasks/${enc(id)}`, body),
  remove: (id: string) => api.del<{ ok: boolean }>(`/scheduled-tasks/${enc(id)}`),
}


export const mcp = {
  list: () => api.get<MCPServer[]>('/mcp'),
  importJSON: (text: string, scope: string) =>
    requestText<{ items: MCPServer[] }>('POST', `/mcp?scope=${enc(scope)}`, text),
  update: (id: string, text: string) => requestText<MCPServer>('PUT', `/mcp/${enc(id)}`, text),
  setScope: (id: string, scope: string) => api.put<MCPServer>(`/mcp/${enc(id)}/scope`, { scope }),
  remove: (id: string) => api.del<{ ok: boolean }>(`/mcp/${enc(id)}`),
}

// The configuration document of one stored server, as the edit form shows
// it: secrets stay in their masked form, which the server keeps on save.
export function mcpDocument(s: MCPServer): string {
  const entry: Record<string, unknown> = {}
  if (s.command) {
    entry.command = s.command
    if (s.args?.length) entry.args = s.args
    if (s.env?.length) {
      const env: Record<string, string> = {}
      for (const e of s.env) {
        const i = e.indexOf('=')
        if (i > 0) env[e.slice(0, i)] = e.slice(i + 1)
      }
      entry.env = env
    }
  }
  if (s.url) {
    entry.url = s.url
    if (s.transport && s.transport !== 'stdio') entry.type = s.transport
    if (s.headers && Object.keys(s.headers).length) entry.headers = s.headers
  }
  return JSON.stringify({ mcpServers: { [s.name]: entry } }, null, 2)
}

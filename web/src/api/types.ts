// Records of the local agent API, as the server writes them. Lists that the
// server may write as null are typed so; readers normalise them.

export type Status = 'created' | 'running' | 'waiting_approval' | 'completed' | 'failed' | 'cancelled'

export interface ToolCall {
  id: string
  call_id: string
  name: string
  arguments: string
}

export interface FunctionOutput {
  call_id: string
  name: string
  output: string
  is_error?: boolean
}

export interface ImageInput {
  name?: string
  mime?: string
  url?: string
}

export interface Message {
  id: string
  role: 'user' | 'assistant' | 'tool'
  content: string
  reasoning_content?: string
  images?: ImageInput[]
  tool_call?: ToolCall
  tool_result?: FunctionOutput
  time: string
}

export interface Todo {
  id: string
  content: string
  status: string
}

export interface Question {
  id: string
  prompt: string
  options?: string[]
  allow_other: boolean
  multiple: boolean
}

export type PauseKind = 'approval' | 'question' | 'confirm' | 'step_limit'

export interface Pause {
  kind: PauseKind
  call_id: string
  name: string
  arguments: string
  questions?: Question[]
  title?: string
  message?: string
  grant?: number
}

export interface PreviewHint {
  path: string
  abs?: string
}

export interface Usage {
  input_tokens: number
  output_tokens: number
  total_tokens: number
  cached_tokens?: number
}

export interface SnapshotInstance {
  id: string
  status: Status
  workspace: string
  model_id: string
  model: string
  title: string
  role: string
  label?: string
  parent_id?: string
  progress?: string
  color: string
  category_id: string
  created_at: string
  updated_at: string
}

export interface Snapshot {
  instance: SnapshotInstance
  messages: Message[] | null
  todos: Todo[] | null
  pending: Pause[] | null
}

export type EventType =
  | 'instance.status'
  | 'instance.completed'
  | 'loop.prepare'
  | 'loop.step'
  | 'message'
  | 'message.delta'
  | 'thinking.delta'
  | 'thinking.done'
  | 'generating'
  | 'tool.pending'
  | 'tool.completed'
  | 'tool.approval_required'
  | 'todo.updated'
  | 'preview.open'
  | 'preview.update'
  | 'error'

export interface AgentEvent {
  type: EventType | string
  instance_id: string
  time: string
  status?: Status
  text?: string
  message?: Message
  tool_call?: ToolCall
  tool_result?: FunctionOutput
  pause?: Pause
  todos?: Todo[]
  error?: string
  step?: number
  usage?: Usage
  model?: string
  duration_ms?: number
  stop_reason?: string
  is_error?: boolean
  preview?: PreviewHint
}

export interface FileInfo {
  id: string
  name: string
  path: string
  rel: string
  size: number
  mime: string
  kind: string
}

export interface SessionCategory {
  id: string
  parent_id: string
  title: string
  color: string
  created_at: string
  updated_at: string
}

export interface HistorySession {
  instance_id: string
  parent_id: string
  title: string
  status: string
  model_id: string
  model: string
  workspace: string
  depth: number
  role: string
  label: string
  message_count: number
  tool_count: number
  step_count: number
  tool_names: string[]
  snippet: string
  category_id: string
  created_at: string
  updated_at: string
}

export interface HistoryPage {
  items: HistorySession[]
  total: number
  page: number
  page_size: number
}

export interface TokenTotals {
  total_input_tokens: number
  total_output_tokens: number
  total_cached_tokens: number
  total_tokens: number
  today_input_tokens: number
  today_output_tokens: number
  today_cached_tokens: number
  today_tokens: number
}

export interface TokenUsage extends TokenTotals {
  models: (TokenTotals & { model: string })[]
}

export interface InstanceUsage {
  input_tokens: number
  output_tokens: number
  cached_tokens: number
  total_tokens: number
  last_step: number
  last_input_tokens: number
}

export interface ModelView {
  id: string
  name: string
  openai_api_key: string
  openai_model: string
  openai_base_url: string
  chat_mode: string
  system_prompt: string
  extra_body: Record<string, unknown>
  max_steps: number
  context_window: number
  created_at: string
  updated_at: string
}

export interface ModelBody {
  name: string
  openai_api_key: string
  openai_model: string
  openai_base_url: string
  chat_mode: string
  extra_body: unknown
  max_steps: number
  context_window: number
  // On update, the model's updated_at as it was read.
  version?: string
}

export interface SettingsView {
  configured: boolean
  default_model_id: string
  // Set while a hosted default cannot be looked up: the account service's error.
  default_model_error?: string
  models: ModelView[]
  preset_usages: { id: string; max_steps: number }[]
  updated_at?: string
}

export interface GeneralSettings {
  experience_enabled: boolean
  experience_read_limit: number
  agent_open_enabled: boolean
  subagent_max_count: number
}

export type Permission = 'auto' | 'confirm' | 'deny'

export interface ToolView {
  name: string
  description: string
  permission: Permission
  default_permission: Permission
  enabled: boolean
  source: string
  group: string
  type: string
  parameters: Record<string, unknown> | null
}

export interface PreviewItem {
  id: string
  instance_id: string
  path: string
  title: string
  created_at: string
  updated_at: string
}

export interface EnvironmentSnapshot {
  app: { name: string; version: string; version_code: number; compiler?: string; [k: string]: unknown }
  runtime: Record<string, unknown>
  config: Record<string, unknown>
  workspace: Record<string, unknown>
}

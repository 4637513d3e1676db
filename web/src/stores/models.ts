// Custom models, the default model and the step limits of preset models,
// and the hosted models of the account catalogue with their names.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { account, type CatalogModel, type ModelCatalog } from '@/api/account'
import { settings as settingsApi } from '@/api/endpoints'
import { ApiError } from '@/api/http'
import type { ModelBody, ModelView, SettingsView } from '@/api/types'
import { tracked } from './read'

// A key as the server shows it: an empty key stays empty, a long one keeps
// its last four characters behind eight stars.
export function maskKey(key: string): string {
  if (!key) return ''
  return key.length > 8 ? '********' + key.slice(-4) : '********'
}

// The model id of a hosted model.
export const presetId = (m: CatalogModel) => 'preset:' + m.openai_model.trim()

export function emptyModelBody(): ModelBody {
  return {
    name: '',
    openai_api_key: '',
    openai_model: '',
    openai_base_url: '',
    chat_mode: 'completions',
    extra_body: {},
    max_steps: 40,
    context_window: 128000,
  }
}

export function bodyFromModel(m: ModelView): ModelBody {
  return {
    name: m.name,
    openai_api_key: m.openai_api_key,
    openai_model: m.openai_model,
    openai_base_url: m.openai_base_url,
    chat_mode: m.chat_mode,
    extra_body: m.extra_body ?? {},
    max_steps: m.max_steps,
    context_window: m.context_window,
  }
}

export const useModelsStore = defineStore('models', () => {
  const view = ref<SettingsView | null>(null)
  const error = ref('')
  const loading = ref(false)

  const models = computed(() => view.value?.models ?? [])
  const defaultId = computed(() => view.value?.default_model_id ?? '')
  const presets = computed(() => view.value?.preset_usages ?? [])
  // Why the default cannot answer now, while its catalogue is unreadable.
  const defaultError = computed(() => view.value?.default_model_error ?? '')

  // The account catalogue as last read; null before the first answer and
  // after a failed read.
  const catalog = ref<ModelCatalog | null>(null)
  // The hosted models a chat can run on now: logged in, with a chat mode.
  const hosted = computed(() => (catalog.value?.api_key ? catalog.value.models.filter((m) => m.chat_mode) : []).map((m) => ({ id: presetId(m), name: m.name })))

  // The names of hosted models as the catalogue last gave them, kept across
  // loads, so that a chat on one keeps its name while the account service
  // cannot be reached.
  const kNamesKey = 'agent-hosted-model-names'
  const knownNames = ref<Record<string, string>>(readNames())
  function readNames(): Record<string, string> {
    try {
      const v = JSON.parse(window.localStorage.getItem(kNamesKey) ?? '{}')
      return v && typeof v === 'object' ? v : {}
    } catch {
      return {}
    }
  }

  // Reads the catalogue again; a failure leaves it unknown and is thrown.
  async function loadCatalog() {
    try {
      catalog.value = await account.catalog()
    } catch (err) {
      catalog.value = null
      throw err
    }
    const names = { ...knownNames.value }
    for (const m of catalog.value?.models ?? []) names[presetId(m)] = m.name
    knownNames.value = names
    window.localStorage.setItem(kNamesKey, JSON.stringify(names))
  }

  // The name a person knows a model by: a custom model's or a hosted
  // model's name; a hosted model the catalogue does not list (or cannot be
  // read) by its model name.
  function nameOf(id: string): string {
    if (!id) return ''
    const custom = models.value.find((m) => m.id === id)
    if (custom) return custom.name
    const listed = catalog.value?.models.find((m) => presetId(m) === id)
    if (listed) return listed.name
    const known = knownNames.value[id]
    if (typeof known === 'string' && known) return known
    return id.startsWith('preset:') ? id.slice('preset:'.length) : id
  }

  function refresh() {
    return tracked(error, async () => {
      view.value = await settingsApi.get()
    }, loading)
  }

  // A failure after the model was stored (the server answers 500 when only
  // its follow-up step failed) must still list the new model, so the list
  // is read again then too.
  async function create(body: ModelBody) {
    let m: ModelView
    try {
      m = await settingsApi.createModel(body)
    } catch (err) {
      if (err instanceof ApiError && err.status >= 500) await refresh().catch(() => {})
      throw err
    }
    await refresh()
    return m
  }

  // The form shows the masked key; sending it back unchanged keeps the
  // stored key.
  async function update(id: string, body: ModelBody) {
    const m = await settingsApi.updateModel(id, body)
    await refresh()
    return m
  }

  async function remove(id: string) {
    await settingsApi.deleteModel(id)
    await refresh()
  }

  async function setDefault(id: string) {
    view.value = await settingsApi.save(id)
  }

  async function setPresetSteps(id: string, maxSteps: number) {
    await settingsApi.updateModel(id, { max_steps: maxSteps })
    await refresh()
  }

  return { view, error, loading, models, defaultId, presets, defaultError, catalog, hosted, loadCatalog, nameOf, refresh, create, update, remove, setDefault, setPresetSteps }
})

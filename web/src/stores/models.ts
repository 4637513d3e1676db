// Custom models, the default model and the step limits of preset models.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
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

  return { view, error, loading, models, defaultId, presets, refresh, create, update, remove, setDefault, setPresetSteps }
})

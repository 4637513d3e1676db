// The general settings group, always saved as a whole.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { general as generalApi } from '@/api/endpoints'
import type { GeneralSettings } from '@/api/types'
import { tracked } from './read'

export const kGeneralBounds = {
  experience_read_limit: { min: 1, max: 100 },
  subagent_max_count: { min: 1, max: 20 },
}

export const useGeneralStore = defineStore('general', () => {
  const value = ref<GeneralSettings | null>(null)
  const error = ref('')

  function refresh() {
    return tracked(error, async () => {
      value.value = await generalApi.get()
    })
  }

  async function save(next: GeneralSettings) {
    value.value = await generalApi.save({ ...next })
  }

  return { value, error, refresh, save }
})

// The general settings group, always saved as a whole.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { general as generalApi } from '@/api/endpoints'
import type { GeneralSettings } from '@/api/types'
import { saveVersioned, type Saved } from '@/lib/conflict'
import { tracked } from './read'

// The four settings alone, in their order.
function groupOf(g: GeneralSettings): GeneralSettings {
  return { experience_enabled: g.experience_enabled, experience_read_limit: g.experience_read_limit, agent_open_enabled: g.agent_open_enabled, subagent_max_count: g.subagent_max_count }
}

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

  // The group is its own version: a save names the group as it was read,
  // and one changed elsewhere meanwhile is merged field by field.
  async function save(next: GeneralSettings): Promise<Saved<GeneralSettings>> {
    const read = value.value ? groupOf(value.value) : undefined
    const done = await saveVersioned<GeneralSettings, GeneralSettings>({
      base: read ?? groupOf(next),
      mine: groupOf(next),
      version: read,
      save: (g, version) => generalApi.save({ ...g, version: version as GeneralSettings | undefined }),
      formOf: groupOf,
      versionOf: groupOf,
    })
    value.value = done.record
    return done
  }

  return { value, error, refresh, save }
})

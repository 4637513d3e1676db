// One saved analysis, read by id (or sec_uid) from the server.
import { ref, watch, type Ref } from 'vue'
import { douyin, type Analysis } from '@/api/douyin'
import { describeFailure, type Failure } from '@/api/errors'

export function useAnalysis(id: Ref<string>) {
  const analysis = ref<Analysis | null>(null)
  const error = ref<Failure | null>(null)
  const loading = ref(false)
  async function load() {
    loading.value = true
    try {
      analysis.value = await douyin.analysis(id.value)
      error.value = null
    } catch (err) {
      error.value = describeFailure(err)
    } finally {
      loading.value = false
    }
  }
  watch(id, load)
  return { analysis, error, loading, load }
}

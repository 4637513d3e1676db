// Runs a page's action and shows its failure in the server's words, or a
// short confirmation when it succeeds.
import { useMessage } from 'naive-ui'
import { errorText } from '@/api/http'

export function useAction() {
  const message = useMessage()
  async function run<T>(work: () => Promise<T>, done?: string): Promise<T | undefined> {
    try {
      const out = await work()
      if (done) message.success(done)
      return out
    } catch (err) {
      message.error(errorText(err))
      return undefined
    }
  }
  return { run, message }
}

// Runs a page's action and shows its failure (what failed, in the UI's
// words, with the server's text as its detail), or a short confirmation
// when it succeeds.
import { useNotify } from './notify'

export function useAction() {
  const message = useNotify()
  // failed, when given, says what failed ("无法保存模型"); otherwise the
  // failed request says it.
  async function run<T>(work: () => Promise<T>, done?: string, failed?: string): Promise<T | undefined> {
    try {
      const out = await work()
      if (done) message.success(done)
      return out
    } catch (err) {
      message.error(err, failed)
      return undefined
    }
  }
  return { run, message }
}

// Runs a page's action and shows its failure (what failed, in the UI's
// words, and why), or a short confirmation when it succeeds. `send` is the
// same for a button: once at a time per key, its `busyFor(key)` true while
// it waits for its answer.
import { useNotify } from './notify'
import { once } from './once'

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
  const send = once(
    (_key: string, work: () => Promise<unknown>, done?: string, failed?: string) => run(work, done, failed),
    (key) => key,
  )
  return { run, send, message }
}

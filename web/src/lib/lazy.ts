// The one loader of code fetched on demand: pages, dialogs, editors,
// charts and the renderer. A chunk that could not be fetched is never
// kept as failed: the next call fetches it again, and a part of a page
// that waits for it asks again once the server is back. The failure says
// in the user's words why the part could not open.
//
// Chromium forgets a module whose fetch failed, so a fresh `import()` of
// the same address fetches it again; a browser that keeps the failure in
// its module map gets the address once more with a query of its own,
// which makes it a module of its own.
import { defineComponent, h, onBeforeUnmount, shallowRef, watch, type Component, type WatchSource } from 'vue'
import { checkServer, onServerBack } from '@/api/reach'
import { useNotify } from '@/composables/notify'

export class LoadFailure extends Error {
  // The server did not answer: the code comes once it is back.
  readonly away: boolean
  constructor(away: boolean, cause: unknown) {
    super(away ? '无法连接到本地服务，服务恢复后会自动打开' : '程序文件没有加载成功，请刷新页面后再试')
    this.name = 'LoadFailure'
    this.away = away
    this.cause = cause
  }
}

// The address of the chunk a failed import names, where the browser says it.
function failedAddress(err: unknown): string {
  const m = /(?:https?:\/\/[^\s'"]+|\/assets\/[^\s'"]+)\.m?js\b/.exec(String((err as Error)?.message ?? err))
  return m ? m[0] : ''
}

let retryRound = 0

async function attempt<T>(load: () => Promise<T>): Promise<T> {
  let first: unknown
  try {
    return await load()
  } catch (err) {
    first = err
  }
  if (!(await checkServer())) throw new LoadFailure(true, first)
  // The server answers: a fresh import, then the address made new.
  try {
    return await load()
  } catch (err) {
    const url = failedAddress(err) || failedAddress(first)
    if (!url) throw new LoadFailure(!(await checkServer()), err)
    try {
      const sep = url.includes('?') ? '&' : '?'
      return (await import(/* @vite-ignore */ `${url}${sep}retry=${++retryRound}`)) as T
    } catch (again) {
      throw new LoadFailure(!(await checkServer()), again)
    }
  }
}

// A loader of one chunk: resolved, it answers at once; failed, the next call
// fetches again. Calls while one fetch is under way share it.
export function lazy<T>(load: () => Promise<T>): () => Promise<T> {
  let done: { value: T } | null = null
  let pending: Promise<T> | null = null
  return () => {
    if (done) return Promise.resolve(done.value)
    if (pending) return pending
    const p = attempt(load).then(
      (value) => {
        done = { value }
        pending = null
        return value
      },
      (err: unknown) => {
        pending = null
        throw err
      },
    )
    pending = p
    return p
  }
}

// Calls fn with the loader's result, again once the server is back when it
// was away; other failures go to failed. Gives a function that stops the
// wait.
export function loadWhenThere<T>(get: () => Promise<T>, done: (v: T) => void, failed: (err: unknown) => void = () => {}): () => void {
  let off: (() => void) | null = null
  let stopped = false
  const run = () => {
    get().then(
      (v) => !stopped && done(v),
      (err: unknown) => {
        if (stopped) return
        failed(err)
        if (err instanceof LoadFailure && err.away && !off) {
          off = onServerBack(() => {
            off?.()
            off = null
            if (!stopped) run()
          })
        }
      },
    )
  }
  run()
  return () => {
    stopped = true
    off?.()
    off = null
  }
}

type ComponentModule = Component | { default: Component }

function componentOf(m: ComponentModule): Component {
  return (m as { default?: Component }).default ?? (m as Component)
}

// A component whose code loads when it is first drawn. While it cannot, a
// toast says that what (a dialog, the editor) could not open and why, and
// it is drawn once the server is back. again, when given, is watched: each
// time it turns true while the code is still missing, the code is asked for
// again and a failure said again (a dialog opened a second time).
export function lazyComponent(load: () => Promise<ComponentModule>, what: string, again?: WatchSource<unknown>): Component {
  const get = lazy(load)
  let resolved: Component | null = null
  return defineComponent({
    name: 'LazyPart',
    inheritAttrs: false,
    setup(_props, { attrs, slots }) {
      const notify = useNotify()
      const comp = shallowRef<Component | null>(resolved)
      let stop = () => {}
      const start = () => {
        stop()
        stop = loadWhenThere(
          get,
          (m) => (comp.value = resolved = componentOf(m)),
          (err) => notify.error(err, `无法打开${what}`),
        )
      }
      if (!comp.value) start()
      if (again) watch(again, (v) => v && !comp.value && start())
      onBeforeUnmount(() => stop())
      return () => (comp.value ? h(comp.value, attrs, slots) : null)
    },
  })
}

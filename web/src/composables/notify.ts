// The toasts of every page. A failure shows what failed in the UI's words
// and why, with the server's own text behind 详情, and a toast that is
// still on screen is never shown a second time: a view that reads twice,
// or two views that fail on the same request, give one toast. While the
// page has no access token the notice at its top says why everything
// fails, and no toast repeats it.
import { h, type VNodeChild } from 'vue'
import { useMessage, type MessageApi, type MessageOptions, type MessageReactive } from '@/components/ui'
import { describeFailure, type Failure } from '@/api/errors'
import { ApiError, unauthorized } from '@/api/http'
import FailureNote from '@/components/FailureNote.vue'

type Kind = 'error' | 'success' | 'info' | 'warning'

// The toasts on screen, by kind and text. Module-wide: one message
// provider serves the whole application.
const onScreen = new Map<string, MessageReactive>()

export function failureContent(f: Failure): () => VNodeChild {
  return () =>
    h('div', { class: 'hv-toast', 'data-test': 'toast' }, [h(FailureNote, { failure: f })])
}

export interface Notify {
  // A failure: an error value (an API error or any other), or a text.
  // action, when given, says what failed ("无法保存模型"). Null when no
  // toast is shown.
  error(err: unknown, action?: string): MessageReactive | null
  success(text: string, opts?: MessageOptions): MessageReactive
  info(text: string, opts?: MessageOptions): MessageReactive
  warning(text: string, opts?: MessageOptions): MessageReactive
  // The message API itself, for toasts with their own content.
  raw: MessageApi
}

export function useNotify(): Notify {
  const api = useMessage()
  function once(kind: Kind, key: string, content: string | (() => VNodeChild), opts: MessageOptions = {}): MessageReactive {
    const id = kind + '\n' + key
    const there = onScreen.get(id)
    if (there) return there
    const m = api[kind](content, {
      ...opts,
      onAfterLeave: () => {
        onScreen.delete(id)
        opts.onAfterLeave?.()
      },
    })
    onScreen.set(id, m)
    return m
  }
  return {
    error(err, action = '') {
      const f = describeFailure(err, action)
      if (unauthorized.value && err instanceof ApiError && err.status === 401) return null
      return once('error', f.title + '\n' + f.detail, failureContent(f), { duration: 6000, closable: true, keepAliveOnHover: true })
    },
    success: (text, opts) => once('success', text, text, opts),
    info: (text, opts) => once('info', text, text, opts),
    warning: (text, opts) => once('warning', text, text, opts),
    raw: api,
  }
}

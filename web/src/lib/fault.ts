// Failures while the interface draws itself. Vue leaves a blank where a
// component fails to render; a page that fails says so in its own pane (the
// layout catches it), and whatever else fails to draw is kept here for the
// banner of the app, so that no failure leaves an empty screen.
import { reactive } from 'vue'

// Whether a Vue error info names a failure that leaves a component undrawn
// or half drawn: its setup, its render or its update. Development builds
// give the words, production builds a link that ends in the error's code.
export function breaksDrawing(info: string): boolean {
  return /setup function|render function|component update|#runtime-(0|1|15)$/.test(info)
}

export function faultText(err: unknown): string {
  if (err instanceof Error) return err.message || err.name
  return String(err)
}

// The last failure to draw outside a page; empty while there is none.
export const appFault = reactive({ text: '' })

// The app-wide handler of Vue errors that no component caught: each is
// logged as Vue would, and a failure to draw also shows in the banner.
export function onAppError(err: unknown, info: string) {
  console.error(err)
  if (breaksDrawing(info)) appFault.text = faultText(err)
}

// Light or dark, kept under the same storage key that the page's first
// script reads before the application starts.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const kThemeKey = 'agent-theme'
export type Theme = 'light' | 'dark'

export function readTheme(): Theme {
  try {
    return window.localStorage.getItem(kThemeKey) === 'dark' ? 'dark' : 'light'
  } catch (err) {
    console.error(err)
    return 'light'
  }
}

export function applyTheme(theme: Theme) {
  const root = document.documentElement
  root.classList.toggle('dark', theme === 'dark')
  root.style.colorScheme = theme
}

export const useThemeStore = defineStore('theme', () => {
  const theme = ref<Theme>(readTheme())

  function set(next: Theme) {
    theme.value = next
    applyTheme(next)
    try {
      window.localStorage.setItem(kThemeKey, next)
    } catch (err) {
      console.error(err)
    }
  }

  function toggle() {
    set(theme.value === 'dark' ? 'light' : 'dark')
  }

  return { theme, set, toggle }
})

// Whether the system asks for less motion. The style sheet honours it for
// every transition and animation; a script that moves things itself (a
// smooth scroll, a chart's opening animation) asks here.
export function reducedMotion(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches
}

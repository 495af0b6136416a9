// Light and dark themes: Element Plus switches on the "dark" class of <html>. Until the
// user chooses, the system's colour scheme decides (and is followed when it changes);
// the choice is then kept per browser.
import { ref } from 'vue'

const kThemeKey = 'vantreld.theme'

function kept(): boolean | null {
  try {
    const v = localStorage.getItem(kThemeKey)
    return v === 'dark' ? true : v === 'light' ? false : null
  } catch {
    return null
  }
}

const system = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null

export const dark = ref(kept() ?? system?.matches ?? false)

export function applyTheme() {
  document.documentElement.classList.toggle('dark', dark.value)
}

system?.addEventListener('change', (e) => {
  if (kept() !== null) return
  dark.value = e.matches
  applyTheme()
})

export function setDark(on: boolean) {
  dark.value = on
  try {
    localStorage.setItem(kThemeKey, on ? 'dark' : 'light')
  } catch {
    // The choice then lasts for the page.
  }
  applyTheme()
}

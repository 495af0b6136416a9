// Light and dark themes: Element Plus switches on the "dark" class of <html>.
import { ref } from 'vue'

const kThemeKey = 'vantreld.theme'

function initial(): boolean {
  try {
    return localStorage.getItem(kThemeKey) === 'dark'
  } catch {
    return false
  }
}

export const dark = ref(initial())

export function applyTheme() {
  document.documentElement.classList.toggle('dark', dark.value)
}

export function setDark(on: boolean) {
  dark.value = on
  try {
    localStorage.setItem(kThemeKey, on ? 'dark' : 'light')
  } catch {
    // The choice then lasts for the page.
  }
  applyTheme()
}

// Failed requests are shown to the user, never dropped.
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import { ApiError } from './api'
import { t } from './i18n'

export function showError(e: unknown) {
  // A 401 is answered by the return to the login, which shows its own message.
  if (e instanceof ApiError && e.code === 401) return
  const text = e instanceof Error ? e.message : String(e)
  ElMessage({ type: 'error', message: `${t('failed')}: ${text}`, showClose: true, duration: 6000 })
}

// Runs a request and reports its failure; resolves to undefined when it failed.
export async function attempt<T>(p: Promise<T>): Promise<T | undefined> {
  try {
    return await p
  } catch (e) {
    showError(e)
    return undefined
  }
}

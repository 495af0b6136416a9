// The load / error / stale-answer pattern of a view: a view asks again whenever its
// subject changes (another page, record or trace), and only the newest request may
// change what it shows. An answer or failure that arrives after a newer request
// started, after drop(), or after the view is gone is dropped.
import { getCurrentScope, onScopeDispose, readonly, ref, type Ref } from 'vue'

export interface Request<A extends unknown[], T> {
  // True while the newest request is in flight.
  readonly loading: Readonly<Ref<boolean>>
  // The message of the newest request's failure; '' while it runs and after success.
  readonly error: Readonly<Ref<string>>
  // Starts a request, which makes every earlier one stale. Resolves to the answer, or
  // to undefined when the request failed or became stale before it was answered.
  run(...args: A): Promise<T | undefined>
  // Makes the request in flight stale and clears loading and error: the view's
  // subject went away.
  drop(): void
}

export interface RequestOptions {
  // Told of the newest request's failure; stale failures are not reported.
  onError?: (e: unknown) => void
}

// Wraps load, whose answer must not be undefined (that stands for "no answer"). Called
// inside a component or effect scope, the requests become stale when it ends.
export function useRequest<A extends unknown[], T extends {} | null>(
  load: (...args: A) => Promise<T>,
  opts: RequestOptions = {},
): Request<A, T> {
  const loading = ref(false)
  const error = ref('')
  let newest = 0

  async function run(...args: A): Promise<T | undefined> {
    const mine = ++newest
    loading.value = true
    error.value = ''
    try {
      const answer = await load(...args)
      return mine === newest ? answer : undefined
    } catch (e) {
      if (mine === newest) {
        error.value = e instanceof Error ? e.message : String(e)
        opts.onError?.(e)
      }
      return undefined
    } finally {
      if (mine === newest) loading.value = false
    }
  }

  function drop() {
    newest++
    loading.value = false
    error.value = ''
  }

  if (getCurrentScope()) onScopeDispose(drop)
  return { loading: readonly(loading), error: readonly(error), run, drop }
}

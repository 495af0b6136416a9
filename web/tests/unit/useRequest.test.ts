import { describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref, watch } from 'vue'
import { useRequest } from '../../src/composables/useRequest'

// Answers the test hands out in the order it chooses.
function controlled() {
  const pending = new Map<string, { resolve: (v: string) => void; reject: (e: Error) => void }>()
  const load = vi.fn(
    (subject: string) =>
      new Promise<string>((resolve, reject) => {
        pending.set(subject, { resolve, reject })
      }),
  )
  const answer = async (subject: string) => {
    pending.get(subject)!.resolve(`answer for ${subject}`)
    await flush()
  }
  const fail = async (subject: string, message: string) => {
    pending.get(subject)!.reject(new Error(message))
    await flush()
  }
  return { load, answer, fail }
}

// Lets every settled promise run its continuations.
const flush = () => new Promise((r) => setTimeout(r, 0))

describe('useRequest', () => {
  it('keeps the newest answer when an older one arrives after it', async () => {
    const { load, answer } = controlled()
    const onError = vi.fn()
    const req = useRequest(load, { onError })
    const slow = req.run('first')
    const fast = req.run('second')
    expect(req.loading.value).toBe(true)

    await answer('second')
    expect(await fast).toBe('answer for second')
    expect(req.loading.value).toBe(false)

    await answer('first')
    expect(await slow).toBeUndefined()
    expect(req.loading.value).toBe(false)
    expect(req.error.value).toBe('')
    expect(onError).not.toHaveBeenCalled()
  })

  it('stays loading while the newest request runs, whatever an older one does', async () => {
    const { load, answer, fail } = controlled()
    for (const settleOld of [answer, (s: string) => fail(s, 'old failure')]) {
      const onError = vi.fn()
      const req = useRequest(load, { onError })
      const old = req.run('old')
      const current = req.run('new')
      await settleOld('old')
      expect(await old).toBeUndefined()
      expect(req.loading.value).toBe(true)
      expect(req.error.value).toBe('')
      expect(onError).not.toHaveBeenCalled()
      await answer('new')
      expect(await current).toBe('answer for new')
      expect(req.loading.value).toBe(false)
    }
  })

  it('reports the newest failure once and clears it with the next request', async () => {
    const { load, answer, fail } = controlled()
    const onError = vi.fn()
    const req = useRequest(load, { onError })
    const failing = req.run('a')
    await fail('a', 'HTTP/500')
    expect(await failing).toBeUndefined()
    expect(req.error.value).toBe('HTTP/500')
    expect(req.loading.value).toBe(false)
    expect(onError).toHaveBeenCalledTimes(1)
    expect((onError.mock.calls[0][0] as Error).message).toBe('HTTP/500')

    const next = req.run('b')
    expect(req.error.value).toBe('')
    await answer('b')
    expect(await next).toBe('answer for b')
  })

  it('drops the answer in flight when the subject goes away or the scope ends', async () => {
    const { load, answer, fail } = controlled()
    const onError = vi.fn()

    const req = useRequest(load, { onError })
    const dropped = req.run('gone')
    req.drop()
    expect(req.loading.value).toBe(false)
    await answer('gone')
    expect(await dropped).toBeUndefined()

    const scope = effectScope()
    const inView = scope.run(() => useRequest(load, { onError }))!
    const unanswered = inView.run('view')
    scope.stop()
    await fail('view', 'after the view closed')
    expect(await unanswered).toBeUndefined()
    expect(inView.error.value).toBe('')
    expect(onError).not.toHaveBeenCalled()
  })

  it('shows the current subject when answers for earlier subjects come late', async () => {
    // The way the views use it: a watched subject, whose answer is shown on arrival.
    const { load, answer } = controlled()
    const subject = ref('')
    const shown = ref('')
    const scope = effectScope()
    scope.run(() => {
      const { run, drop } = useRequest(load)
      watch(subject, async (s) => {
        shown.value = ''
        if (!s) return drop()
        const a = await run(s)
        if (a) shown.value = a
      })
    })
    for (const s of ['record 1', 'record 2', 'record 3']) {
      subject.value = s
      await nextTick()
    }
    await answer('record 3')
    await answer('record 1')
    await answer('record 2')
    expect(shown.value).toBe('answer for record 3')

    subject.value = 'record 4'
    await nextTick()
    subject.value = ''
    await nextTick()
    await answer('record 4')
    expect(shown.value).toBe('')
    scope.stop()
  })
})

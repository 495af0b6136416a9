// The service's JSON API: every answer is an envelope {code, data, mesg}; the token
// travels as the argument "t" and lives in the tab's sessionStorage.
import { ref } from 'vue'

const kTokenKey = 'vantreld.token'

export class ApiError extends Error {
  constructor(
    public code: number,
    message: string,
  ) {
    super(message)
  }
}

export function getToken(): string {
  return sessionStorage.getItem(kTokenKey) ?? ''
}

export function setToken(token: string) {
  if (token) sessionStorage.setItem(kTokenKey, token)
  else sessionStorage.removeItem(kTokenKey)
}

// Requests in flight, for the global loading indicator.
export const pending = ref(0)

// Called with the 401 error when the service refuses the token; the router sends the
// user back to the login.
let onUnauthorized: (err: ApiError) => void = () => {}
export function setUnauthorizedHandler(h: (err: ApiError) => void) {
  onUnauthorized = h
}

type Params = Record<string, string | number | undefined>

function encode(params: Params): string {
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(params)) if (v !== undefined) q.append(k, String(v))
  return q.toString()
}

export interface CallOptions {
  // Leave out the token (login and token issue).
  anonymous?: boolean
}

// One call. GET and DELETE send their arguments in the query string (the service reads
// no DELETE body); POST sends a form. Resolves to the envelope's data; rejects with an
// ApiError carrying the envelope's code and message.
export async function call<T = unknown>(
  method: 'GET' | 'POST' | 'DELETE',
  path: string,
  params: Params = {},
  opts: CallOptions = {},
): Promise<T> {
  const args: Params = opts.anonymous ? { ...params } : { t: getToken(), ...params }
  let url = path
  const init: RequestInit = { method, headers: { Accept: 'application/json' } }
  if (method === 'POST') {
    init.body = encode(args)
    init.headers = { ...init.headers, 'Content-Type': 'application/x-www-form-urlencoded' }
  } else {
    const q = encode(args)
    if (q) url += (url.includes('?') ? '&' : '?') + q
  }
  pending.value++
  try {
    let res: Response
    try {
      res = await fetch(url, init)
    } catch (e) {
      throw new ApiError(0, `${method} ${path}: ${(e as Error).message}`)
    }
    const text = await res.text()
    let env: { code?: unknown; data?: unknown; mesg?: unknown }
    try {
      env = JSON.parse(text)
    } catch {
      // Raw replies carry their message in a header, Base64 when not plain ASCII.
      const mesg = decodeMesg(res.headers.get('X-Ziv-Mesg')) || text.trim() || res.statusText
      throw new ApiError(res.status, `HTTP ${res.status} ${mesg}`.trim())
    }
    const code = typeof env.code === 'number' ? env.code : res.status
    if (code !== 200) {
      const mesg = typeof env.mesg === 'string' && env.mesg ? env.mesg : `HTTP/${code}`
      const err = new ApiError(code, mesg)
      if (code === 401 && !opts.anonymous) onUnauthorized(err)
      throw err
    }
    return env.data as T
  } finally {
    pending.value--
  }
}

function decodeMesg(h: string | null): string {
  if (!h) return ''
  if (/^[A-Za-z0-9+/]+=*$/.test(h) && h.length % 4 === 0) {
    try {
      const bytes = Uint8Array.from(atob(h), (c) => c.charCodeAt(0))
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
    } catch {
      return h
    }
  }
  return h
}

// Shapes of the answers.
export interface FilterEntry {
  key: string
  stat: number
  val: string
}
export interface Header {
  id: string
  name: string
  width?: string
  fixed?: string
}
export type Row = Record<string, string>
export interface LogPage {
  total: number
  list: Row[]
  head: Header[]
}
export interface DetailEntry {
  key: string
  type?: 'json' | 'prop'
  val?: unknown
}
export interface Column {
  id: string
  name: string
}
export interface LoginField {
  id: string
  icon?: string
  type: string
  label: string
  hint: string
}
export interface LoginMethod {
  id: number
  type: string
  args: LoginField[]
}
export interface LoginSpec {
  auths: LoginMethod[]
  mfa: number
}

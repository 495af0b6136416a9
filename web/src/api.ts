// The service's JSON API: one typed function per endpoint the GUI uses, and the one
// transport under them. Every answer is an envelope {code, data, mesg}; the token
// travels as the argument "t" and lives in the tab's sessionStorage. No other module
// names an endpoint.
import { ref } from 'vue'
import { toUTCText } from './lib/time'
import type { Span } from './lib/trace'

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

type Params = Record<string, string | number | string[] | undefined>

function encode(params: Params): string {
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined) continue
    // A list repeats its key, in order.
    for (const item of Array.isArray(v) ? v : [v]) q.append(k, String(item))
  }
  return q.toString()
}

interface CallOptions {
  // Leave out the token (login and token issue).
  anonymous?: boolean
}
const kAnonymous: CallOptions = { anonymous: true }

// One call. GET and DELETE send their arguments in the query string (the service reads
// no DELETE body); POST sends a form. Resolves to the envelope's data; rejects with an
// ApiError carrying the envelope's code and message.
async function call<T>(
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

// Shapes of the arguments and answers.

// A filter of the scope: "svc" and "api" (service name, request path), "trace" (a
// record or trace id the list walks), "idx." + an index key, the bounds "since"/"until",
// the duration bounds "min_spent"/"max_spent" (texts such as "250ms") and "failed" ("1").
export type FilterKey =
  | 'svc'
  | 'api'
  | 'trace'
  | 'since'
  | 'until'
  | 'min_spent'
  | 'max_spent'
  | 'failed'
  | `idx.${string}`
export interface FilterEntry {
  key: FilterKey
  stat: number
  val: string
}
export interface Header {
  id: string
  name: string
  width?: string
  fixed?: string
}
// A list row: the values of the columns by id; "failed" is "1" for a failed call.
export type Row = Record<string, string>
export interface LogPage {
  total: number
  // Present when total is only a lower bound: counting exactly took too long.
  estimated?: boolean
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
export interface ColumnChoice {
  // The chosen columns in display order, then the others.
  sel: Column[]
  rem: Column[]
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
export interface TokenGrant {
  token: string
}
// One call of the scatter: its record id, start (Unix ms), duration (ns).
export interface Point {
  id: string
  t: number
  spent: number
  failed: boolean
}
export interface PointPage {
  points: Point[]
  // True when more calls matched than were returned (the newest are returned).
  truncated: boolean
}
// One service and route over a time window; durations in nanoseconds.
export interface RouteStat {
  svc: string
  route: string
  calls: number
  failed: number
  failed_share: number
  p50: number
  p95: number
  p99: number
}
export interface RoutePage {
  from: number
  to: number
  routes: RouteStat[]
  truncated: boolean
}
// One minute of one route: its start (Unix ms), calls, failures and percentiles (ns).
export interface RouteMinute {
  t: number
  calls: number
  failed: number
  p50: number
  p95: number
  p99: number
}
export interface RouteSeries {
  svc: string
  route: string
  from: number
  to: number
  step: number
  minutes: RouteMinute[]
}
export type ListSort = 'time' | 'spent'
export interface SpanPage {
  spans: Span[]
  // True when the trace has more spans than the answer carries.
  more: boolean
}

// The endpoints.

const kFilter = '/api/filter'

// A token for a caller from a trusted network; a 401 otherwise.
export function issueToken(): Promise<TokenGrant> {
  return call('GET', '/api/auth', {}, kAnonymous)
}

// The login methods and the fields of each.
export function fetchLoginSpec(): Promise<LoginSpec> {
  return call('GET', '/api/login', {}, kAnonymous)
}

// Logs in with the fields of one login method, keyed by field id.
export function login(fields: Record<string, string>): Promise<TokenGrant> {
  return call('POST', '/api/login', fields, kAnonymous)
}

// The filter entries of the token's scope, sorted by key.
export function fetchFilters(): Promise<FilterEntry[]> {
  return call('GET', kFilter)
}

// Sets one filter; resolves to the scope's entries afterwards.
export function setFilter(key: FilterKey, val: string): Promise<FilterEntry[]> {
  return call('POST', kFilter, { key, val })
}

// Sets both bounds of the time window, sent as UTC text, in one post: the service
// applies repeated key/val pairs as one change, so a refused bound leaves both as they
// were.
export function setTimeWindow(since: Date, until: Date): Promise<FilterEntry[]> {
  return call('POST', kFilter, { key: ['since', 'until'], val: [toUTCText(since), toUTCText(until)] })
}

// Removes one filter (one that is not set is no error); resolves to the entries.
export function deleteFilter(key: FilterKey): Promise<FilterEntry[]> {
  return call('DELETE', kFilter, { key })
}

// One page (1-based) of the list under the scope, with its columns; newest first, or
// slowest first with sort "spent".
export function fetchLogs(q: { page: number; limit: number; sort?: ListSort }): Promise<LogPage> {
  return call('GET', '/api/logs', { page: q.page, limit: q.limit, sort: q.sort === 'spent' ? 'spent' : undefined })
}

// The calls under the scope for the latency scatter, newest first.
export function fetchPoints(limit = 2000): Promise<PointPage> {
  return call('GET', '/api/points', { limit })
}

// Calls, failures and percentiles per service and route in [from, to) (Unix ms).
export function fetchRoutes(q: { from: number; to: number; svc?: string }): Promise<RoutePage> {
  return call('GET', '/api/routes', { from: q.from, to: q.to, svc: q.svc || undefined })
}

// One route minute by minute in [from, to) (Unix ms).
export function fetchRoute(q: { svc: string; route: string; from: number; to: number }): Promise<RouteSeries> {
  return call('GET', '/api/route', q)
}

// The detail of one record: entries in display order, groups split by "___".
export async function fetchLog(id: string): Promise<DetailEntry[]> {
  return (await call<DetailEntry[] | null>('GET', `/api/log/${encodeURIComponent(id)}`)) ?? []
}

export function fetchColumns(): Promise<ColumnChoice> {
  return call('GET', '/api/cols')
}

// Stores the chosen columns, in display order.
export async function saveColumns(ids: string[]): Promise<void> {
  await call('POST', '/api/cols', { cols: ids.join(',') })
}

// The columns a newly issued token's list starts with: the duration, which is what
// people look at first. The service starts every token with none chosen.
export const kFirstColumns = ['spent_nano']

// Keeps a newly issued token and gives its list the first columns. A token that came
// with a link keeps the columns its owner chose, so it goes through setToken alone.
export async function beginSession(token: string): Promise<void> {
  setToken(token)
  try {
    await saveColumns(kFirstColumns)
  } catch (e) {
    // The list still works without them; a refused token shows on the next call.
    console.warn('first columns not set', e)
  }
}

// Suggestions for the filter form.
export async function fetchServices(): Promise<string[]> {
  return (await call<string[] | null>('GET', '/api/f/svc')) ?? []
}
export async function fetchApiPaths(svc: string, like: string): Promise<string[]> {
  return (await call<string[] | null>('GET', '/api/f/uri', { svc, uri: like })) ?? []
}
export async function fetchIndexKeys(): Promise<string[]> {
  return (await call<string[] | null>('GET', '/api/f/key')) ?? []
}
export async function fetchIndexValues(key: string, like: string): Promise<string[]> {
  return (await call<string[] | null>('GET', '/api/f/val', { key, val: like })) ?? []
}

// The spans of the trace of a record or trace id, parents first.
export function fetchSpans(trace: string): Promise<SpanPage> {
  return call('GET', '/api/spans', { trace })
}

// A curl command that repeats a recorded call from what the record keeps: method,
// path and arguments. The record has no host, headers or cookies, so the host is the
// service's name and no header but the body's type is sent.

// Text as one shell word in single quotes: a single quote inside ends the quoting,
// adds an escaped quote and starts it again.
export function shellQuote(s: string): string {
  return `'${s.replace(/'/g, `'\\''`)}'`
}

// The query string of recorded arguments: a JSON object gives one pair per member
// (arrays repeat their key, objects and other non-text values go as JSON); other
// text is taken as a query string already.
export function queryOf(args: string): string {
  const text = args.trim()
  if (text === '') return ''
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    return text.replace(/^\?/, '')
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return text
  const q = new URLSearchParams()
  const item = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v))
  for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) {
    for (const x of Array.isArray(v) ? v : [v]) q.append(k, item(x))
  }
  return q.toString()
}

export interface RecordedCall {
  method: string
  // The service's name, standing in for its host.
  host: string
  path: string
  args: string
}

// GET, HEAD and DELETE carry the arguments in the query string; the other methods
// send them as the body, JSON when they are JSON.
export function curlCommand(c: RecordedCall): string {
  const method = (c.method || 'GET').toUpperCase()
  const host = c.host || 'localhost'
  const path = c.path.startsWith('/') ? c.path : `/${c.path}`
  const parts = ['curl']
  if (method === 'GET' || method === 'HEAD' || method === 'DELETE') {
    if (method !== 'GET') parts.push('-X', method)
    const q = queryOf(c.args)
    const url = `http://${host}${path}${q ? (path.includes('?') ? '&' : '?') + q : ''}`
    parts.push(shellQuote(url))
    return parts.join(' ')
  }
  parts.push('-X', method, shellQuote(`http://${host}${path}`))
  const body = c.args.trim()
  if (body !== '') {
    let json = false
    try {
      JSON.parse(body)
      json = true
    } catch {
      // Sent as it was recorded.
    }
    if (json) parts.push('-H', shellQuote('Content-Type: application/json'))
    parts.push('--data-raw', shellQuote(c.args))
  }
  return parts.join(' ')
}

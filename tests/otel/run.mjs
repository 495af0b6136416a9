// The OpenTelemetry JS SDK against the real vantreld: three instrumented Node services
// (service.cjs) call one another, a → b → c and a → c at once, and export their spans
// to /v1/traces (one of them gzip-compressed). Every trace is then walked through
// /api/logs (the whole-trace filter) and /api/spans and compared with the spans the SDK
// itself reported: the same span ids, parent links, services, routes, paths, methods,
// index keys, start times and durations, parents listed before their children.
//
//   node tests/otel/run.mjs --vantreld PATH --out DIR
//
// Packages come from tests/otel/package-lock.json (scripts/otel-install).
import assert from 'node:assert/strict'
import { fork } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { api, startMariaDB, startService } from '../../web/tests/e2e/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '../..')
const opts = { vantreld: '', out: '' }
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]
if (!opts.vantreld || !opts.out) {
  console.error('usage: run.mjs --vantreld PATH --out DIR')
  process.exit(2)
}
const out = path.resolve(opts.out)
fs.rmSync(out, { recursive: true, force: true })
fs.mkdirSync(out, { recursive: true })

const kOrders = [1, 2, 3]
// Span kinds as the JS API numbers them.
const kServer = 1
const kClient = 2
// Times in vantreld are what the exporter wrote; the JSON exporter may write them as
// JavaScript numbers, exact to 256 ns at today's times.
const kTimeSlackNano = 1000n
// The label of the route in a record's detail (/api/log/{id}).
const kRouteLabel = '路由规则'
const kIndexKeys = ['http.response.status_code']
// span.kind as vantreld names the JS API's kinds.
const kKindNames = ['internal', 'server', 'client', 'producer', 'consumer']

const cleanups = []

// Starts one service; resolves with its base address once it listens.
function startNode(name, routes, env) {
  const child = fork(path.join(here, 'service.cjs'), [], {
    env: { ...process.env, SERVICE: name, ROUTES: JSON.stringify(routes), OUT: path.join(out, `${name}.json`), ...env },
    stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
  })
  cleanups.push(() => child.connected && child.kill())
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start within 30 s`)), 30_000)
    child.once('exit', (code) => reject(new Error(`${name} exited with ${code}`)))
    child.once('message', (m) => {
      clearTimeout(timer)
      resolve({ name, child, base: `http://127.0.0.1:${m.port}` })
    })
  })
}

// Flushes a service's spans to vantreld and reads what it reported.
function finish(node) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${node.name} did not finish within 30 s`)), 30_000)
    node.child.on('message', (m) => {
      if (!m.done) return
      clearTimeout(timer)
      resolve(JSON.parse(fs.readFileSync(path.join(out, `${node.name}.json`), 'utf8')))
    })
    node.child.send('finish')
  })
}

// What vantreld's mapping makes of an SDK span (docs/OPERATIONS.md, "OpenTelemetry spans").
function expected(s) {
  const a = s.attributes
  const urlPath = (u) => new URL(u, 'http://localhost').pathname
  if (s.kind === kServer) {
    return { route: a['http.route'], path: a['url.path'] ?? urlPath(a['http.target']), method: 'GET' }
  }
  if (s.kind === kClient) {
    const p = urlPath(a['url.full'] ?? a['http.url'])
    return { route: p, path: p, method: 'GET' }
  }
  return { route: s.name, path: s.name, method: '' }
}

function status(s) {
  const v = s.attributes['http.response.status_code']
  return v === undefined ? undefined : String(v)
}

async function main() {
  const db = startMariaDB(path.join(root, 'scripts/mariadb-local'), path.join(out, 'mariadb'))
  cleanups.push(db.stop)
  const svc = await startService({
    exe: opts.vantreld, dir: path.join(out, 'service'), gui: path.join(out, 'no-gui'), dbPort: db.port,
    ums: 'https://ums.internal', extra: ['otlp:', `  indexes: [${kIndexKeys.join(', ')}]`],
  })
  cleanups.push(svc.stop)
  const otlpURL = `${svc.base}/v1/traces`

  const c = await startNode('stock-c', { '/prices/:id': [], '/stock/:id': [] }, { OTLP_URL: otlpURL })
  const b = await startNode('items-b', { '/items/:id': [[c.base, '/stock/:id']] }, { OTLP_URL: otlpURL, GZIP: '1' })
  const a = await startNode('orders-a', { '/orders/:id': [[b.base, '/items/:id'], [c.base, '/prices/:id']] },
    { OTLP_URL: otlpURL })
  for (const id of kOrders) {
    const res = await fetch(`${a.base}/orders/${id}`)
    assert.equal(res.status, 200, `GET /orders/${id}: ${await res.text()}`)
  }
  // Server spans end when their answer has gone out: give the last ones a moment.
  await new Promise((r) => setTimeout(r, 300))
  const reports = []
  for (const node of [a, b, c]) reports.push(await finish(node))

  const sdkSpans = []
  for (const r of reports) {
    assert.ok(r.exports.length > 0, `${r.service} exported nothing`)
    for (const e of r.exports) assert.equal(e.code, 0, `${r.service}: an export to /v1/traces failed: ${e.error}`)
    assert.equal(r.exports.reduce((n, e) => n + e.spans, 0), r.spans.length, `${r.service}: spans left unexported`)
    sdkSpans.push(...r.spans)
  }
  const traces = new Map()
  for (const s of sdkSpans) traces.set(s.traceId, [...(traces.get(s.traceId) ?? []), s])
  assert.equal(traces.size, kOrders.length)

  const { token: t } = await api(svc.base, 'GET', '/api/auth')
  // The status codes went in as index keys (otlp.indexes).
  assert.deepEqual((await api(svc.base, 'GET', '/api/f/key', { t })).sort(), kIndexKeys)
  for (const key of kIndexKeys) assert.deepEqual(await api(svc.base, 'GET', '/api/f/val', { t, key }), ['200'], key)
  let compared = 0
  for (const [traceId, spans] of traces) {
    // a's server, internal and two client spans; b's server, internal and client span;
    // c's server and internal span for each of its two calls.
    assert.equal(spans.length, 11, `trace ${traceId}`)
    const byId = new Map(spans.map((s) => [s.spanId, s]))
    await api(svc.base, 'POST', '/api/filter', { t, key: 'trace', val: `00-${traceId}-${spans[0].spanId}-01` })
    const logs = await api(svc.base, 'GET', '/api/logs', { t, page: 1, limit: 100 })
    const walked = (await api(svc.base, 'GET', '/api/spans', { t, trace: traceId })).spans
    assert.equal(logs.total, spans.length, `trace ${traceId}: total`)
    assert.deepEqual(logs.list.map((r) => r.span).sort(), [...byId.keys()].sort(), `trace ${traceId}: span ids`)
    assert.deepEqual(walked.map((r) => r.span).sort(), [...byId.keys()].sort(), `trace ${traceId}: timeline`)

    const position = new Map(logs.list.map((r, i) => [r.span, i]))
    for (const row of logs.list) {
      const s = byId.get(row.span)
      const want = expected(s)
      const what = `trace ${traceId} span ${row.span} (${s.service} ${s.name})`
      assert.equal(row.trace_id, traceId, what)
      assert.equal(row.prev, s.parentSpanId, `${what}: parent`)
      if (row.prev) assert.ok(position.get(row.prev) < position.get(row.span), `${what}: listed before its parent`)
      assert.equal(row.svcname, s.service, `${what}: service`)
      // The route, properties and index keys are in the record's detail.
      const detail = await api(svc.base, 'GET', `/api/log/${encodeURIComponent(row.id)}`, { t })
      assert.equal(detail.find((e) => e.key === kRouteLabel)?.val, want.route, `${what}: route`)
      const pairs = new Map((detail.find((e) => e.type === 'prop')?.val ?? []).map((p) => [p.key, p.val]))
      assert.equal(pairs.get('http.response.status_code'), status(s), `${what}: status`)
      assert.equal(pairs.get('span.kind'), kKindNames[s.kind], `${what}: kind`)
      assert.equal(row.api_path, want.path, `${what}: path`)
      assert.equal(row.http_method, want.method, `${what}: method`)
      compared++
    }
    const depth = new Map(walked.map((w) => [w.span, w.depth]))
    for (const w of walked) {
      const s = byId.get(w.span)
      const what = `trace ${traceId} span ${w.span} (${s.service} ${s.name})`
      assert.equal(w.depth, s.parentSpanId ? depth.get(s.parentSpanId) + 1 : 0, `${what}: depth`)
      const startOff = BigInt(w.start_nano) - BigInt(s.startNano)
      const spentOff = BigInt(w.spent_nano) - BigInt(s.durationNano)
      assert.ok(startOff >= -kTimeSlackNano && startOff <= kTimeSlackNano, `${what}: start ${w.start_nano} vs ${s.startNano}`)
      assert.ok(spentOff >= -kTimeSlackNano && spentOff <= kTimeSlackNano, `${what}: duration ${w.spent_nano} vs ${s.durationNano}`)
    }
  }
  console.log(`otel: ${traces.size} traces of ${sdkSpans.length} spans from 3 services stored and walked as the SDK reported them (${compared} rows compared)`)
}

let failed = false
try {
  await main()
} catch (e) {
  failed = true
  console.error(`otel: FAILED: ${e.stack ?? e}`)
} finally {
  for (const f of cleanups.reverse()) {
    try {
      await f()
    } catch (e) {
      console.error(`otel: cleanup: ${e}`)
    }
  }
}
process.exit(failed ? 1 : 0)

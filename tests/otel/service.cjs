// One instrumented service of the OpenTelemetry test: a Node HTTP server whose calls the
// OpenTelemetry SDK traces (the http instrumentation on both sides, an internal span of
// its own) and exports to vantreld's /v1/traces, keeping a copy of every span it ends.
//
// Started by run.mjs with fork(); the environment says who it is:
//   SERVICE    service.name              ROUTES   JSON {route: [[peer url, path], ...]}
//   OTLP_URL   vantreld's /v1/traces     GZIP     "1": compress the export requests
//   OUT        where the spans go at the end
// It reports {port} once it listens; on "finish" it flushes, writes OUT and exits.
'use strict'

const fs = require('node:fs')
const { trace, SpanKind } = require('@opentelemetry/api')
const { NodeTracerProvider } = require('@opentelemetry/sdk-trace-node')
const { BatchSpanProcessor, SimpleSpanProcessor, InMemorySpanExporter } = require('@opentelemetry/sdk-trace-base')
const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-http')
const { resourceFromAttributes } = require('@opentelemetry/resources')
const { ATTR_SERVICE_NAME } = require('@opentelemetry/semantic-conventions')
const { registerInstrumentations } = require('@opentelemetry/instrumentation')
const { HttpInstrumentation } = require('@opentelemetry/instrumentation-http')

const service = process.env.SERVICE
const routes = JSON.parse(process.env.ROUTES)

// What each export to vantreld came back with.
const exportResults = []
class RecordingExporter {
  constructor(inner) {
    this.inner = inner
  }
  export(spans, done) {
    this.inner.export(spans, (result) => {
      exportResults.push({ spans: spans.length, code: result.code, error: result.error ? String(result.error) : '' })
      done(result)
    })
  }
  shutdown() {
    return this.inner.shutdown()
  }
  forceFlush() {
    return this.inner.forceFlush ? this.inner.forceFlush() : Promise.resolve()
  }
}

const memory = new InMemorySpanExporter()
const otlp = new OTLPTraceExporter({
  url: process.env.OTLP_URL,
  ...(process.env.GZIP === '1' ? { compression: 'gzip' } : {}),
})
const provider = new NodeTracerProvider({
  resource: resourceFromAttributes({ [ATTR_SERVICE_NAME]: service, 'deployment.environment.name': 'otel-test' }),
  spanProcessors: [new SimpleSpanProcessor(memory), new BatchSpanProcessor(new RecordingExporter(otlp))],
})
provider.register()
// The exporter's own requests to vantreld are no calls of the service.
const exportPath = new URL(process.env.OTLP_URL).pathname
registerInstrumentations({
  instrumentations: [new HttpInstrumentation({ ignoreOutgoingRequestHook: (req) => req.path === exportPath })],
})

// Required after the instrumentation is in place, so that it is the traced module.
const http = require('http')
const tracer = trace.getTracer('vantreld-otel-test')

function get(url) {
  return new Promise((resolve, reject) => {
    http
      .get(url, (res) => {
        let body = ''
        res.on('data', (c) => (body += c))
        res.on('end', () => (res.statusCode === 200 ? resolve(body) : reject(new Error(`${url}: ${res.statusCode}`))))
      })
      .on('error', reject)
  })
}

// The route pattern a path matches: "/orders/:id" for "/orders/7".
function match(path) {
  for (const route of Object.keys(routes)) {
    const re = new RegExp('^' + route.replace(/:[a-z]+/g, '[^/]+') + '$')
    if (re.test(path)) return route
  }
  return null
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost')
  const route = match(url.pathname)
  if (!route) {
    res.writeHead(404)
    return res.end()
  }
  // The framework's part: name the server span after its route.
  const span = trace.getActiveSpan()
  span?.setAttribute('http.route', route)
  span?.updateName(`${req.method} ${route}`)
  const id = url.pathname.split('/').pop()
  // The calls a route makes go out together (fan-out), inside an internal span.
  tracer.startActiveSpan(`handle ${route}`, { kind: SpanKind.INTERNAL }, async (work) => {
    try {
      const answers = await Promise.all(routes[route].map(([peer, path]) => get(peer + path.replace(':id', id))))
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ service, route, answers: answers.length }))
    } catch (e) {
      res.writeHead(502)
      res.end(String(e))
    } finally {
      work.end()
    }
  })
})

server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }))

function hrToNanos([s, ns]) {
  return (BigInt(s) * 1000000000n + BigInt(ns)).toString()
}

process.on('message', async (msg) => {
  if (msg !== 'finish') return
  server.close()
  await provider.forceFlush()
  const spans = memory.getFinishedSpans().map((s) => ({
    traceId: s.spanContext().traceId,
    spanId: s.spanContext().spanId,
    parentSpanId: s.parentSpanContext?.spanId ?? s.parentSpanId ?? '',
    name: s.name,
    kind: s.kind,
    service: s.resource.attributes[ATTR_SERVICE_NAME],
    attributes: s.attributes,
    startNano: hrToNanos(s.startTime),
    endNano: hrToNanos(s.endTime),
    durationNano: hrToNanos(s.duration),
  }))
  fs.writeFileSync(process.env.OUT, JSON.stringify({ service, spans, exports: exportResults }, null, 1))
  await provider.shutdown()
  process.send({ done: true }, () => process.exit(0))
})

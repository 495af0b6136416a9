// The records the browser tests browse: plain calls of three services for the list,
// filters and paging (a tenth of them failed, a few slow), one trace of four levels,
// a short trace whose bars end at the right edge, and one trace of 1,000 spans.
const hex = (n, width) => n.toString(16).padStart(width, '0')

export const kServices = {
  order: ['/api/order/create', '/api/order/list', '/api/order/cancel'],
  payment: ['/api/pay/submit', '/api/pay/refund', '/api/pay/query'],
  user: ['/api/user/profile', '/api/user/login'],
}
export const kPhones = ['13800138000', '13800138001', '13900139000', '13600136000']
export const kDeepTrace = hex(0xdeadbeefn, 32)
export const kBigTrace = hex(0xb16n, 32)
export const kEdgeTrace = hex(0xed9en, 32)
export const kPlainCount = 130

function record({ trace, span, prev = '', svc, path, method = 'POST', start, spent, idx = {}, props = {}, args, reply }) {
  return {
    traceparent: `00-${trace}-${span}-01`,
    prev_span: prev,
    environ: 'stable',
    svcname: svc,
    svcaddr: '10.1.2.3',
    http_method: method,
    http_route: path,
    api_path: path,
    cli_addr: '10.9.8.7:51234',
    user_agent: 'e2e/1.0',
    indexes: idx,
    props,
    args: args ?? JSON.stringify({ page: 1, filter: { state: 'open' } }),
    reply: reply ?? JSON.stringify({ code: 200, data: { items: [{ id: 1, name: '订单' }], total: 1 } }),
    start_nano: start,
    spent_nano: spent,
    logged_nano: start + spent,
  }
}

// Returns the records and the ids the tests look for. now: BigInt nanoseconds.
export function seed(now) {
  const records = []
  const names = Object.keys(kServices)
  for (let i = 0; i < kPlainCount; i++) {
    const svc = names[i % names.length]
    const paths = kServices[svc]
    records.push(record({
      trace: hex(0x1000 + i, 32),
      span: hex(0x1, 16),
      svc,
      path: paths[i % paths.length],
      // One minute apart, the oldest about two hours before now.
      start: now - BigInt(i + 10) * 60_000_000_000n,
      // A few slow calls among them: 2.5 s and more.
      spent: i % 25 === 7 ? BigInt(2_500_000_000 + i * 1_000_000) : BigInt(1_234_567 + i * 1000),
      idx: { user_login: kPhones[i % kPhones.length] },
      props: { role: i % 2 ? 'admin' : 'guest' },
      reply: i % 10 === 3 ? JSON.stringify({ code: 500, msg: 'upstream timeout' }) : undefined,
    }))
  }
  // Four levels: gateway -> order -> payment -> bank, with siblings; the newest records.
  const t0 = now - 1_000_000_000n
  const deep = [
    ['0000000000000001', '', 'gateway', '/api/checkout', 0n, 90_000_000n],
    ['0000000000000002', '0000000000000001', 'order', '/api/order/create', 2_000_123n, 60_000_000n],
    ['0000000000000003', '0000000000000002', 'payment', '/api/pay/submit', 10_000_456n, 30_000_000n],
    ['0000000000000004', '0000000000000003', 'bank', '/api/bank/charge', 15_000_789n, 12_000_000n],
    ['0000000000000005', '0000000000000002', 'user', '/api/user/profile', 45_000_000n, 5_000_000n],
    ['0000000000000006', '0000000000000001', 'notify', '/api/notify/send', 70_000_000n, 15_000_000n],
  ]
  for (const [span, prev, svc, path, off, spent] of deep) {
    records.push(record({ trace: kDeepTrace, span, prev, svc, path, start: t0 + off, spent,
      reply: JSON.stringify({ code: 200, data: { span, ok: true } }) }))
  }
  // Bars that reach the right edge: a child over the second half, a short last one.
  const e0 = now - 300_000_000_000n
  const edge = [
    ['0000000000000001', '', '/api/edge/search', 'GET', 0n, 100_000_000n, JSON.stringify({ q: "O'Brien", page: 2 })],
    ['0000000000000002', '0000000000000001', '/api/edge/half', 'POST', 50_000_000n, 50_000_000n, undefined],
    ['0000000000000003', '0000000000000001', '/api/edge/tail', 'POST', 98_000_000n, 2_000_000n, undefined],
  ]
  for (const [span, prev, path, method, off, spent, args] of edge) {
    records.push(record({ trace: kEdgeTrace, span, prev, svc: 'edge', path, method, start: e0 + off, spent, args }))
  }
  // 1,000 spans: a root with 999 children in ten branches, two hours ago.
  const b0 = now - 7_200_000_000_000n
  records.push(record({ trace: kBigTrace, span: hex(1, 16), svc: 'batch', path: '/api/batch/run', start: b0, spent: 2_000_000_000n }))
  for (let i = 2; i <= 1000; i++) {
    const prev = i <= 11 ? hex(1, 16) : hex(2 + ((i - 12) % 10), 16)
    records.push(record({ trace: kBigTrace, span: hex(i, 16), prev, svc: `worker${i % 10}`, path: `/api/task/${i}`,
      start: b0 + BigInt(i) * 1_500_000n, spent: 1_000_000n + BigInt(i % 7) * 100_000n }))
  }
  return {
    records,
    deepRoot: `00-${kDeepTrace}-0000000000000001-01`,
    bigRoot: `00-${kBigTrace}-${hex(1, 16)}-01`,
    edgeRoot: `00-${kEdgeTrace}-0000000000000001-01`,
  }
}

// Record id, failure and duration of each record, as the tests expect the service to
// judge them: failed when the reply's "code" is a number other than 200.
export function facts(records) {
  return records.map((r) => {
    let failed = false
    try {
      const reply = JSON.parse(r.reply)
      failed = typeof reply?.code === 'number' && reply.code !== 200
    } catch {
      failed = r.reply !== ''
    }
    const [, trace, span] = r.traceparent.split('-')
    return { id: `00-${trace}-${span}-01`, failed, spent: r.spent_nano, start: r.start_nano, svc: r.svcname, route: r.http_route }
  })
}

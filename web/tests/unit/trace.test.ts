import { describe, expect, it } from 'vitest'
import { buildSpanTree, kMinBarWidth, labelPlace, traceIdOf, waterfall, type Span } from '../../src/lib/trace'

const kT0 = 1743501600000000000n
const trace = '0af7651916cd43dd8448eb211c80319c'

// A span of the trace: start and duration in microseconds after kT0.
function span(id: string, prev: string, startUs: number, spentUs: number): Span {
  return {
    id: `00-${trace}-${id}-01`,
    prev,
    span: id,
    depth: 0,
    svcname: 'svc',
    api_path: `/${id}`,
    http_method: 'GET',
    start_nano: String(kT0 + BigInt(startUs) * 1000n),
    spent_nano: String(spentUs * 1000),
  }
}

describe('buildSpanTree', () => {
  it('orders parents first, children by start time, depth first', () => {
    // root -> a (starts later), b (starts earlier); b -> c.  Given in a shuffled order.
    const spans = [span('c', 'b', 30, 10), span('a', 'root', 50, 20), span('root', '', 0, 100), span('b', 'root', 20, 25)]
    const rows = buildSpanTree(spans)
    expect(rows.map((r) => [r.span.span, r.depth, r.hasChildren])).toEqual([
      ['root', 0, true],
      ['b', 1, true],
      ['c', 2, false],
      ['a', 1, false],
    ])
  })

  it('makes a span whose parent is missing a root, and keeps every span once', () => {
    const spans = [span('x', 'gone', 5, 1), span('root', '', 0, 10), span('y', 'x', 6, 1)]
    const rows = buildSpanTree(spans)
    expect(rows.map((r) => `${r.span.span}@${r.depth}`)).toEqual(['root@0', 'x@0', 'y@1'])
  })

  it('survives a parent cycle', () => {
    const spans = [span('p', 'q', 0, 1), span('q', 'p', 1, 1)]
    const rows = buildSpanTree(spans)
    expect(rows.map((r) => r.span.span).sort()).toEqual(['p', 'q'])
  })

  it('handles a deep chain without recursion limits', () => {
    const spans: Span[] = [span('s0', '', 0, 10000)]
    for (let i = 1; i < 5000; i++) spans.push(span(`s${i}`, `s${i - 1}`, i, 1))
    const rows = buildSpanTree(spans)
    expect(rows).toHaveLength(5000)
    expect(rows[4999].depth).toBe(4999)
  })
})

describe('waterfall', () => {
  it('places each bar by its start and length in percent of the whole trace', () => {
    const rows = buildSpanTree([span('root', '', 0, 1000), span('a', 'root', 250, 500), span('b', 'a', 500, 100)])
    const w = waterfall(rows)
    expect(w.startNano).toBe(kT0)
    expect(w.totalNano).toBe(1_000_000)
    expect(w.bars[0]).toEqual({ left: 0, width: 100 })
    expect(w.bars[1].left).toBeCloseTo(25)
    expect(w.bars[1].width).toBeCloseTo(50)
    expect(w.bars[2].left).toBeCloseTo(50)
    expect(w.bars[2].width).toBeCloseTo(10)
  })

  it('spans the time to the latest end, even when a child outlives its parent', () => {
    const w = waterfall(buildSpanTree([span('root', '', 0, 100), span('late', 'root', 150, 50)]))
    expect(w.totalNano).toBe(200_000)
    expect(w.bars[1].left).toBeCloseTo(75)
    expect(w.bars[1].width).toBeCloseTo(25)
  })

  it('keeps a zero-length span visible and inside the lane', () => {
    const w = waterfall(buildSpanTree([span('root', '', 0, 100), span('z', 'root', 40, 0)]))
    expect(w.bars[1].width).toBe(kMinBarWidth)
    expect(w.bars[1].left).toBeCloseTo(40)
  })

  it('is exact at nanosecond offsets on epoch times', () => {
    const a = span('root', '', 0, 0)
    a.spent_nano = '3'
    const b = span('b', 'root', 0, 0)
    b.start_nano = String(kT0 + 1n)
    b.spent_nano = '1'
    const w = waterfall(buildSpanTree([a, b]))
    expect(w.totalNano).toBe(3)
    expect(w.bars[1].left).toBeCloseTo(100 / 3)
  })

  it('gives full bars to a trace without duration, and nothing for no spans', () => {
    expect(waterfall(buildSpanTree([span('root', '', 0, 0)])).bars).toEqual([{ left: 0, width: 100 }])
    expect(waterfall([])).toEqual({ startNano: 0n, totalNano: 0, bars: [] })
  })
})

describe('traceIdOf', () => {
  it('takes the second field of a record id', () => {
    expect(traceIdOf(`00-${trace}-00f067aa0ba902b7-01`)).toBe(trace)
    expect(traceIdOf(trace)).toBe(trace)
  })
})

describe('labelPlace', () => {
  // A lane of 500 px and a label of 60 px: 12% of the lane.
  it.each([
    [{ left: 0, width: 50 }, 'right'],
    [{ left: 40, width: 48 }, 'right'], // exactly 12% left on the right
    [{ left: 40, width: 50 }, 'inside'], // reaches 90%: 10% is too little
    [{ left: 0, width: 100 }, 'inside'], // the whole trace
    [{ left: 90, width: 10 }, 'left'], // short bar at the right edge
    [{ left: 95, width: kMinBarWidth }, 'left'],
  ])('%j goes %s', (bar, want) => expect(labelPlace(bar, 500, 60)).toBe(want))
})

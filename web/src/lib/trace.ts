// The spans of one trace as a tree and as a waterfall.
import { parseNanos } from './time'

// One span as /api/spans returns it.
export interface Span {
  id: string
  prev: string
  span: string
  depth: number
  svcname: string
  api_path: string
  http_method: string
  start_nano: string
  spent_nano: string
}

// One row of the tree: the span, its depth in the tree and whether it has children.
export interface TreeRow {
  span: Span
  depth: number
  hasChildren: boolean
}

// Parent-first (depth-first) order: each span right after its parent, siblings by
// start time. A span whose parent is not among the spans is a root. Cycles cannot
// loop: a span is placed once.
export function buildSpanTree(spans: Span[]): TreeRow[] {
  const bySpan = new Map<string, Span>()
  for (const s of spans) if (!bySpan.has(s.span)) bySpan.set(s.span, s)
  const children = new Map<string, Span[]>()
  const roots: Span[] = []
  for (const s of spans) {
    if (s.prev !== '' && s.prev !== s.span && bySpan.has(s.prev)) {
      const list = children.get(s.prev) ?? []
      list.push(s)
      children.set(s.prev, list)
    } else {
      roots.push(s)
    }
  }
  const byStart = (a: Span, b: Span) => {
    const d = parseNanos(a.start_nano) - parseNanos(b.start_nano)
    return d < 0n ? -1 : d > 0n ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0
  }
  const out: TreeRow[] = []
  const placed = new Set<string>()
  // An explicit stack: a trace can be deeper than the call stack is comfortable with.
  const stack: { span: Span; depth: number }[] = roots
    .sort(byStart)
    .reverse()
    .map((span) => ({ span, depth: 0 }))
  while (stack.length > 0) {
    const { span, depth } = stack.pop()!
    if (placed.has(span.id)) continue
    placed.add(span.id)
    const kids = (children.get(span.span) ?? []).filter((k) => !placed.has(k.id)).sort(byStart)
    out.push({ span, depth, hasChildren: kids.length > 0 })
    for (let i = kids.length - 1; i >= 0; i--) stack.push({ span: kids[i], depth: depth + 1 })
  }
  // Spans left out by a cycle still show, at the end, as roots.
  for (const s of spans) if (!placed.has(s.id)) out.push({ span: s, depth: 0, hasChildren: false })
  return out
}

// Where a span's bar sits on the waterfall, in percent of the trace's whole time.
export interface Bar {
  left: number
  width: number
}

export interface Waterfall {
  startNano: bigint // earliest start
  totalNano: number // from the earliest start to the latest end
  bars: Bar[] // one per row, in the rows' order
}

// The smallest bar width in percent, so that a span of almost no time stays visible.
export const kMinBarWidth = 0.2

export function waterfall(rows: TreeRow[]): Waterfall {
  if (rows.length === 0) return { startNano: 0n, totalNano: 0, bars: [] }
  let start: bigint | null = null
  let end: bigint | null = null
  for (const { span } of rows) {
    const s = parseNanos(span.start_nano)
    const spent = parseNanos(span.spent_nano)
    const e = s + (spent > 0n ? spent : 0n)
    if (start === null || s < start) start = s
    if (end === null || e > end) end = e
  }
  const total = Number(end! - start!)
  const bars = rows.map(({ span }) => {
    if (total <= 0) return { left: 0, width: 100 }
    const offset = Number(parseNanos(span.start_nano) - start!)
    const spent = Math.max(0, Number(parseNanos(span.spent_nano)))
    const left = (offset / total) * 100
    const width = Math.max(kMinBarWidth, Math.min((spent / total) * 100, 100 - left))
    return { left, width }
  })
  return { startNano: start!, totalNano: total, bars }
}

// The trace id of a record id (its second "-"-separated field), or the text itself.
export function traceIdOf(id: string): string {
  const parts = id.split('-')
  return parts.length > 1 ? parts[1] : id
}

// Where a bar's duration label goes: right of the bar when the lane has room there,
// else inside the bar at its left end when the bar is wide enough to hold it, else
// left of the bar. left and width in percent of the lane; lane and label in pixels.
export type LabelPlace = 'right' | 'inside' | 'left'
export function labelPlace(bar: Bar, lanePx: number, labelPx: number): LabelPlace {
  const pxPerPercent = lanePx / 100
  if ((100 - bar.left - bar.width) * pxPerPercent >= labelPx) return 'right'
  if (bar.width * pxPerPercent >= labelPx) return 'inside'
  return 'left'
}

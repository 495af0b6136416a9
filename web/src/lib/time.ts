// Times as the service reads and writes them.

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0')
}

// The instant `d` as UTC text "yyyy-mm-dd hh:nn:ss", the form in which the service
// reads the bounds of the time window. A date picker hands over local wall-clock
// time; the Date already holds the instant, so only the UTC fields are written.
export function toUTCText(d: Date): string {
  if (Number.isNaN(d.getTime())) throw new Error('invalid date')
  const y = d.getUTCFullYear()
  if (y < 0 || y > 9999) throw new Error('year out of range')
  return (
    `${pad(y, 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`
  )
}

// Nanoseconds as a short duration text for the timeline: three significant digits,
// "0s" for zero, a leading "-" for negative values.
export function formatNanos(ns: number): string {
  if (ns === 0) return '0s'
  if (ns < 0) return '-' + formatNanos(-ns)
  const units: [number, string][] = [
    [1e9, 's'],
    [1e6, 'ms'],
    [1e3, 'µs'],
    [1, 'ns'],
  ]
  for (const [scale, unit] of units) {
    if (ns >= scale || unit === 'ns') {
      const v = ns / scale
      const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2
      return `${Number(v.toFixed(digits))}${unit}`
    }
  }
  return `${ns}ns`
}

// A decimal text of nanoseconds as a BigInt; empty or malformed text gives 0n.
export function parseNanos(text: string): bigint {
  return /^-?\d+$/.test(text.trim()) ? BigInt(text.trim()) : 0n
}

import { describe, expect, it } from 'vitest'
import { formatNanos, parseNanos, toUTCText } from '../../src/lib/time'
import { decades } from '../../src/lib/charts'

describe('toUTCText', () => {
  // The instants are built from UTC fields, so the cases hold in any local zone; the
  // runner also pins TZ to a zone east of UTC (see the zone case below).
  const cases: { name: string; at: Date; want: string }[] = [
    { name: 'plain', at: new Date(Date.UTC(2025, 3, 1, 10, 0, 0)), want: '2025-04-01 10:00:00' },
    { name: 'padding', at: new Date(Date.UTC(2025, 0, 2, 3, 4, 5)), want: '2025-01-02 03:04:05' },
    { name: 'milliseconds dropped', at: new Date(Date.UTC(2025, 11, 31, 23, 59, 59, 999)), want: '2025-12-31 23:59:59' },
    { name: 'before 1970', at: new Date(Date.UTC(1969, 6, 20, 20, 17, 40)), want: '1969-07-20 20:17:40' },
    { name: 'leap day', at: new Date(Date.UTC(2024, 1, 29, 12, 0, 0)), want: '2024-02-29 12:00:00' },
  ]
  for (const c of cases) {
    it(c.name, () => expect(toUTCText(c.at)).toBe(c.want))
  }

  it('converts the local wall-clock time a picker gives', () => {
    // The picker builds its Date from local fields; the runner pins TZ to UTC+8.
    const offsetHours = -new Date(2025, 3, 1).getTimezoneOffset() / 60
    expect(offsetHours).toBe(8)
    expect(toUTCText(new Date(2025, 3, 1, 18, 0, 0))).toBe('2025-04-01 10:00:00')
    expect(toUTCText(new Date(2025, 3, 1, 3, 0, 0))).toBe('2025-03-31 19:00:00')
  })

  it('crosses the date line backwards', () => {
    expect(toUTCText(new Date('2025-01-01T05:30:00+08:00'))).toBe('2024-12-31 21:30:00')
  })

  it('refuses an invalid date', () => {
    expect(() => toUTCText(new Date('nonsense'))).toThrow('invalid date')
  })
})

describe('formatNanos', () => {
  const cases: [number, string][] = [
    [0, '0s'],
    [999, '999ns'],
    [1234, '1.23µs'],
    [1234567, '1.23ms'],
    [12_300_000, '12.3ms'],
    [150_000_000_000, '150s'],
    [1_500_000_000, '1.5s'],
    [-5, '-5ns'],
  ]
  for (const [ns, want] of cases) {
    it(`${ns} ns`, () => expect(formatNanos(ns)).toBe(want))
  }
})

describe('parseNanos', () => {
  it('keeps every digit of an epoch time', () => {
    expect(parseNanos('1743501600123456789')).toBe(1743501600123456789n)
  })
  it('reads malformed text as zero', () => {
    for (const s of ['', 'abc', '1.5', '12e3']) expect(parseNanos(s)).toBe(0n)
  })
  it('reads negative values', () => {
    expect(parseNanos('-42')).toBe(-42n)
  })
})

describe('decades', () => {
  it.each([
    [0.5, 2000, [1, 10, 100, 1000]],
    [1, 1000, [1, 10, 100, 1000]],
    [0.001, 0.05, [0.001, 0.01]],
    // Within one decade: 1-2-5 steps.
    [1000, 10000 - 1, [1000, 2000, 5000]],
    [3, 7, [5]],
    [0, 10, []],
    [5, 5, []],
  ])('within [%d, %d]', (min, max, want) => {
    const got = decades(min, max)
    expect(got.length).toBe(want.length)
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i], 12))
  })
})

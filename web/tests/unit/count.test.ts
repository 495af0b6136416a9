import { describe, expect, it } from 'vitest'
import { pagerTotal, totalText } from '../../src/lib/count'

describe('totalText', () => {
  const cases: { total: number; estimated: boolean; locale: string; want: string }[] = [
    { total: 0, estimated: false, locale: 'en-US', want: '0' },
    { total: 1234567, estimated: false, locale: 'en-US', want: '1,234,567' },
    { total: 10000, estimated: true, locale: 'en-US', want: '10,000+' },
    { total: 10000, estimated: true, locale: 'zh-CN', want: '10,000+' },
    { total: -1, estimated: true, locale: 'en-US', want: '0+' },
  ]
  for (const c of cases) {
    it(`${c.total} ${c.estimated ? 'estimated' : 'exact'} in ${c.locale}`, () =>
      expect(totalText(c.total, c.estimated, c.locale)).toBe(c.want))
  }
})

describe('pagerTotal', () => {
  it('keeps an exact total', () => expect(pagerTotal(40, false, 2, 20, 20)).toBe(40))
  it('opens the next page after a full page of a lower bound', () => expect(pagerTotal(10000, true, 500, 20, 20)).toBe(10001))
  it('keeps a lower bound that reaches further', () => expect(pagerTotal(10000, true, 3, 20, 20)).toBe(10000))
  it('ends at a short page', () => expect(pagerTotal(10000, true, 600, 20, 7)).toBe(10000))
})

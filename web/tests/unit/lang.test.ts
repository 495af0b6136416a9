import { describe, expect, it } from 'vitest'
import { browserLang } from '../../src/i18n'

describe('browserLang', () => {
  it.each([
    [['zh-CN', 'en'], 'zh'],
    [['zh-TW'], 'zh'],
    [['ZH'], 'zh'],
    [['en-US', 'zh-CN'], 'en'],
    [['de-DE'], 'en'],
    [[], 'en'],
  ])('%j gives %s', (langs, want) => expect(browserLang(langs)).toBe(want))
})

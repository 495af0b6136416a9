import { describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { curlCommand, queryOf, shellQuote } from '../../src/lib/curl'

// The words a POSIX shell makes of a command line, read back through sh itself.
function shellWords(cmd: string): string[] {
  const out = execFileSync('sh', ['-c', `for w in ${cmd.replace(/^curl /, '')}; do printf '%s\\0' "$w"; done`], { encoding: 'utf8' })
  return out.split('\0').slice(0, -1)
}

describe('shellQuote', () => {
  it.each([
    ['plain', "'plain'"],
    ["it's", "'it'\\''s'"],
    ["''", "''\\'''\\'''"],
    ['$HOME `x` "q" \\n', "'$HOME `x` \"q\" \\n'"],
    ['', "''"],
  ])('%j', (text, want) => {
    expect(shellQuote(text)).toBe(want)
    // The shell reads back exactly the text.
    expect(shellWords(`curl ${shellQuote(text)}`)).toEqual([text])
  })
})

describe('queryOf', () => {
  it.each([
    ['', ''],
    ['{"page":1,"q":"a b&c"}', 'page=1&q=a+b%26c'],
    ['{"id":[1,2],"f":{"s":"open"},"n":null}', 'id=1&id=2&f=%7B%22s%22%3A%22open%22%7D&n=null'],
    ['page=2&size=10', 'page=2&size=10'],
    ['?page=2', 'page=2'],
    ['[1,2]', '[1,2]'],
  ])('%j', (args, want) => expect(queryOf(args)).toBe(want))
})

describe('curlCommand', () => {
  it('puts GET arguments in the query string', () => {
    const cmd = curlCommand({ method: 'get', host: 'order', path: '/api/order/list', args: '{"page":1,"who":"O\'Brien"}' })
    expect(cmd).toBe("curl 'http://order/api/order/list?page=1&who=O%27Brien'")
    expect(shellWords(cmd)).toEqual(['http://order/api/order/list?page=1&who=O%27Brien'])
  })

  it('adds to a path that has a query already, and names DELETE', () => {
    expect(curlCommand({ method: 'DELETE', host: 'user', path: '/api/user?x=1', args: '{"id":7}' })).toBe(
      "curl -X DELETE 'http://user/api/user?x=1&id=7'",
    )
  })

  it('sends a JSON body for POST, quotes kept intact', () => {
    const args = '{"name":"it\'s","note":"a \\"b\\""}'
    const cmd = curlCommand({ method: 'POST', host: 'payment', path: 'api/pay/submit', args })
    expect(shellWords(cmd)).toEqual(['-X', 'POST', 'http://payment/api/pay/submit', '-H', 'Content-Type: application/json', '--data-raw', args])
  })

  it('sends non-JSON text as recorded, and no body when there are no arguments', () => {
    expect(shellWords(curlCommand({ method: 'PUT', host: 's', path: '/f', args: 'a=1&b=2' }))).toEqual(['-X', 'PUT', 'http://s/f', '--data-raw', 'a=1&b=2'])
    expect(curlCommand({ method: 'POST', host: 's', path: '/f', args: '' })).toBe("curl -X POST 'http://s/f'")
    expect(curlCommand({ method: '', host: '', path: '/f', args: '' })).toBe("curl 'http://localhost/f'")
  })
})

// Everything the browser tests stand on: a private MariaDB, a test certificate
// authority, an HTTPS stand-in of the user-management service, and the real vantreld
// binary started on a free loopback port.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import https from 'node:https'
import net from 'node:net'
import path from 'node:path'

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

export function startMariaDB(script, dir) {
  const port = execFileSync(script, ['start', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim()
  return { port: Number(port), stop: () => execFileSync(script, ['stop', dir], { stdio: 'inherit' }) }
}

// A certificate authority of the test's own and a server certificate for 127.0.0.1.
export function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true })
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] })
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=vantreld GUI test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ums.key', '-out', 'ums.csr', '-subj', '/CN=127.0.0.1')
  fs.writeFileSync(path.join(dir, 'ums.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n')
  run('x509', '-req', '-in', 'ums.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'ums.pem',
    '-days', '2', '-extfile', 'ums.ext')
  return { ca: path.join(dir, 'ca.pem'), key: path.join(dir, 'ums.key'), cert: path.join(dir, 'ums.pem') }
}

export const kUser = 'alice'
export const kPassword = 'correct-horse-battery'

// The user-management stand-in: the login form and the login call, one user.
export function startFakeUMS(certs) {
  const calls = []
  const server = https.createServer({ key: fs.readFileSync(certs.key), cert: fs.readFileSync(certs.cert) }, (req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => {
      const url = new URL(req.url, 'https://127.0.0.1')
      calls.push({ method: req.method, path: url.pathname, query: url.searchParams, form: new URLSearchParams(body) })
      const send = (env) => {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(env))
      }
      if (req.method === 'GET' && url.pathname === '/api/um/login/spec') {
        return send({
          code: 200,
          data: {
            auths: [{ id: 1, type: 'password', args: [
              { id: 'username', icon: 'user', type: 'text', label: '用户名', hint: '工号或邮箱' },
              { id: 'password', icon: 'lock', type: 'password', label: '密码', hint: '至少8位' },
            ] }],
            mfa: 0,
          },
        })
      }
      if (req.method === 'POST' && url.pathname === '/api/um/login') {
        const form = new URLSearchParams(body)
        if (form.get('username') === kUser && form.get('password') === kPassword) {
          return send({ code: 200, data: { id: 7, token: `ums-${Date.now()}-${Math.random().toString(36).slice(2)}` } })
        }
        return send({ code: 403, mesg: '用户名或密码错误' })
      }
      res.writeHead(404)
      res.end()
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ base: `https://127.0.0.1:${server.address().port}`, calls, stop: () => server.close() })
    })
  })
}

// The real service with a configuration of its own (extra: further lines of it);
// resolves once /api/version answers.
export async function startService({ exe, dir, gui, dbPort, ums, ca, tz, extra = [] }) {
  const port = await freePort()
  fs.mkdirSync(dir, { recursive: true })
  const conf = path.join(dir, 'vantreld.yaml')
  fs.writeFileSync(conf, [
    `port: ${port}`,
    'dsn:',
    '  host: 127.0.0.1',
    `  port: ${dbPort}`,
    '  user: root',
    '  pass: ""',
    '  name: vantrel',
    `gui_path: ${gui}`,
    'logging:',
    `  path: ${path.join(dir, 'log')}`,
    `ums: ${ums}`,
    ...extra,
    '',
  ].join('\n'))
  const log = fs.openSync(path.join(dir, 'vantreld.log'), 'w')
  const child = spawn(exe, ['-conf', conf], {
    env: { ...process.env, SSL_CERT_FILE: ca, TZ: tz },
    stdio: ['ignore', log, log],
  })
  let exited = null
  child.on('exit', (code, signal) => (exited = { code, signal }))
  const base = `http://127.0.0.1:${port}`
  const deadline = Date.now() + 60_000
  for (;;) {
    if (exited) throw new Error(`vantreld exited (${JSON.stringify(exited)}); see ${path.join(dir, 'vantreld.log')}`)
    try {
      const res = await fetch(`${base}/api/version`)
      if (res.ok) break
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('vantreld did not answer within 60 s')
    await new Promise((r) => setTimeout(r, 200))
  }
  return {
    port,
    base,
    stop: () =>
      new Promise((resolve) => {
        if (exited) return resolve()
        child.on('exit', () => resolve())
        child.kill('SIGTERM')
        setTimeout(() => child.kill('SIGKILL'), 5000).unref()
      }),
  }
}

// The envelope of one API call; the data, or a thrown error with the code and message.
export async function api(base, method, p, params = {}) {
  const q = new URLSearchParams(params).toString()
  const init = { method }
  let url = base + p
  if (method === 'POST') {
    init.body = q
    init.headers = { 'Content-Type': 'application/x-www-form-urlencoded' }
  } else if (q) url += `?${q}`
  const env = await (await fetch(url, init)).json()
  if (env.code !== 200) throw new Error(`${method} ${p}: ${env.code} ${env.mesg ?? ''}`)
  return env.data
}

// Posts records to /api/submit; times are BigInts, written as exact JSON integers.
export async function submit(base, records) {
  const body = JSON.stringify(records, (_, v) => (typeof v === 'bigint' ? `__big__${v}` : v)).replace(
    /"__big__(-?\d+)"/g,
    '$1',
  )
  const res = await fetch(`${base}/api/submit`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })
  const env = await res.json()
  if (env.code !== 200) throw new Error(`submit: ${env.code} ${env.mesg ?? ''}`)
}

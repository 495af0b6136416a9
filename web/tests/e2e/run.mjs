// Browser tests of the web GUI: Debian's chromium, headless, driven by playwright-core,
// against the real vantreld binary with a private MariaDB and an HTTPS stand-in of the
// user-management service.
//
//   node web/tests/e2e/run.mjs --vantreld PATH --gui DIR --out DIR [--only NAME]
//
// Screenshots of each main view go to OUT/screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { api, makeCertificates, kPassword, kUser, startFakeUMS, startMariaDB, startService, submit } from './harness.mjs'
import { facts, kDeepTrace, kBigTrace, kPhones, kPlainCount, seed } from './seed.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '../../..')
const opts = { vantreld: '', gui: '', out: '', only: '' }
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]
if (!opts.vantreld || !opts.gui || !opts.out) {
  console.error('usage: run.mjs --vantreld PATH --gui DIR --out DIR [--only NAME]')
  process.exit(2)
}
const kTZ = 'Asia/Shanghai'
const out = path.resolve(opts.out)
const shots = path.join(out, 'screenshots')
fs.rmSync(out, { recursive: true, force: true })
fs.mkdirSync(shots, { recursive: true })

// The first address of this machine that is not loopback: requests from it are not
// from a trusted network, so the GUI has to log in.
function outsideAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address
  }
  return ''
}

const cleanups = []
let failed = 0
const results = []

async function main() {
  const db = startMariaDB(path.join(root, 'scripts/mariadb-local'), path.join(out, 'mariadb'))
  cleanups.push(db.stop)
  const certs = makeCertificates(path.join(out, 'certs'))
  const ums = await startFakeUMS(certs)
  cleanups.push(ums.stop)
  const svc = await startService({
    exe: opts.vantreld, dir: path.join(out, 'service'), gui: path.resolve(opts.gui),
    dbPort: db.port, ums: ums.base, ca: certs.ca, tz: kTZ,
  })
  cleanups.push(svc.stop)
  const now = BigInt(Date.now()) * 1_000_000n
  const data = seed(now)
  await submit(svc.base, data.records)
  console.log(`service on ${svc.base}, ${data.records.length} records submitted`)

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    // playwright-core gives every launch a fresh --user-data-dir of its own (and refuses
    // one passed here), removed when the browser closes.
  })
  cleanups.push(() => browser.close())

  const base = svc.base
  let shotNo = 0
  let lastPage = null
  const shot = async (page, name) => page.screenshot({ path: path.join(shots, `${String(++shotNo).padStart(2, '0')}-${name}.png`), fullPage: false })
  // A fresh browser context (empty sessionStorage) on a laptop-sized screen.
  async function fresh(extra = {}) {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: kTZ, locale: 'zh-CN', ...extra })
    cleanups.push(() => ctx.close().catch(() => {}))
    const page = await ctx.newPage()
    lastPage = page
    page.setDefaultTimeout(15_000)
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    page.on('console', (m) => m.type() === 'error' && !/Failed to load resource/.test(m.text()) && errors.push(m.text()))
    page.errors = errors
    return { ctx, page }
  }
  const tokenOf = (page) => page.evaluate(() => sessionStorage.getItem('vantreld.token'))
  const rowCount = (page) => page.locator('tbody tr.el-table__row').count()
  const tableReady = (page) => page.waitForSelector('tbody tr.el-table__row')
  const headers = (page) => page.locator('.el-table__header-wrapper th .cell').allInnerTexts()
  async function suggestions(page) {
    // The list once its answer is in: while it loads, it holds one item, a spinner.
    const list = page.locator('.el-autocomplete-suggestion:visible:not(.is-loading) li')
    await list.first().waitFor()
    return list.allInnerTexts()
  }
  async function openAdd(page, kind) {
    await page.click('[data-test=add-filter]')
    await page.click(`[data-test=kind-${kind}]`)
  }
  const tag = (page, key) => page.locator(`[data-test="tag-${key}"]`)
  // Holds the next API request whose URL passes `match` until release(answer) is
  // called; answer(route) then answers it. `held` resolves once the request is held.
  async function holdNext(page, match) {
    let held, release
    const heldP = new Promise((r) => (held = r))
    const gate = new Promise((r) => (release = r))
    let taken = false
    await page.route('**/api/**', async (route) => {
      if (taken || !match(new URL(route.request().url()))) return route.fallback()
      taken = true
      held()
      await (await gate)(route)
    })
    return { held: heldP, release }
  }
  // How many pixels of a canvas have exactly the failures' red (#f56c6c).
  const redPixels = (canvas) => canvas.evaluate((c) => {
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
    let n = 0
    for (let i = 0; i < px.length; i += 4) if (px[i] === 245 && px[i + 1] === 108 && px[i + 2] === 108) n++
    return n
  })
  // No request in flight (the header's busy mark is gone), and the page has drawn.
  async function settled(page) {
    await page.locator('[data-test=busy]').waitFor({ state: 'detached' })
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  }

  const tests = [
    ['token from a trusted network', async () => {
      const { page } = await fresh()
      const scripts = []
      page.on('response', async (r) => {
        if (r.request().resourceType() === 'script') scripts.push(r.body().then((b) => ({ url: r.url(), gz: zlib.gzipSync(b).length })))
      })
      await page.goto(`${base}/`)
      await page.waitForURL(/\/logs$/)
      await tableReady(page)
      const token = await tokenOf(page)
      assert.match(token, /^[A-Za-z0-9_-]{22}$/)
      // A new token shows the duration without choosing it.
      assert.deepEqual((await headers(page)).slice(0, 5), ['请求时间', '服务名称', 'API', '耗时', '追踪ID'])
      assert.equal(await rowCount(page), 20)
      await page.waitForLoadState('networkidle')
      const sizes = await Promise.all(scripts)
      const total = sizes.reduce((s, x) => s + x.gz, 0)
      console.log(`  initial JavaScript: ${sizes.length} files, ${(total / 1024).toFixed(1)} KB gzipped`)
      assert.ok(total <= 400 * 1024, `initial JavaScript ${total} bytes gzipped is over 400 KB`)
      await shot(page, 'list')
      assert.deepEqual(page.errors, [])
    }],

    ['a page of 100 rows renders within 100 ms', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs?size=100`)
      await page.waitForFunction(() => performance.getEntriesByName('vantreld:rows-in-document').some((m) => m.detail.rows === 100))
      // The first render also compiles the table's code paths; the figure that counts
      // is a page change with the data in hand, measured on a few pages.
      const figures = []
      const frames = []
      for (const p of [2, 3, 4]) {
        await page.click('.el-pagination .btn-next')
        await page.waitForURL(new RegExp(`page=${p}`))
        await page.waitForFunction((n) => performance.getEntriesByName('vantreld:rows-on-screen').some((m) => m.detail.page === n && m.detail.rows > 0), p)
        const [inDocument, onScreen] = await page.evaluate((n) => ['vantreld:rows-in-document', 'vantreld:rows-on-screen']
          .map((name) => performance.getEntriesByName(name).find((m) => m.detail.page === n).duration), p)
        figures.push(inDocument)
        frames.push(onScreen)
      }
      const rows = await rowCount(page)
      console.log(`  100-row page in the document after ${figures.map((f) => f.toFixed(1)).join(', ')} ms; ` +
        `on screen (next frame) after ${frames.map((f) => f.toFixed(1)).join(', ')} ms (${rows} rows)`)
      assert.equal(rows, 100)
      assert.ok(Math.min(...figures) < 100, `render took ${figures} ms`)
    }],

    ['paging and page size', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      const total = Number((await page.locator('.el-pagination__total').innerText()).replace(/\D/g, ''))
      assert.equal(total, data.records.length)
      const first = await page.locator('tbody tr.el-table__row').first().innerText()
      await page.click('.el-pagination .btn-next')
      await page.waitForURL(/page=2/)
      await page.waitForFunction((f) => document.querySelector('tbody tr.el-table__row')?.innerText !== f, first)
      await page.click('.el-pagination__sizes .el-select')
      await page.locator('.el-select-dropdown__item:visible', { hasText: '50' }).click()
      await page.waitForURL(/size=50/)
      assert.match(page.url(), /page=1/)
      await page.waitForFunction(() => document.querySelectorAll('tbody tr.el-table__row').length === 50)
      // Newest first: the times of the page never increase.
      const times = await page.locator('tbody tr.el-table__row td:first-child').allInnerTexts()
      for (let i = 1; i < times.length; i++) assert.ok(times[i - 1] >= times[i], `${times[i - 1]} before ${times[i]}`)
    }],

    ['adding each filter kind with its suggestions', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      const t = await tokenOf(page)

      await openAdd(page, 'svc')
      await page.click('input[data-test=in-svc]')
      const svcs = await suggestions(page)
      for (const s of ['gateway', 'order', 'payment', 'user']) assert.ok(svcs.includes(s), `service ${s} in ${svcs}`)
      await page.locator('.el-autocomplete-suggestion:visible li', { hasText: 'payment' }).click()
      await page.click('[data-test=filter-add]')
      await tag(page, 'svc').waitFor()
      assert.match(await tag(page, 'svc').innerText(), /payment/)
      await page.waitForFunction(() => [...document.querySelectorAll('tbody tr.el-table__row td:nth-child(2)')].every((td) => td.innerText.trim() === 'payment'))

      await openAdd(page, 'api')
      await page.click('[data-test=in-api-svc]')
      await page.locator('.el-select-dropdown__item:visible', { hasText: 'payment' }).click()
      await page.fill('input[data-test=in-api]', 'ref')
      const paths = await suggestions(page)
      assert.deepEqual(paths, ['/api/pay/refund'])
      await page.locator('.el-autocomplete-suggestion:visible li', { hasText: '/api/pay/refund' }).click()
      await page.click('[data-test=filter-add]')
      await tag(page, 'api').waitFor()
      // The list and the scatter redraw for the new filter before the next dialog opens.
      await settled(page)

      await openAdd(page, 'idx')
      await page.click('input[data-test=in-key]')
      const keys = await suggestions(page)
      assert.ok(keys.includes('user_login'))
      // Chosen with the keyboard: on a loaded machine the list may still be moving into
      // place when a click comes.
      for (let i = 0; i <= keys.indexOf('user_login'); i++) await page.press('input[data-test=in-key]', 'ArrowDown')
      await page.press('input[data-test=in-key]', 'Enter')
      await page.waitForFunction(() => document.querySelector('input[data-test=in-key]')?.value === 'user_login')
      await page.fill('input[data-test=in-val]', '1380013800')
      const vals = await suggestions(page)
      assert.deepEqual(vals, kPhones.filter((p) => p.includes('1380013800')).sort())
      await page.locator('.el-autocomplete-suggestion:visible li', { hasText: kPhones[1] }).click()
      await page.click('[data-test=filter-add]')
      await tag(page, 'idx.user_login').waitFor()
      assert.match(await tag(page, 'idx.user_login').innerText(), new RegExp(`user_login:${kPhones[1]}`))

      // The list is what the service counts for these filters.
      const want = await api(base, 'GET', '/api/logs', { t, limit: 100 })
      assert.ok(want.total > 0, 'the three filters still match records')
      await page.waitForFunction((n) => document.querySelector('.el-pagination__total')?.innerText.replace(/\D/g, '') === String(n), want.total)
      await shot(page, 'filters')

      // A time window picked in local time (UTC+8) reaches the service as UTC and comes
      // back in the server's local time (also UTC+8): the same wall-clock texts.
      // Adds a time window typed as local wall-clock texts.
      async function addWindow(from, to) {
        await openAdd(page, 'time')
        const inputs = page.locator('.el-dialog .el-range-input')
        await inputs.nth(0).click()
        await inputs.nth(0).fill(from)
        await inputs.nth(0).press('Enter')
        await inputs.nth(1).fill(to)
        await inputs.nth(1).press('Enter')
        await page.click('[data-test=filter-add]')
      }
      await addWindow('2025-04-01 18:00:00', '2025-04-02 09:30:15')
      await tag(page, 'since').waitFor()
      assert.match(await tag(page, 'since').innerText(), /从2025-04-01 18:00:00/)
      assert.match(await tag(page, 'until').innerText(), /到2025-04-02 09:30:15/)
      const scope = await api(base, 'GET', '/api/scope', { t })
      assert.equal(BigInt(scope.since), BigInt(Date.UTC(2025, 3, 1, 10, 0, 0)) * 1_000_000n)
      assert.equal(BigInt(scope.until), BigInt(Date.UTC(2025, 3, 2, 1, 30, 15)) * 1_000_000n)
      await page.waitForFunction(() => document.querySelector('.el-table__empty-text') !== null)
      // An end the service cannot hold (past 2262): the window is one change, so neither
      // bound moves, on the service or in the tags.
      await addWindow('2025-05-01 08:00:00', '2300-01-01 00:00:00')
      await page.locator('.el-message--error').first().waitFor()
      assert.equal(BigInt((await api(base, 'GET', '/api/scope', { t })).since), BigInt(Date.UTC(2025, 3, 1, 10, 0, 0)) * 1_000_000n)
      assert.match(await tag(page, 'since').innerText(), /从2025-04-01 18:00:00/)
      assert.match(await tag(page, 'until').innerText(), /到2025-04-02 09:30:15/)
      await page.keyboard.press('Escape')
      await page.locator('[data-test=filter-form]').waitFor({ state: 'hidden' })

      // Removing tags: the list comes back.
      for (const key of ['since', 'until', 'idx.user_login', 'api', 'svc']) {
        await tag(page, key).locator('.el-tag__close').click()
        await tag(page, key).waitFor({ state: 'detached' })
      }
      await page.waitForFunction((n) => document.querySelector('.el-pagination__total')?.innerText.replace(/\D/g, '') === String(n), data.records.length)

      // Trace: the GUI follows it, and the other filters show as not in force.
      await openAdd(page, 'svc')
      await page.fill('input[data-test=in-svc]', 'order')
      await page.click('[data-test=filter-add]')
      await tag(page, 'svc').waitFor()
      await openAdd(page, 'trace')
      await page.fill('input[data-test=in-trace]', data.deepRoot)
      await page.click('[data-test=filter-add]')
      await page.waitForURL(/\/trace\//)
      await page.click('[data-test=back]')
      await tag(page, 'trace').waitFor()
      assert.equal(await tag(page, 'trace').getAttribute('data-stat'), '1')
      assert.equal(await tag(page, 'svc').getAttribute('data-stat'), '0')
      await page.waitForFunction(() => document.querySelector('.el-pagination__total')?.innerText.replace(/\D/g, '') === '6')
      // The trace keeps its order: no sort to choose.
      assert.equal(await page.locator('[data-test=sort-spent] input').isDisabled(), true)
      await shot(page, 'trace-filter')
      await tag(page, 'trace').locator('.el-tag__close').click()
      await page.waitForFunction(() => document.querySelector('[data-test="tag-svc"]')?.dataset.stat === '1')
      assert.deepEqual(page.errors, [])
    }],

    ['choosing and ordering columns', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      await page.click('[data-test=columns]')
      const left = page.locator('[data-test=columns-dialog] .el-transfer-panel').nth(0)
      // The duration is chosen already.
      await page.locator('[data-test=columns-dialog] li[data-test="order-spent_nano"]').waitFor()
      for (const label of ['user_login (index.user_login)', 'role (prop.role)']) {
        await left.locator('.el-transfer-panel__item', { hasText: label }).click()
      }
      await page.locator('[data-test=columns-dialog] .el-transfer__buttons button').nth(1).click()
      // Whatever order the transfer gave, the last chosen column moves to the front.
      const order = await page.locator('[data-test=columns-dialog] li[data-test^="order-"]').evaluateAll((els) => els.map((e) => e.dataset.test.slice(6)))
      assert.deepEqual([...order].sort(), ['index.user_login', 'prop.role', 'spent_nano'])
      const last = order[order.length - 1]
      for (let i = 0; i < order.length - 1; i++) await page.click(`[data-test="up-${last}"]`)
      const want = [last, ...order.slice(0, -1)]
      await page.click('[data-test=columns-save]')
      const names = { 'prop.role': 'role', spent_nano: '耗时', 'index.user_login': 'user_login' }
      await page.waitForFunction((n) => document.querySelectorAll('.el-table__header-wrapper th .cell')[3]?.textContent === n, names[want[0]])
      const head = await headers(page)
      assert.deepEqual(head.slice(0, 7), ['请求时间', '服务名称', 'API', ...want.map((id) => names[id]), '追踪ID'])
      const t = await tokenOf(page)
      const cols = await api(base, 'GET', '/api/cols', { t })
      assert.deepEqual(cols.sel.map((c) => c.id), want)
      const cells = await page.locator('tbody tr.el-table__row').first().locator('td').allInnerTexts()
      const cell = (id) => cells[3 + want.indexOf(id)].trim()
      assert.match(cell('spent_nano'), /^\d+(\.\d+)?(ns|µs|ms|s)$/)
      assert.ok(kPhones.includes(cell('index.user_login')) || cell('index.user_login') === '', cell('index.user_login'))
      await shot(page, 'columns')
    }],

    ['a record detail with its JSON reply', async () => {
      const { ctx, page } = await fresh()
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
      // Page 2 holds plain records only, which have properties.
      await page.goto(`${base}/logs?page=2`)
      await tableReady(page)
      const row = page.locator('tbody tr.el-table__row').nth(3)
      await row.locator('td').nth(1).click()
      await page.waitForURL(/\/logs\/00-/)
      const id = decodeURIComponent(page.url().split('/logs/')[1].split(/[/?]/)[0])
      await page.locator('[data-test=detail] .el-descriptions').first().waitFor()
      const groups = await page.locator('[data-test=detail] .el-descriptions').count()
      assert.ok(groups >= 3, `${groups} groups`)
      const reply = page.locator('[data-test=reply-json]')
      await reply.waitFor()
      assert.match(await reply.innerText(), /code: 200/)
      assert.match(await page.locator('[data-test=args-json]').innerText(), /\n {2}"page": 1,/)
      await page.locator('[data-test=props-table]').waitFor()
      // Collapsing the reply hides its members.
      await reply.locator('[data-test=json-toggle]').first().click()
      assert.doesNotMatch(await reply.innerText(), /code: 200/)
      await page.click('[data-test=copy-id]')
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), id)
      await page.click('[data-test=copy-trace]')
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), id.split('-')[1])
      await shot(page, 'detail')
      assert.deepEqual(page.errors, [])
    }],

    ['following a trace of several levels and its waterfall', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      await page.locator('tbody tr.el-table__row', { hasText: kDeepTrace.slice(0, 8) }).first().locator('[data-test=follow]').click()
      await page.waitForURL(/\/trace\/00-/)
      await page.waitForFunction(() => document.querySelectorAll('[data-test=span-row]').length === 6)
      const rows = await page.locator('[data-test=span-row]').evaluateAll((els) =>
        els.map((e) => ({ id: e.dataset.id.split('-')[2], depth: Number(e.dataset.depth), top: parseFloat(e.style.top),
          left: parseFloat(e.querySelector('[data-test=bar]').style.left), width: parseFloat(e.querySelector('[data-test=bar]').style.width) })))
      rows.sort((a, b) => a.top - b.top)
      assert.deepEqual(rows.map((r) => [r.id.slice(-1), r.depth]), [['1', 0], ['2', 1], ['3', 2], ['4', 3], ['5', 2], ['6', 1]])
      // gateway spans the whole trace; payment starts 10.000456 ms into 90 ms.
      assert.equal(rows[0].left, 0)
      assert.equal(rows[0].width, 100)
      assert.ok(Math.abs(rows[2].left - (10_000_456 / 90_000_000) * 100) < 0.01, `payment left ${rows[2].left}`)
      assert.ok(Math.abs(rows[2].width - (30 / 90) * 100) < 0.01, `payment width ${rows[2].width}`)
      await shot(page, 'trace')
      // The timeline's endpoint sits behind the access check and takes trace ids only.
      const t = await tokenOf(page)
      const spansOf = (params) => fetch(`${base}/api/spans?${new URLSearchParams(params)}`).then((r) => r.json())
      assert.equal((await spansOf({ t: 'no-such-token', trace: data.deepRoot })).code, 401)
      assert.equal((await spansOf({ t, trace: '00-%-01' })).code, 400)
      const spans = (await spansOf({ t, trace: kDeepTrace })).data.spans
      assert.equal(spans.length, 6)
      // Parents first, and nanoseconds kept exactly: order starts 2.000123 ms after gateway.
      assert.deepEqual(spans.map((x) => x.depth), [0, 1, 1, 2, 2, 3])
      const order = spans.find((x) => x.span === '0000000000000002')
      assert.equal(BigInt(order.start_nano) - BigInt(spans[0].start_nano), 2_000_123n)
      await page.locator('[data-test=span-row]', { hasText: 'bank' }).click()
      await page.waitForURL(/span=00-/)
      await page.locator('[data-test=detail] [data-test=reply-json]').waitFor()
      assert.match(await page.locator('[data-test=detail]').innerText(), /bank/)
      await shot(page, 'trace-detail')

      // 1,000 spans: only the rows in view are in the page, and scrolling stays smooth.
      await page.goto(`${base}/trace/${data.bigRoot}`)
      await page.waitForFunction(() => document.querySelector('[data-test=span-count]')?.innerText.startsWith('1000'))
      const inPage = await page.locator('[data-test=span-row]').count()
      assert.ok(inPage > 10 && inPage < 80, `${inPage} rows in the page`)
      const frames = await page.evaluate(async () => {
        const el = document.querySelector('[data-test=waterfall]')
        const times = []
        let last = performance.now()
        for (let i = 0; i < 60; i++) {
          el.scrollTop += 500
          await new Promise((r) => requestAnimationFrame(r))
          const now = performance.now()
          times.push(now - last)
          last = now
        }
        return times
      })
      frames.sort((a, b) => a - b)
      const median = frames[Math.floor(frames.length / 2)]
      const p90 = frames[Math.floor(frames.length * 0.9)]
      const after = await page.locator('[data-test=span-row]').count()
      console.log(`  1000-span trace: ${inPage} rows in the page (${after} after scrolling), scroll frames median ${median.toFixed(1)} ms, p90 ${p90.toFixed(1)} ms`)
      assert.ok(after < 80, `${after} rows in the page after scrolling`)
      assert.ok(median < 200, `scroll frames median ${median} ms`)
      // At the bottom, the last span of the tree is drawn.
      await page.evaluate(() => { const el = document.querySelector('[data-test=waterfall]'); el.scrollTop = el.scrollHeight })
      await page.waitForFunction(() => [...document.querySelectorAll('[data-test=span-row]')].some((r) => parseFloat(r.style.top) === 999 * 30))
      await shot(page, 'trace-1000')
      assert.deepEqual(page.errors, [])
    }],

    ['deep links open the same view in a fresh page', async () => {
      const { page: first } = await fresh()
      await first.goto(`${base}/logs`)
      await tableReady(first)
      const token = await tokenOf(first)
      const id = `00-${kDeepTrace}-0000000000000003-01`
      // A new tab holding the token: the service answers the unknown path through its
      // GUI route (redirect to the path with "/", then index.html).
      for (const [link, check] of [
        [`/trace/${data.deepRoot}?span=${id}`, async (p) => {
          await p.waitForFunction(() => document.querySelectorAll('[data-test=span-row]').length === 6)
          await p.locator('[data-test=detail] [data-test=reply-json]').waitFor()
          assert.match(await p.locator('[data-test=detail]').innerText(), new RegExp(id))
        }],
        [`/logs/${id}`, async (p) => {
          await p.locator('[data-test=detail] [data-test=reply-json]').waitFor()
          assert.match(await p.locator('[data-test=detail]').innerText(), /payment/)
        }],
        // The token's scope still follows the trace (six spans): page 2 of 4 rows holds 2.
        ['/logs?page=2&size=4', async (p) => {
          await p.waitForFunction(() => document.querySelector('.el-pager .is-active')?.innerText === '2')
          await p.waitForFunction(() => document.querySelectorAll('tbody tr.el-table__row').length === 2)
        }],
      ]) {
        const { ctx, page } = await fresh()
        await ctx.addInitScript((t) => sessionStorage.setItem('vantreld.token', t), token)
        const res = await page.goto(`${base}${link}`)
        assert.equal(res.status(), 200)
        await check(page)
        assert.equal(await tokenOf(page), token, 'the pasted link used the tab token')
        const want = new URL(`${base}${link}`)
        const got = new URL(page.url())
        assert.equal(got.pathname.replace(/\/$/, ''), want.pathname)
        assert.equal(got.search, want.search)
      }
      // The trailing-slash form that the service redirects to, asked directly.
      const { ctx, page } = await fresh()
      await ctx.addInitScript((t) => sessionStorage.setItem('vantreld.token', t), token)
      await page.goto(`${base}/logs/${id}/`)
      await page.locator('[data-test=detail] [data-test=reply-json]').waitFor()
      await shot(page, 'deep-link')
    }],

    ['switching language and theme', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      assert.equal(await page.locator('.el-pagination__total').innerText().then((s) => /共/.test(s)), true)
      await page.click('[data-test=lang]')
      await page.waitForFunction(() => document.querySelector('.el-table__header-wrapper th .cell')?.textContent === 'Start time')
      assert.match(await page.locator('.el-pagination__total').innerText(), /^[\d,]+ records$/)
      assert.match(await page.locator('[data-test=add-filter]').innerText(), /Add filter/)
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en')
      await page.click('[data-test=theme]')
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
      assert.notEqual(bg, 'rgb(242, 243, 245)')
      await shot(page, 'dark-english')
      // Both choices survive a reload.
      await page.reload()
      await tableReady(page)
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)
      assert.equal(await page.locator('.el-table__header-wrapper th .cell').first().textContent(), 'Start time')
      // A narrow screen.
      await page.setViewportSize({ width: 390, height: 844 })
      await page.click('[data-test=lang]')
      await page.click('[data-test=theme]')
      await page.waitForTimeout(300)
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      assert.ok(overflow <= 1, `page is ${overflow}px wider than a narrow screen`)
      await shot(page, 'narrow')
    }],

    ['an answer that arrives after the user moved on is ignored', async () => {
      // The list: page 2 is answered after page 3.
      {
        const { page } = await fresh()
        await page.goto(`${base}/logs`)
        await tableReady(page)
        const firstRow = () => page.locator('tbody tr.el-table__row').first().innerText()
        const onPage1 = await firstRow()
        const page2 = await holdNext(page, (u) => u.pathname === '/api/logs' && u.searchParams.get('page') === '2')
        await page.click('.el-pagination .btn-next')
        await page2.held
        await page.click('.el-pagination .btn-next')
        await page.waitForURL(/page=3/)
        await page.waitForFunction((f) => document.querySelector('tbody tr.el-table__row')?.innerText !== f, onPage1)
        const onPage3 = await firstRow()
        page2.release((route) => route.continue())
        await settled(page)
        assert.equal(await firstRow(), onPage3)
        assert.equal(await page.locator('.el-pager .is-active').innerText(), '3')
        assert.deepEqual(page.errors, [])
      }
      // The detail: the first record's answer, a failure, comes after the user closed
      // it and opened another record.
      {
        const { page } = await fresh()
        await page.goto(`${base}/logs`)
        await tableReady(page)
        const first = await holdNext(page, (u) => u.pathname.startsWith('/api/log/'))
        await page.locator('tbody tr.el-table__row').nth(0).locator('td').nth(1).click()
        await first.held
        await page.click('.el-drawer__close-btn')
        await page.waitForURL(/\/logs\/?$/)
        await page.locator('tbody tr.el-table__row').nth(1).locator('td').nth(1).click()
        await page.waitForURL(/\/logs\/00-/)
        const second = decodeURIComponent(page.url().split('/logs/')[1].split(/[/?]/)[0])
        await page.locator('[data-test=detail] [data-test=reply-json]').waitFor()
        first.release((route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 500, mesg: 'late answer' }) }))
        await settled(page)
        assert.equal(await page.locator('.el-message--error').count(), 0, 'a failure of the record left behind is not reported')
        assert.match(await page.locator('[data-test=detail]').innerText(), new RegExp(second))
      }
      // The trace: the spans of a trace the user went back from arrive last, cut short.
      {
        const { page } = await fresh()
        await page.goto(`${base}/trace/${data.deepRoot}`)
        await page.waitForFunction(() => document.querySelectorAll('[data-test=span-row]').length === 6)
        const left = await holdNext(page, (u) => u.pathname === '/api/spans')
        await page.locator('[data-test=span-row]', { hasText: 'bank' }).click()
        await page.click('[data-test=detail-follow]')
        await left.held
        const back = page.waitForResponse((r) => new URL(r.url()).searchParams.get('trace') === data.deepRoot)
        await page.goBack()
        await back
        await page.waitForFunction(() => document.querySelectorAll('[data-test=span-row]').length === 6)
        left.release(async (route) => {
          const res = await route.fetch()
          const env = await res.json()
          env.data.spans = env.data.spans.slice(0, 2)
          await route.fulfill({ response: res, json: env })
        })
        await settled(page)
        assert.equal(await page.locator('[data-test=span-row]').count(), 6)
        assert.match(await page.locator('[data-test=span-count]').innerText(), /^6 /)
        assert.deepEqual(page.errors, [])
      }
    }],

    ['a 401 leads back to the login', async () => {
      const { ctx, page } = await fresh()
      await ctx.addInitScript(() => sessionStorage.setItem('vantreld.token', 'no-such-token-000000000'))
      await page.goto(`${base}/logs/${data.deepRoot}`)
      await page.waitForURL(/\/login/)
      await page.locator('[data-test=expired]').waitFor()
      assert.match(await page.locator('[data-test=expired]').innerText(), /401/)
      assert.equal(await tokenOf(page), null)
      const redirect = new URL(page.url()).searchParams.get('redirect')
      assert.equal(redirect.replace(/\/$/, ''), `/logs/${data.deepRoot}`)
      await shot(page, 'expired')
      // From a trusted network the login page offers a token without login, and the user
      // lands where the 401 happened.
      await page.click('[data-test=trusted]')
      await page.waitForURL(new RegExp(`/logs/${data.deepRoot}`))
      await page.locator('[data-test=detail] [data-test=reply-json]').waitFor()
    }],

    ['logging in through the user-management service', async () => {
      const outside = outsideAddress()
      assert.ok(outside, 'this machine has a non-loopback IPv4 address to come from')
      const far = `http://${outside}:${svc.port}`
      const { page } = await fresh()
      await page.goto(`${far}/logs?page=2`)
      await page.waitForURL(/\/login/)
      const form = page.locator('[data-test=login-form]')
      await form.waitFor()
      assert.deepEqual(await form.locator('.el-form-item__label').allInnerTexts(), ['用户名', '密码'])
      assert.equal(await form.locator('input[name=username]').getAttribute('placeholder'), '工号或邮箱')
      assert.equal(await form.locator('input[name=password]').getAttribute('type'), 'password')
      assert.equal(await form.locator('.el-input__prefix .el-icon').count(), 2)
      await shot(page, 'login')
      await form.locator('input[name=username]').fill(kUser)
      await form.locator('input[name=password]').fill('wrong')
      await page.click('[data-test=login-submit]')
      await page.locator('.el-message--error', { hasText: '用户名或密码错误' }).waitFor()
      assert.match(page.url(), /\/login/)
      await form.locator('input[name=password]').fill(kPassword)
      await page.click('[data-test=login-submit]')
      await page.waitForURL(/\/logs\/?\?page=2$/)
      await tableReady(page)
      const posted = ums.calls.filter((c) => c.method === 'POST' && c.path === '/api/um/login')
      assert.equal(posted.length, 2)
      assert.equal(posted[1].form.get('realm'), 'vantrel')
      assert.equal(posted[1].form.get('username'), kUser)
      assert.match(await tokenOf(page), /^ums-/)
      await shot(page, 'after-login')
    }],

    ['list controls: duration bounds, failed only, sort by duration, failed rows marked', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      const all = facts(data.records)
      const failedIds = new Set(all.filter((f) => f.failed).map((f) => f.id))
      const waitTotal = (n) => page.waitForFunction((want) => document.querySelector('[data-test=total]')?.innerText.replace(/\D/g, '') === String(want), n)
      // Failed rows are marked, the others not.
      const marks = await page.locator('tbody tr.el-table__row').evaluateAll((trs) => trs.map((tr) => [tr.dataset.id, tr.dataset.failed === '1', !!tr.querySelector('[data-test=failed-mark]')]))
      assert.ok(marks.some(([, f]) => f), 'the first page holds a failed call')
      for (const [id, failed, mark] of marks) {
        assert.equal(failed, failedIds.has(id), `row ${id} marked ${failed}`)
        assert.equal(mark, failed)
      }
      // The time column is as wide as its text, which it shows whole.
      const time = await page.locator('tbody tr.el-table__row td').first().evaluate((td) => ({ w: td.getBoundingClientRect().width, fits: td.scrollWidth <= td.clientWidth }))
      assert.ok(time.fits, 'the start time is not cut')
      assert.ok(time.w < 180, `time column ${time.w}px wide`)

      // Duration bounds, as the service reads them.
      const between = (lo, hi) => all.filter((f) => f.spent >= lo && (hi === undefined || f.spent <= hi)).length
      await page.fill('input[data-test=min-spent]', '2s')
      await page.press('input[data-test=min-spent]', 'Enter')
      await tag(page, 'min_spent').waitFor()
      await waitTotal(between(2_000_000_000n))
      await page.fill('input[data-test=max-spent]', '2.55s')
      await page.press('input[data-test=max-spent]', 'Enter')
      await tag(page, 'max_spent').waitFor()
      const bounded = between(2_000_000_000n, 2_550_000_000n)
      assert.ok(bounded > 1 && bounded < between(2_000_000_000n))
      await waitTotal(bounded)
      assert.match(await tag(page, 'max_spent').innerText(), /2\.55s/)
      await shot(page, 'duration-bounds')
      // A text the service cannot read: its message, and the bound stays.
      await page.fill('input[data-test=max-spent]', 'fast')
      await page.press('input[data-test=max-spent]', 'Enter')
      await page.locator('.el-message--error', { hasText: "'max_spent' must be a duration such as 250ms or 2s" }).waitFor()
      assert.match(await tag(page, 'max_spent').innerText(), /2\.55s/)
      await waitTotal(bounded)
      for (const key of ['min_spent', 'max_spent']) {
        await page.fill(`input[data-test=${key.replace('_', '-')}]`, '')
        await page.press(`input[data-test=${key.replace('_', '-')}]`, 'Enter')
        await tag(page, key).waitFor({ state: 'detached' })
      }
      await waitTotal(all.length)

      // Failed only.
      await page.click('[data-test=failed-only]')
      await tag(page, 'failed').waitFor()
      await waitTotal(failedIds.size)
      await page.waitForFunction(() => [...document.querySelectorAll('tbody tr.el-table__row')].every((tr) => tr.dataset.failed === '1'))
      const t = await tokenOf(page)
      assert.deepEqual((await api(base, 'GET', '/api/filter', { t })).find((f) => f.key === 'failed'), { key: 'failed', stat: 1, val: '1' })
      await shot(page, 'failed-only')
      await page.click('[data-test=failed-only]')
      await tag(page, 'failed').waitFor({ state: 'detached' })
      await waitTotal(all.length)

      // Slowest first, ties newest first; back to newest first.
      await page.click('[data-test=sort-spent]')
      await page.waitForURL(/sort=spent/)
      const slowest = [...all].sort((a, b) => (a.spent !== b.spent ? (b.spent > a.spent ? 1 : -1) : b.start > a.start ? 1 : b.start < a.start ? -1 : 0)).slice(0, 20).map((f) => f.id)
      await page.waitForFunction((first) => document.querySelector('tbody tr.el-table__row')?.dataset.id === first, slowest[0])
      assert.deepEqual(await page.locator('tbody tr.el-table__row').evaluateAll((trs) => trs.map((tr) => tr.dataset.id)), slowest)
      await page.reload()
      await tableReady(page)
      assert.equal(await page.locator('tbody tr.el-table__row').first().getAttribute('data-id'), slowest[0], 'the sort is kept in the address')
      await page.click('[data-test=sort-time]')
      await page.waitForURL(/sort=time/)
      const newest = [...all].sort((a, b) => (b.start > a.start ? 1 : -1))[0].id
      await page.waitForFunction((first) => document.querySelector('tbody tr.el-table__row')?.dataset.id === first, newest)
      assert.deepEqual(page.errors, [])
    }],

    ['the latency scatter marks failed calls and opens the call clicked', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      const all = facts(data.records)
      const failedIds = new Set(all.filter((f) => f.failed).map((f) => f.id))
      const scatter = page.locator('[data-test=scatter]')
      // The chart stands (empty) before the points arrive.
      await page.waitForFunction((n) => document.querySelector('[data-test=scatter]')?.dataset.points === String(n), Math.min(all.length, 2000))
      await scatter.locator('canvas').waitFor()
      assert.equal(Number(await scatter.getAttribute('data-failed')), failedIds.size)
      await settled(page)
      // A pixel deep inside a failed (red) point: the red of every pixel around it.
      const at = await scatter.locator('canvas').evaluate((c) => {
        const ctx = c.getContext('2d')
        const { data: px, width, height } = ctx.getImageData(0, 0, c.width, c.height)
        const red = (x, y) => {
          const i = (y * width + x) * 4
          return px[i] === 245 && px[i + 1] === 108 && px[i + 2] === 108
        }
        const scale = c.width / c.getBoundingClientRect().width
        for (let y = 2; y < height - 2; y++) {
          for (let x = 2; x < width - 2; x++) {
            let inside = true
            for (let dy = -2; dy <= 2 && inside; dy++) for (let dx = -2; dx <= 2 && inside; dx++) inside = red(x + dx, y + dy)
            if (inside) {
              const r = c.getBoundingClientRect()
              return { x: r.left + x / scale, y: r.top + y / scale }
            }
          }
        }
        return null
      })
      assert.ok(at, 'a failed point is drawn in red')
      // Under the pointer it tells its duration and failure.
      await page.mouse.move(at.x, at.y)
      const tip = await page.locator('[data-test=scatter-tip]').innerText()
      assert.match(tip, / · [\d.]+(ns|µs|ms|s) · 失败$/)
      await shot(page, 'scatter-tip')
      await page.mouse.click(at.x, at.y)
      await page.waitForURL(/\/logs\/00-/)
      const id = decodeURIComponent(page.url().split('/logs/')[1].split(/[/?]/)[0])
      assert.ok(failedIds.has(id), `the point clicked opened ${id}, a failed call`)
      await page.locator('[data-test=detail] [data-test=reply-json]').waitFor()
      assert.match(await page.locator('[data-test=detail] [data-test=reply-json]').innerText(), /code: 500/)
      await shot(page, 'scatter-detail')
      // Filters reach the scatter too: failed only leaves only red points.
      await page.click('.el-drawer__close-btn')
      await page.click('[data-test=failed-only]')
      await page.waitForFunction((n) => document.querySelector('[data-test=scatter]')?.dataset.points === String(n), failedIds.size)
      assert.equal(await scatter.getAttribute('data-failed'), String(failedIds.size))
      assert.deepEqual(page.errors, [])
    }],

    ['route overview: a table sorted by any column and the chart of a chosen route', async () => {
      const { page } = await fresh()
      await page.goto(`${base}/logs`)
      await tableReady(page)
      await page.click('[data-test=nav-routes]')
      await page.waitForURL(/\/routes/)
      await page.click('[data-test=routes-window]')
      await page.locator('.el-select-dropdown__item:visible', { hasText: '最近24小时' }).click()
      await page.waitForURL(/win=24h/)
      await page.click('[data-test=routes-svc]')
      await page.locator('.el-select-dropdown__item:visible', { hasText: 'payment' }).click()
      await page.waitForURL(/svc=payment/)
      const all = facts(data.records).filter((f) => f.svc === 'payment')
      const want = new Map()
      for (const f of all) {
        const w = want.get(f.route) ?? { calls: 0, failed: 0 }
        w.calls++
        if (f.failed) w.failed++
        want.set(f.route, w)
      }
      const rowsOf = () => page.locator('[data-test=routes-table] .el-table__body tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())))
      await page.waitForFunction((n) => document.querySelectorAll('[data-test=routes-table] .el-table__body tr').length === n, want.size)
      let rows = await rowsOf()
      for (const [svc, route, calls, share] of rows) {
        assert.equal(svc, 'payment')
        assert.ok(want.has(route), route)
        assert.equal(Number(calls), want.get(route).calls, `${route} calls`)
        assert.equal(share, `${((want.get(route).failed / want.get(route).calls) * 100).toFixed(1)}%`, `${route} failed share`)
      }
      // Most calls first.
      assert.deepEqual(rows.map((r) => Number(r[2])), [...rows.map((r) => Number(r[2]))].sort((a, b) => b - a))
      // The chosen route minute by minute.
      await page.locator('[data-test=routes-table] .el-table__body tr', { hasText: '/api/pay/refund' }).click()
      await page.waitForURL((u) => u.searchParams.get('route') === '/api/pay/refund')
      const chart = page.locator('[data-test=route-chart]')
      await chart.locator('canvas').waitFor()
      const minutes = new Set(all.filter((f) => f.route === '/api/pay/refund').map((f) => f.start / 60_000_000_000n))
      assert.ok(minutes.size > 10)
      assert.equal(Number(await chart.getAttribute('data-minutes')), minutes.size)
      const legend = await chart.locator('.u-legend').innerText()
      for (const s of ['每分钟调用数', '失败', 'p50', 'p95', 'p99']) assert.ok(legend.includes(s), `legend holds ${s}: ${legend}`)
      await settled(page)
      // The route's failures stand as red bars.
      assert.ok(await redPixels(chart.locator('canvas').first()) > 0, 'failed calls drawn in red')
      await shot(page, 'routes-light-zh')

      // Sorting by p95 both ways and by route, on the service "edge": three routes of
      // 100, 50 and 2 ms.
      await page.click('[data-test=routes-svc]')
      await page.locator('.el-select-dropdown__item:visible', { hasText: /^edge$/ }).click()
      await page.waitForURL(/svc=edge/)
      await page.waitForFunction(() => document.querySelectorAll('[data-test=routes-table] .el-table__body tr').length === 3)
      const header = (label) => page.locator('[data-test=routes-table] .el-table__header th', { hasText: label })
      const routesNow = async () => (await rowsOf()).map((r) => r[1])
      await header('p95').click()
      assert.deepEqual(await routesNow(), ['/api/edge/tail', '/api/edge/half', '/api/edge/search'], 'p95 ascending')
      await header('p95').click()
      assert.deepEqual(await routesNow(), ['/api/edge/search', '/api/edge/half', '/api/edge/tail'], 'p95 descending')
      await header('路由').click()
      assert.deepEqual(await routesNow(), ['/api/edge/half', '/api/edge/search', '/api/edge/tail'], 'by route')
      await page.locator('[data-test=routes-table] .el-table__body tr', { hasText: '/api/edge/half' }).click()
      await page.waitForURL((u) => u.searchParams.get('route') === '/api/edge/half')
      await page.waitForFunction(() => document.querySelector('[data-test=route-chart]')?.dataset.minutes === '1')
      await settled(page)
      assert.equal(await redPixels(chart.locator('canvas').first()), 0, 'a route without failures has no red')
      // The same page in English and dark.
      await page.click('[data-test=lang]')
      await page.click('[data-test=theme]')
      await page.waitForFunction(() => document.querySelector('[data-test=route-chart] .u-legend')?.innerText.includes('Calls per minute'))
      await settled(page)
      await shot(page, 'routes-dark-en')
      assert.deepEqual(page.errors, [])
    }],

    ['copy as curl repeats the call from its method, path and arguments', async () => {
      const { ctx, page } = await fresh()
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
      const edge = data.edgeRoot
      for (const [id, want] of [
        [edge, "curl 'http://edge/api/edge/search?q=O%27Brien&page=2'"],
        [edge.replace(/-0000000000000001-/, '-0000000000000002-'),
          `curl -X POST 'http://edge/api/edge/half' -H 'Content-Type: application/json' --data-raw '{"page":1,"filter":{"state":"open"}}'`],
      ]) {
        await page.goto(`${base}/logs/${id}`)
        await page.locator('[data-test=detail] [data-test=reply-json]').waitFor()
        assert.equal(await page.locator('[data-test=curl] pre').innerText(), want)
        await page.click('[data-test=copy-curl]')
        await page.waitForFunction((w) => navigator.clipboard.readText().then((s) => s === w), want)
        assert.match(await page.locator('[data-test=curl-note]').innerText(), /请求头和 Cookie/)
      }
      await shot(page, 'copy-curl')
      assert.deepEqual(page.errors, [])
    }],

    ['waterfall labels stay readable at the right edge, and no spinner once drawn', async () => {
      const { page } = await fresh()
      const spans = await holdNext(page, (u) => u.pathname === '/api/spans')
      await page.goto(`${base}/trace/${data.edgeRoot}`)
      await spans.held
      await page.locator('[data-test=trace-loading]').waitFor()
      spans.release((route) => route.continue())
      await page.waitForFunction(() => document.querySelectorAll('[data-test=span-row]').length === 3)
      await settled(page)
      await page.waitForTimeout(500)
      assert.equal(await page.locator('[data-test=trace-loading]').count(), 0)
      assert.equal(await page.locator('.el-loading-mask:visible, .el-loading-spinner:visible').count(), 0, 'no spinner over the drawn spans')
      const labels = await page.locator('[data-test=span-row]').evaluateAll((rows) => rows.map((row) => {
        const label = row.querySelector('[data-test=dur]')
        const bar = row.querySelector('[data-test=bar]').getBoundingClientRect()
        const lane = row.querySelector('.lane').getBoundingClientRect()
        const l = label.getBoundingClientRect()
        return { path: row.innerText, place: label.dataset.place, l: { left: l.left, right: l.right }, bar: { left: bar.left, right: bar.right },
          lane: { left: lane.left, right: lane.right }, whole: label.scrollWidth <= label.clientWidth + 1, colour: getComputedStyle(label).color }
      }))
      const where = Object.fromEntries(labels.map((x) => [x.path.match(/\/api\/edge\/\w+/)[0], x]))
      assert.deepEqual(Object.fromEntries(Object.entries(where).map(([k, v]) => [k, v.place])),
        { '/api/edge/search': 'inside', '/api/edge/half': 'inside', '/api/edge/tail': 'left' })
      for (const x of labels) {
        assert.ok(x.whole, `${x.path} label cut`)
        assert.ok(x.l.left >= x.lane.left - 1 && x.l.right <= x.lane.right + 1, `${x.path} label leaves the lane`)
        if (x.place === 'inside') {
          assert.ok(x.l.left >= x.bar.left - 1 && x.l.right <= x.bar.right + 1, `${x.path} label leaves its bar`)
          assert.equal(x.colour, 'rgb(255, 255, 255)')
        } else assert.ok(x.l.right <= x.bar.left + 1, `${x.path} label over its bar`)
      }
      await shot(page, 'trace-edge-labels')
      assert.deepEqual(page.errors, [])
    }],

    ["a first visit follows the browser's language and colour scheme until the user chooses", async () => {
      for (const [locale, colorScheme, lang, isDark, name] of [
        ['en-US', 'dark', 'en', true, 'first-visit-dark-en'],
        ['zh-CN', 'light', 'zh', false, 'first-visit-light-zh'],
        ['zh-TW', 'dark', 'zh', true, 'first-visit-dark-zh'],
        ['de-DE', 'light', 'en', false, 'first-visit-light-en'],
      ]) {
        const { page } = await fresh({ locale, colorScheme })
        await page.goto(`${base}/logs`)
        await tableReady(page)
        await page.locator('[data-test=scatter] canvas').waitFor()
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang === 'zh' ? 'zh-CN' : 'en', locale)
        assert.equal(await page.locator('.el-table__header-wrapper th .cell').first().textContent(), lang === 'zh' ? '请求时间' : 'Start time')
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), isDark, `${locale} ${colorScheme}`)
        assert.deepEqual(await page.evaluate(() => [localStorage.getItem('vantreld.lang'), localStorage.getItem('vantreld.theme')]), [null, null])
        await settled(page)
        await shot(page, name)
        if (locale !== 'en-US') continue
        // Until chosen, a change of the system's scheme is followed.
        await page.emulateMedia({ colorScheme: 'light' })
        await page.waitForFunction(() => !document.documentElement.classList.contains('dark'))
        await page.emulateMedia({ colorScheme: 'dark' })
        await page.waitForFunction(() => document.documentElement.classList.contains('dark'))
        // Chosen against the browser: the choice is kept and wins on the next visit.
        await page.click('[data-test=lang]')
        await page.click('[data-test=theme]')
        await page.reload()
        await tableReady(page)
        assert.equal(await page.locator('.el-table__header-wrapper th .cell').first().textContent(), '请求时间')
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false)
        assert.deepEqual(await page.evaluate(() => [localStorage.getItem('vantreld.lang'), localStorage.getItem('vantreld.theme')]), ['zh', 'light'])
        await page.emulateMedia({ colorScheme: 'light' })
        await page.emulateMedia({ colorScheme: 'dark' })
        await settled(page)
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false, 'the choice outlives a change of the system')
      }
      // The trace in the dark theme, in English.
      const { page } = await fresh({ locale: 'en-GB', colorScheme: 'dark' })
      await page.goto(`${base}/trace/${data.deepRoot}`)
      await page.waitForFunction(() => document.querySelectorAll('[data-test=span-row]').length === 6)
      await settled(page)
      await shot(page, 'trace-dark-en')
    }],
  ]

  for (const [name, fn] of tests) {
    if (opts.only && !name.includes(opts.only)) continue
    const started = Date.now()
    try {
      await fn()
      results.push(`ok   ${name} (${Date.now() - started} ms)`)
    } catch (e) {
      failed++
      if (lastPage) await lastPage.screenshot({ path: path.join(shots, `FAIL-${name.replace(/\W+/g, '-')}.png`) }).catch(() => {})
      results.push(`FAIL ${name} (${Date.now() - started} ms)\n     ${e.stack?.split('\n').slice(0, 4).join('\n     ')}`)
    }
    console.log(results[results.length - 1])
  }
}

try {
  await main()
} catch (e) {
  failed++
  console.error(`set-up failed: ${e.stack}`)
} finally {
  for (const c of cleanups.reverse()) {
    try {
      await c()
    } catch (e) {
      console.error(`clean-up: ${e.message}`)
    }
  }
}
console.log(`\n${results.length} browser tests, ${failed} failed; screenshots in ${shots}`)
process.exit(failed ? 1 : 0)

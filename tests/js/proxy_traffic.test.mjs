// The captured traffic as the host reads it, without a running proxy: imports, batches of
// changed flows, search, detail, removal and clearing over the process-wide store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import zlib from 'node:zlib';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));

const record = (extra = {}) => ({ started: 1700000000000, method: 'GET', url: 'http://example.test/a', ...extra });

async function drain() {
  while ((await m.proxyNext(0)).length > 0) { /* changes from earlier tests */ }
}

test('an import is all or nothing, whatever record is wrong', async () => {
  m.proxyClear();
  await drain();
  const bad = [
    [[record(), { method: 'GET', url: 'u' }], /missing field `started`/],
    [[record(), record({ requestHeaders: [['a', 'b', 'c']] })], /invalid length 3/],
    [[record(), record({ requestHeaders: [['a', 1]] })], /invalid type: integer `1`/],
    [[record(), record({ version: null })], /invalid type: null/],
    [[record(), record({ requestBase64: 'aGk' })], /^Error: The body is not valid base64$/],
    [[record(), record({ responseHeaders: [], responseBase64: 'a b=' })], /^Error: The body is not valid base64$/],
    [{}, /invalid type: map, expected a sequence/],
  ];
  for (const [records, error] of bad) {
    assert.throws(() => m.proxyImport(records), error, JSON.stringify(records));
    assert.deepEqual(await m.proxyNext(0), [], 'nothing was stored');
  }
  // Numbers that are not finite are no times: refused as arguments, wherever they stand.
  const odd = [
    [{ started: NaN }, /floating point `NaN`, expected a finite f64/],
    [{ started: Infinity }, /floating point `inf`, expected a finite f64/],
    [{ durationMs: -Infinity }, /floating point `-inf`, expected a finite f64/],
    [{ ttfbMs: NaN }, /floating point `NaN`, expected a finite f64/],
  ];
  for (const [extra, message] of odd) {
    assert.throws(() => m.proxyImport([record(), record(extra)]), (e) => message.test(e.message) && e.code === 'InvalidArg',
      JSON.stringify(Object.keys(extra)));
    assert.deepEqual(await m.proxyNext(0), [], 'nothing was stored');
  }
  // A retry after the mistake is fixed imports each record once.
  const ids = m.proxyImport([record(), record({ requestBase64: 'aGk=' })]);
  assert.equal(ids.length, 2);
  assert.equal((await m.proxyNext(0)).length, 2);
  assert.deepEqual(m.proxyImport([]), []);
});

test('imported records as the detail shows them', async () => {
  m.proxyClear();
  const [plain, full, textWins, noResponse] = m.proxyImport([
    record(),
    record({
      method: 'POST', version: 'HTTP/2', requestHeaders: [['x-a', '1']], requestBase64: 'aGk=', status: 201,
      responseHeaders: [['content-type', 'text/plain']], responseBody: 'made', durationMs: 12.5, ttfbMs: null,
    }),
    record({ requestBody: '', requestBase64: 'not base64' }),
    record({ responseBase64: 'not base64' }),
  ]);
  const p = m.proxyDetail(plain);
  assert.equal(p.version, 'HTTP/1.1');
  assert.equal(p.response, null);
  assert.equal(p.summary.status, null);
  assert.equal(p.summary.client.kind, 'import');
  const f = m.proxyDetail(full);
  assert.equal(f.version, 'HTTP/2');
  assert.equal(f.request.text, 'hi');
  assert.equal(f.response.text, 'made');
  assert.equal(f.summary.status, 201);
  assert.equal(f.summary.durationMs, 12.5);
  assert.equal(f.summary.ttfbMs, null);
  assert.equal(m.proxyDetail(textWins).request.size, 0);
  assert.equal(m.proxyDetail(noResponse).response, null);
  for (const id of [0, 999999]) assert.equal(m.proxyDetail(id), null);
  assert.throws(() => m.proxyDetail('1'));
});

test('a batch waits for a change and holds only flows still stored', async () => {
  m.proxyClear();
  await drain();
  const waiting = m.proxyNext(20000);
  setTimeout(() => m.proxyImport([record({ url: 'http://example.test/woken' })]), 50);
  const batch = await waiting;
  assert.deepEqual(batch.map((f) => f.url), ['http://example.test/woken']);

  const [gone, kept] = m.proxyImport([record({ url: 'http://gone/' }), record({ url: 'http://kept/' })]);
  m.proxyRemove([gone, 123456789]);
  // An import may change the woken flow again after the waiter took it, so only these two are looked at.
  const ids = (await m.proxyNext(0)).map((f) => f.id);
  assert.ok(ids.includes(kept) && !ids.includes(gone), `${ids}`);
  assert.deepEqual(await m.proxyNext(30), [], 'nothing changed within the wait');
  assert.equal(m.proxyDetail(gone), null);
});

test('a pull made as the one before it settles still takes what is there', async () => {
  // The next pull can join while the settled one is still first in line; on a loaded machine
  // it then ended with nothing although a change was waiting.
  m.proxyClear();
  await drain();
  let lost = 0;
  for (let i = 0; i < 400; i++) {
    const woken = m.proxyNext(20000);
    m.proxyImport([record({ url: `http://example.test/first/${i}` })]);
    await woken;
    const [id] = m.proxyImport([record({ url: `http://example.test/second/${i}` })]);
    if (!(await m.proxyNext(0)).some((f) => f.id === id)) lost++;
    await drain();
  }
  assert.equal(lost, 0);
});

test('search reads decoded bodies, and clear empties the store', async () => {
  m.proxyClear();
  const zipped = zlib.gzipSync('the needle is in here').toString('base64');
  const [hit] = m.proxyImport([
    record({ responseHeaders: [['content-encoding', 'gzip']], responseBase64: zipped, status: 200 }),
    record({ responseHeaders: [], responseBody: 'hay' }),
  ]);
  assert.deepEqual(await m.proxySearch('needle'), [hit]);
  assert.deepEqual(await m.proxySearch('nowhere'), []);
  m.proxyClear();
  assert.equal(m.proxyDetail(hit), null);
  assert.deepEqual(await m.proxySearch('needle'), []);
});

test('a detail and a search over compression bombs decode only as far as the kept bytes bound, and the detail says it was cut', async () => {
  // 106-byte bodies decoding to 64 MiB showed 33,554,432 characters as whole, and cost a search
  // the full decode of each, every time.
  m.proxyClear();
  const bomb = Buffer.alloc(64 << 20, 'a');
  bomb.write('needle', 100);
  const encoded = [['gzip', zlib.gzipSync(bomb)], ['br', zlib.brotliCompressSync(bomb)], ['deflate', zlib.deflateSync(bomb)]];
  const start = bomb.subarray(0, 1 << 20).toString();
  const shownNeedle = [];
  for (const [encoding, body] of encoded) {
    const [id] = m.proxyImport([record({ status: 200, responseHeaders: [['content-encoding', encoding]], responseBase64: body.toString('base64') })]);
    const shown = m.proxyDetail(id).response;
    // A start of the body, short of a mebibyte (a Brotli stream whose decoder would fill its
    // whole window first shows none of it), and said to be cut.
    assert.ok(shown.text.length < 1 << 20 && start.startsWith(shown.text), encoding);
    assert.equal(shown.truncated, true, encoding);
    assert.equal(shown.size, body.length, encoding);
    if (shown.text.includes('needle')) shownNeedle.push(id);
  }
  assert.equal(shownNeedle.length >= 2, true, 'gzip and deflate show the start');
  // Many small ones: a search reads what each keeps, bounded, not 64 MiB apiece.
  const br = zlib.brotliCompressSync(bomb).toString('base64');
  m.proxyImport(Array.from({ length: 100 }, () => record({ status: 200, responseHeaders: [['content-encoding', 'br']], responseBase64: br })));
  assert.deepEqual(await m.proxySearch('NEEDLE'), shownNeedle);
  // Ordinary compressed text, of every encoding, is shown and searched whole.
  let words = '';
  for (let i = 0; words.length < 1 << 20; i++) words += `${(i * 7919) % 104729} `;
  const text = Buffer.from(`${words}haystack-end`);
  for (const [encoding, body] of [['gzip', zlib.gzipSync(text)], ['br', zlib.brotliCompressSync(text)], ['deflate', zlib.deflateSync(text)]]) {
    const [id] = m.proxyImport([record({ status: 200, responseHeaders: [['content-encoding', encoding]], responseBase64: body.toString('base64') })]);
    const shown = m.proxyDetail(id).response;
    assert.deepEqual([shown.text.length, shown.truncated], [text.length, false], encoding);
    assert.ok((await m.proxySearch('HAYSTACK-END')).includes(id), encoding);
  }
  m.proxyClear();
});

test('with recording off an import stores nothing', async () => {
  m.proxySetRecording(false);
  try {
    assert.deepEqual(m.proxyImport([record(), record(), record()]), []);
  } finally {
    m.proxySetRecording(true);
  }
});

test('arguments are checked before any work', () => {
  assert.throws(() => m.proxyNext('soon'));
  assert.throws(() => m.proxySearch(5));
  assert.throws(() => m.proxyRemove([1, 'two']));
});

test('a batch row is the summary the detail shows, member for member and in the same order', async () => {
  m.proxyClear();
  await drain();
  const ids = m.proxyImport([
    record(),
    record({
      method: 'POST', url: 'https://ünï.test/q?x=1', status: 201, durationMs: 3.5, ttfbMs: 1.25,
      requestBody: JSON.stringify({ query: 'q', operationName: 'Op' }),
      responseHeaders: [['Content-Type', 'text/plain']], responseBody: 'made',
    }),
    record({ url: 'http://other.test/', responseHeaders: [] }),  // a response without a status: failed
  ]);
  const rows = await m.proxyNext(0);
  assert.deepEqual(rows.map((r) => r.id), ids);
  for (const row of rows) {
    const shown = m.proxyDetail(row.id).summary;
    assert.deepStrictEqual(row, shown);
    assert.deepEqual(Object.keys(row), Object.keys(shown));
  }
});

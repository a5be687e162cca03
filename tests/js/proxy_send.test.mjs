// Breakpoint holds and the host's own requests through a running proxy, against python's
// http.server and a small header-echoing server on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { peerEnv } from './fixtures/peer-env.mjs';
import { nextFlow } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));

let python;
let pyPort;
let echo;
let echoPort;
let proxyPort;
let ca;
const seen = [];  // requests the echo server received
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-send-'));

const rules = [
  { id: 'req', name: 'hold requests', enabled: true, url: '*/held/*', action: { type: 'breakpoint', request: true, response: false } },
  { id: 'resp', name: 'hold responses', enabled: true, url: '*/answer/*', action: { type: 'breakpoint', request: false, response: true } },
];

async function startProxy() {
  ({ port: proxyPort } = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules, devices: [], loopbackDevice: true,
  }));
}

before(async () => {
  for (const dir of ['held', 'answer', 'plain']) {
    fs.mkdirSync(path.join(root, dir));
    fs.writeFileSync(path.join(root, dir, 'a.txt'), `${dir} a\n`);
    fs.writeFileSync(path.join(root, dir, 'b.txt'), `${dir} b\n`);
  }
  python = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', root],
    { stdio: ['ignore', 'pipe', 'ignore'], env: peerEnv() });
  pyPort = await new Promise((resolve, reject) => {
    let out = '';
    python.stdout.on('data', (d) => {
      out += d;
      const found = /port (\d+)/.exec(out);
      if (found) resolve(Number(found[1]));
    });
    python.on('exit', () => reject(new Error('http.server ended')));
  });
  echo = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, headers: req.rawHeaders, size: body.length });
      res.end(`echo ${req.method} ${req.url}`);
    });
  });
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  echoPort = echo.address().port;
  ca = await m.proxyCreateCa();
  await startProxy();
});

process.on('exit', () => python?.kill());

after(() => {
  m.proxyStop();
  python?.kill();
  echo?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

// A request through the proxy; resolves { status, body } or { error }.
function viaProxy(url, { method = 'GET', body } = {}) {
  let req;
  const done = new Promise((resolve) => {
    req = http.request({ host: '127.0.0.1', port: proxyPort, path: url, method, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on('error', (error) => resolve({ error }));
    });
    req.on('error', (error) => resolve({ error }));
    req.end(body);
  });
  return { req, done };
}

const flowOf = (url, want) => nextFlow(m, 'url', url, want);

const settled = (f) => f.state !== 'pending';

test('a held request continues, aborts or goes on edited; cross-side decisions are no-ops', async () => {
  const cases = [
    ['continue', { type: 'continue', method: 5 }, (r) => assert.equal(r.body, 'held a\n')],
    ['response form at a request hold', { type: 'response', status: 201, body: 'x' }, (r) => assert.equal(r.body, 'held a\n')],
    ['abort', { type: 'abort' }, (r, f) => {
      assert.ok(r.error, 'no answer');
      assert.equal(f.error, 'Aborted at a breakpoint');
    }],
    ['edited', { type: 'request', method: ' get ', url: ` http://127.0.0.1:${pyPort}/plain/b.txt ` }, (r, f) => {
      assert.equal(r.body, 'plain b\n');
      assert.equal(f.edited, true);
    }],
  ];
  for (const [name, decision, check] of cases) {
    const url = `http://127.0.0.1:${pyPort}/held/a.txt?${encodeURIComponent(name)}`;
    const { done } = viaProxy(url);
    const held = await flowOf(url, (f) => f.paused === 'request');
    assert.equal(held.pausedBy, 'req', name);
    m.proxyResume(held.id, decision);
    assert.throws(() => m.proxyResume(held.id, { type: 'continue' }), /^Error: That request is no longer held$/, name);
    const result = await done;
    const flow = m.proxyDetail(held.id).summary;
    assert.equal(flow.paused, null, name);
    check(result, flow);
  }
});

test('a held response is edited, kept, or refused an interim status', async () => {
  const cases = [
    ['edited', { type: 'response', status: 203, headers: [['x-edited', 'yes']], body: 'new body' }, (r, f) => {
      assert.equal(r.status, 203);
      assert.equal(r.headers['x-edited'], 'yes');
      assert.equal(r.body, 'new body');
      assert.equal(m.proxyDetail(f.id).response.text, 'new body');
    }],
    ['body kept', { type: 'response', status: 202, headers: [] }, (r) => {
      assert.equal(r.status, 202);
      assert.equal(r.body, 'answer a\n');
    }],
    ['request form at a response hold', { type: 'request', method: 'POST', url: 'http://elsewhere.test/' }, (r) => {
      assert.equal(r.status, 200);
      assert.equal(r.body, 'answer a\n');
    }],
    ['interim status', { type: 'response', status: 150 }, (r, f) => {
      assert.ok(r.error);
      assert.equal(f.error, 'The edited status is not a status');
    }],
  ];
  for (const [name, decision, check] of cases) {
    const url = `http://127.0.0.1:${pyPort}/answer/a.txt?${encodeURIComponent(name)}`;
    const { done } = viaProxy(url);
    const held = await flowOf(url, (f) => f.paused === 'response');
    assert.equal(held.pausedBy, 'resp', name);
    m.proxyResume(held.id, decision);
    const result = await done;
    check(result, (await flowOf(url, settled)));
  }
});

test('a client that leaves while held fails its flow, and a later resume is refused', async () => {
  const url = `http://127.0.0.1:${pyPort}/held/b.txt?gone`;
  const { req, done } = viaProxy(url);
  const held = await flowOf(url, (f) => f.paused === 'request');
  req.destroy();
  await done;
  const failed = await flowOf(url, (f) => f.state === 'failed');
  assert.equal(failed.error, 'The client closed the connection while it was held');
  assert.throws(() => m.proxyResume(held.id, { type: 'continue' }), /That request is no longer held/);
});

test('on one kept-alive connection, pipelined requests are answered in order, and a later held one still fails when the client leaves', async () => {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await once(socket, 'connect');
  let got = '';
  socket.on('data', (d) => { got += d.toString('latin1'); });
  socket.on('error', () => {});
  const get = (p) => `GET http://127.0.0.1:${echoPort}${p} HTTP/1.1\r\nhost: 127.0.0.1:${echoPort}\r\n\r\n`;
  // Three requests in one write: each exchange but the last finds the next request waiting.
  socket.write(get('/kept/1') + get('/kept/2') + get('/kept/3'));
  for (let i = 0; i < 300 && !got.includes('echo GET /kept/3'); i++) await new Promise((r) => setTimeout(r, 100));
  const order = [...got.matchAll(/echo GET (\/kept\/\d)/g)].map((x) => x[1]);
  assert.deepEqual(order, ['/kept/1', '/kept/2', '/kept/3']);
  assert.equal(got.match(/HTTP\/1\.1 200/g).length, 3);

  const url = `http://127.0.0.1:${pyPort}/held/a.txt?kept`;
  socket.write(`GET ${url} HTTP/1.1\r\nhost: 127.0.0.1:${pyPort}\r\n\r\n`);
  await flowOf(url, (f) => f.paused === 'request');
  socket.destroy();
  const failed = await flowOf(url, (f) => f.state === 'failed');
  assert.equal(failed.error, 'The client closed the connection while it was held');
});

test('composed sends: trimmed URL, upper-cased method, hop-by-hop headers left out, host added', async () => {
  seen.length = 0;
  const id = m.proxySend({
    method: 'post', url: `  http://127.0.0.1:${echoPort}/composed?q=1  `,
    headers: [['Connection', 'close'], ['Content-Length', '99'], ['Upgrade', 'x'], ['X-Mine', ' v '], ['x-mine', 'w']],
    body: 'hello', bodyBase64: '!!',
  });
  const flow = await flowOf(`http://127.0.0.1:${echoPort}/composed?q=1`, (f) => f.state === 'done');
  assert.equal(flow.id, id);
  assert.deepEqual(flow.client, { name: 'Proxy', kind: 'composer', id: null });
  assert.equal(seen.length, 1);
  const [got] = seen;
  assert.equal(got.method, 'POST');
  assert.equal(got.size, 5);
  const names = got.headers.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase());
  assert.ok(!names.includes('connection') || got.headers[names.indexOf('connection') * 2 + 1] !== 'close');
  assert.ok(!names.includes('upgrade'));
  assert.equal(got.headers[names.indexOf('host') * 2 + 1], `127.0.0.1:${echoPort}`);
  assert.deepEqual(got.headers.filter((_, i) => i % 2 === 1 && names[(i - 1) / 2] === 'x-mine'), ['v', 'w']);
  assert.equal(m.proxyDetail(id).response.text, `echo POST /composed?q=1`);

  // A replay is a new composer flow with the same request.
  const again = m.proxyReplay(id);
  assert.notEqual(again, id);
  await flowOf(`http://127.0.0.1:${echoPort}/composed?q=1`, (f) => f.id === again && f.state === 'done');
  assert.equal(seen.length, 2);
  assert.equal(seen[1].size, 5);
});

test('a replay of a body past what the store keeps is refused', async () => {
  const big = 'x'.repeat(4 * 1024 * 1024 + 1);
  const id = m.proxySend({ method: 'PUT', url: `http://127.0.0.1:${echoPort}/big`, body: big });
  await flowOf(`http://127.0.0.1:${echoPort}/big`, (f) => f.id === id && f.state === 'done');
  assert.throws(() => m.proxyReplay(id), /^Error: The request body was too large to keep, so it cannot be sent again$/);
  assert.throws(() => m.proxyReplay(4000000000), /^Error: That request is no longer recorded$/);
});

test('sends are refused in order: shape, body, then the engine', () => {
  const cases = [
    [{ url: 'http://a/' }, /missing field `method`/],
    [{ method: 'GET', url: 'http://a/', headers: null }, /invalid type: null/],
    [{ method: 'GET', url: 'http://a/', bodyBase64: 'Zh==' }, /^Error: The body is not valid base64$/],
    [{ method: 'GET', url: 'ftp://a/' }, /^Error: The URL needs http:\/\/ or https:\/\/ and a host$/],
    [{ method: 'GET', url: 'example.com/x' }, /^Error: The URL needs http:\/\/ or https:\/\/ and a host$/],
    [{ method: 'GET', url: 'http://a b/' }, /^Error: reading the URL: /],
    // URLs that do not read as URLs at all, whatever their scheme.
    [{ method: 'GET', url: 'http://[::1' }, /^Error: reading the URL: invalid authority$/],
    [{ method: 'GET', url: 'http://a:99999/' }, /^Error: reading the URL: invalid port$/],
    [{ method: 'GET', url: 'http://a:b/' }, /^Error: reading the URL: invalid port$/],
    [{ method: 'GET', url: 'ftp://a:b/' }, /^Error: reading the URL: invalid port$/],
    [{ method: 'GET', url: 'http://a:1:2/' }, /^Error: reading the URL: invalid authority$/],
    [{ method: 'GET', url: 'http://[::1]x/' }, /^Error: reading the URL: invalid authority$/],
    [{ method: 'G E T', url: 'http://a/' }, /^Error: reading the method: /],
    [{ method: 'GET', url: 'http://a/', headers: [['bad name', 'v']] }, /invalid HTTP header name/],
  ];
  for (const [request, error] of cases) assert.throws(() => m.proxySend(request), error, JSON.stringify(request));
  assert.throws(() => m.proxyResume(1, { type: 'Continue' }), /unknown variant `Continue`/);
  assert.throws(() => m.proxyResume(1, { type: 'response' }), /missing field `status`/);
  assert.throws(() => m.proxyResume(1, { type: 'response', status: 70000 }), /invalid value: integer `70000`/);
  assert.throws(() => m.proxyResume(1, { type: 'continue' }), /^Error: That request is no longer held$/);
  assert.throws(() => m.proxyReplay('1'));
});

test('stopping the proxy while flows are held records the stop as why each ended, request and response holds alike', async () => {
  // The stop recorded its reason first and each woken waiter then wrote the host's abort over it:
  // nearly every flow read "Aborted at a breakpoint".
  const urls = [
    ...Array.from({ length: 100 }, (_, i) => `http://127.0.0.1:${pyPort}/held/a.txt?stopped=${i}`),
    ...Array.from({ length: 20 }, (_, i) => `http://127.0.0.1:${pyPort}/answer/a.txt?stopped=${i}`),
  ];
  const clients = urls.map((url) => viaProxy(url));
  const held = new Map();
  while (held.size < urls.length) {
    for (const f of await m.proxyNext(100)) if (f.paused && urls.includes(f.url)) held.set(f.url, f.id);
  }
  m.proxyStop();
  await Promise.all(clients.map((c) => c.done));
  // Whatever the stopped exchanges still write comes in batches after the stop.
  while ((await m.proxyNext(300)).length > 0) { /* later writes */ }
  const reasons = urls.map((url) => m.proxyDetail(held.get(url)).summary);
  assert.deepEqual(reasons.filter((f) => f.error !== 'Proxy stopped while it was held' || f.state !== 'failed' || f.paused)
    .map((f) => [f.url, f.state, f.error, f.paused]), []);
  await startProxy();
});

test('stopping the proxy while a flow is held returns at once and fails the flow', async () => {
  const url = `http://127.0.0.1:${pyPort}/held/a.txt?stop`;
  const { done } = viaProxy(url);
  const held = await flowOf(url, (f) => f.paused === 'request');
  m.proxyStop();
  assert.ok((await done).error);
  assert.equal(m.proxyDetail(held.id).summary.state, 'failed');
  // Without a proxy the body is still checked first.
  assert.throws(() => m.proxySend({ method: 'GET', url: 'http://a/', bodyBase64: '@' }), /^Error: The body is not valid base64$/);
  assert.throws(() => m.proxySend({ method: 'GET', url: 'http://a/' }), /^Error: Proxy is not running$/);
  assert.throws(() => m.proxyReplay(held.id), /^Error: Proxy is not running$/);
  assert.throws(() => m.proxyResume(held.id, { type: 'continue' }), /^Error: Proxy is not running$/);
  await startProxy();
});

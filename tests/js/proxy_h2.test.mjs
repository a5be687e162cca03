// node's HTTP/2 client through an intercepted tunnel, to an upstream that speaks HTTP/2 as well:
// each stream is recorded and ruled like an HTTP/1.1 request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';
import { nextFlow } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-h2-'));

let upstream;
let upstreamPort;
let proxyPort;
let ca;
const seen = [];  // what the upstream received: version, method, path, body
let slowClosed = () => {};
let slowArrived = () => {};

const rules = [
  { id: 'hold', name: 'hold', enabled: true, url: '*/held*', action: { type: 'breakpoint', request: true, response: false } },
  { id: 'block', name: 'block', enabled: true, url: '*/blocked*', action: { type: 'block' } },
];

before(async () => {
  makeUpstreamCert(dir);
  upstream = http2.createSecureServer({
    key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')), allowHTTP1: true,
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString();
      seen.push({ version: req.httpVersion, method: req.method, path: req.url, body, app: req.headers['x-app'] });
      if (req.url === '/early') res.writeEarlyHints({ link: '</style.css>; rel=preload' });
      if (req.url === '/big') return res.end(Buffer.alloc(8 << 20));
      if (req.url === '/slow') {
        slowArrived();
        // More than the proxy's connection window, late enough for the app to have left.
        res.stream.on('close', () => slowClosed(res.stream.rstCode));
        setTimeout(() => { if (!res.stream.destroyed) res.end(Buffer.alloc(6 << 20)); }, 1000);
        return;
      }
      res.setHeader('x-upstream', 'yes');
      res.end(`${req.method} ${req.url} ${body}`);
    });
  });
  upstream.listen(0, '127.0.0.1');
  await once(upstream, 'listening');
  upstreamPort = upstream.address().port;
  // The proxy trusts the upstream as it trusts the system's roots.
  process.env.SSL_CERT_FILE = path.join(dir, 'up.pem');
  ca = await m.proxyCreateCa();
  ({ port: proxyPort } = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules, devices: [], loopbackDevice: true,
  }));
});

after(() => {
  m.proxyStop();
  upstream?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// An HTTP/2 session to localhost:<port> through a CONNECT tunnel, offering "h2" alone.
async function h2Session(port = upstreamPort) {
  const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `localhost:${port}` });
  req.end();
  const [res, socket] = await once(req, 'connect');
  assert.equal(res.statusCode, 200);
  const secure = tls.connect({ socket, servername: 'localhost', ALPNProtocols: ['h2'], ca: ca.cert });
  await once(secure, 'secureConnect');
  assert.equal(secure.alpnProtocol, 'h2');
  return http2.connect(`https://localhost:${port}`, { createConnection: () => secure });
}

// One request on the session: { status, headers, body } or { code } when the stream is reset.
function fetch2(session, reqPath, { method = 'GET', body, headers = {} } = {}) {
  return new Promise((resolve) => {
    const stream = session.request({ ':method': method, ':path': reqPath, 'x-app': 'node', ...headers });
    let answer;
    const chunks = [];
    stream.on('response', (h) => { answer = h; });
    stream.on('data', (c) => chunks.push(c));
    stream.on('close', () => {
      if (stream.rstCode) resolve({ code: stream.rstCode });
      else resolve({ status: answer?.[':status'], headers: answer, body: Buffer.concat(chunks).toString() });
    });
    stream.on('error', () => {});
    stream.end(body);
  });
}

const flowOf = (url, want) => nextFlow(m, 'url', url, want);

const settled = (f) => f.state !== 'pending';
const urlOf = (p) => `https://localhost:${upstreamPort}${p}`;

test('streams of one connection are served concurrently, recorded with heads and bodies, sent upstream over HTTP/2', async () => {
  const session = await h2Session();
  seen.length = 0;
  const [got, posted] = await Promise.all([
    fetch2(session, '/a?x=1'),
    fetch2(session, '/b', { method: 'POST', body: 'payload' }),
  ]);
  assert.equal(got.status, 200);
  assert.equal(got.body, 'GET /a?x=1 ');
  assert.equal(got.headers['x-upstream'], 'yes');
  assert.equal(posted.body, 'POST /b payload');
  assert.deepEqual(seen.map((s) => s.version), ['2.0', '2.0']);
  assert.ok(seen.every((s) => s.app === 'node'));

  const flow = await flowOf(urlOf('/b'), settled);
  assert.equal(flow.state, 'done');
  assert.equal(flow.status, 200);
  assert.equal(flow.method, 'POST');
  const detail = m.proxyDetail(flow.id);
  assert.equal(detail.version, 'HTTP/2.0');
  assert.ok(detail.request.headers.some(([n, v]) => n === 'x-app' && v === 'node'));
  assert.equal(detail.request.text, 'payload');
  assert.ok(detail.response.headers.some(([n, v]) => n === 'x-upstream' && v === 'yes'));
  assert.equal(detail.response.text, 'POST /b payload');

  // An interim 103 from upstream is skipped: the app and the flow see the final answer only.
  const early = await fetch2(session, '/early');
  assert.equal(early.status, 200, early.body);
  assert.equal((await flowOf(urlOf('/early'), settled)).status, 200);
  session.close();
});

test('a held stream goes on or is reset, a blocked one is reset, and neighbours are not held up', async () => {
  const session = await h2Session();
  const cases = [
    ['continue', { type: 'continue' }, (r) => assert.equal(r.body, 'GET /held?continue ')],
    ['abort', { type: 'abort' }, (r, f) => {
      assert.equal(r.code, http2.constants.NGHTTP2_INTERNAL_ERROR);
      assert.equal(f.error, 'Aborted at a breakpoint');
    }],
  ];
  for (const [name, decision, check] of cases) {
    const url = urlOf(`/held?${name}`);
    const done = fetch2(session, `/held?${name}`);
    const held = await flowOf(url, (f) => f.paused === 'request');
    // Another stream of the same connection goes through while this one waits.
    assert.equal((await fetch2(session, '/free')).status, 200);
    m.proxyResume(held.id, decision);
    check(await done, await flowOf(url, settled));
  }
  const blocked = await fetch2(session, '/blocked', { method: 'POST', body: 'upload' });
  assert.equal(blocked.code, http2.constants.NGHTTP2_INTERNAL_ERROR);
  const flow = await flowOf(urlOf('/blocked'), settled);
  assert.equal(flow.error, 'Blocked by a rule');
  session.close();
});

test('a client that resets a held stream fails its flow', async () => {
  const session = await h2Session();
  const stream = session.request({ ':path': '/held?gone' });
  stream.on('error', () => {});
  stream.end();
  const held = await flowOf(urlOf('/held?gone'), (f) => f.paused === 'request');
  stream.close(http2.constants.NGHTTP2_CANCEL);
  const failed = await flowOf(urlOf('/held?gone'), (f) => f.state === 'failed');
  assert.equal(failed.error, 'The client closed the connection while it was held');
  assert.throws(() => m.proxyResume(held.id, { type: 'continue' }), /That request is no longer held/);
  session.close();
});

test('an app that leaves before the answer resets the upstream stream, and the pooled connection goes on', async () => {
  const session = await h2Session();
  const closed = new Promise((resolve) => { slowClosed = resolve; });
  const arrived = new Promise((resolve) => { slowArrived = resolve; });
  const stream = session.request({ ':path': '/slow' });
  stream.on('error', () => {});
  stream.end();
  await flowOf(urlOf('/slow'), () => true);
  // Only a stream the upstream has can be reset there: an app that leaves sooner sends nothing up.
  await arrived;
  stream.close(http2.constants.NGHTTP2_CANCEL);
  assert.equal(await closed, http2.constants.NGHTTP2_CANCEL);
  seen.length = 0;
  assert.equal((await fetch2(session, '/after')).body, 'GET /after ');
  assert.deepEqual(seen.map((s) => s.version), ['2.0']);
  session.close();
});

test('an app that resets a stream while its answer still comes fails the flow', async () => {
  const session = await h2Session();
  const stream = session.request({ ':path': '/big' });
  stream.on('error', () => {});
  stream.end();
  await once(stream, 'response');
  stream.close(http2.constants.NGHTTP2_CANCEL);
  const flow = await flowOf(urlOf('/big'), settled);
  assert.equal(flow.state, 'failed');
  assert.equal(flow.error, 'The app reset the stream before the answer ended: CANCEL');
  session.close();
});

// An HTTP/2 frame: 9 bytes of head, then the payload.
const frame = (type, flags, id, payload = Buffer.alloc(0)) => {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head.writeUInt8(type, 3);
  head.writeUInt8(flags, 4);
  head.writeUInt32BE(id, 5);
  return Buffer.concat([head, payload]);
};

test('streams an app resets in the write that opens them leave no flow pending, and the proxy goes on', async () => {
  const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `localhost:${upstreamPort}` });
  req.end();
  const [, socket] = await once(req, 'connect');
  const secure = tls.connect({ socket, servername: 'localhost', ALPNProtocols: ['h2'], ca: ca.cert });
  await once(secure, 'secureConnect');
  secure.on('error', () => {});
  secure.resume();
  // Head and reset in one TLS record, so the proxy reads both before the stream's task starts.
  // The head: GET, https, then :authority and :path as literals with names from HPACK's table.
  const literal = (index, text) => Buffer.concat([Buffer.from([0x00 | index, text.length]), Buffer.from(text)]);
  const parts = [Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), frame(4, 0, 0)];
  for (let id = 1; id <= 39; id += 2) {
    const head = Buffer.concat([Buffer.from([0x82, 0x87]), literal(1, `localhost:${upstreamPort}`),
      literal(4, `/reset-at-once?${id}`)]);
    parts.push(frame(1, 0x5, id, head), frame(3, 0, id, Buffer.from([0, 0, 0, 8])));
  }
  secure.write(Buffer.concat(parts));
  const session = await h2Session();
  assert.equal((await fetch2(session, '/after-resets')).body, 'GET /after-resets ');
  const state = new Map();
  for (let i = 0; i < 300; i++) {
    for (const f of await m.proxyNext(100)) if (f.url.includes('/reset-at-once')) state.set(f.id, f.state);
    if (state.size === 20 && [...state.values()].every((s) => s !== 'pending')) break;
  }
  // Each is recorded, and fails as a stream the app reset does.
  assert.deepEqual([...state.values()], Array(20).fill('failed'));
  session.close();
  secure.destroy();
});

test('streams reach an HTTP/1.1 upstream framed as they are: nothing for a GET, the body for a POST', async () => {
  // An upstream that speaks HTTP/1.1 alone, telling what framing each request came with.
  const framing = [];
  const h1 = https.createServer({ key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')) },
    (req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        framing.push([req.method, req.headers['transfer-encoding'] ?? null, req.headers['content-length'] ?? null, body]);
        res.end(`${req.httpVersion} ${req.method}`);
      });
    });
  h1.listen(0, '127.0.0.1');
  await once(h1, 'listening');
  try {
    const session = await h2Session(h1.address().port);
    const got = await fetch2(session, '/plain');
    const posted = await fetch2(session, '/posted', { method: 'POST', body: 'payload', headers: { 'content-length': '7' } });
    session.close();
    assert.equal(got.body, '1.1 GET');
    assert.equal(posted.body, '1.1 POST');
    assert.deepEqual(framing, [['GET', null, null, ''], ['POST', null, '7', 'payload']]);
  } finally {
    h1.close();
  }
});

// What reaches the wire through the proxy, byte for byte, from raw clients and servers: heads at
// and past the limits the proxy reads fail their own exchange and nothing else, and status lines
// keep the reason the server sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';
import { nextFlow, startDeviceProxy } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-wire-'));

let ca;
let bound;        // the proxy's ports: { port, devices }
let plainPort;    // an HTTP/1.1 upstream
let securePort;   // the same behind TLS for localhost, HTTP/1.1 only
let rawPort;      // answers with the status line its path names
const servers = [];

// Answers with the size of the request's "x-big" header; /huge-response sends a 70,000-byte value.
function answer(req, res) {
  if (req.url === '/large') return res.end(Buffer.alloc(64 << 20, 'x'));
  if (req.url === '/huge-response') res.setHeader('x-huge', 'v'.repeat(70000));
  res.end(`big=${req.headers['x-big']?.length ?? 0}`);
}

before(async () => {
  makeUpstreamCert(dir);
  const plain = http.createServer({ maxHeaderSize: 1 << 20 }, answer);
  const secure = https.createServer({
    maxHeaderSize: 1 << 20, key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')),
  }, answer);
  // "/418" answers "HTTP/1.1 418 I'm a teapot", "/299%20Custom%20Reason" that line as written.
  const raw = net.createServer((socket) => {
    let head = '';
    socket.on('data', (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      const line = decodeURIComponent(head.split(' ')[1].slice(1));
      socket.end(`HTTP/1.1 ${line}\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok`);
    });
    socket.on('error', () => {});
  });
  for (const s of [plain, secure, raw]) {
    s.listen(0, '127.0.0.1');
    await once(s, 'listening');
    servers.push(s);
  }
  [plainPort, securePort, rawPort] = servers.map((s) => s.address().port);
  process.env.SSL_CERT_FILE = path.join(dir, 'up.pem');
  ({ ca, bound } = await startDeviceProxy(m));
});

after(() => {
  m.proxyStop();
  for (const s of servers) s.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Everything the server side sends until it closes, as latin1 text.
function readAll(socket) {
  return new Promise((resolve) => {
    let text = '';
    socket.on('data', (d) => { text += d.toString('latin1'); });
    socket.on('error', () => resolve(text));
    socket.on('close', () => resolve(text));
  });
}

// A CONNECT tunnel to localhost:<port>, then TLS speaking HTTP/1.1 inside it.
async function tunnelled(proxyPort, port) {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await once(socket, 'connect');
  socket.write(`CONNECT localhost:${port} HTTP/1.1\r\nhost: localhost:${port}\r\n\r\n`);
  let head = '';
  while (!head.includes('\r\n\r\n')) head += (await once(socket, 'data'))[0].toString('latin1');
  assert.match(head, /^HTTP\/1\.1 200/);
  const secure = tls.connect({ socket, servername: 'localhost', ca: ca.cert, ALPNProtocols: ['http/1.1'] });
  await once(secure, 'secureConnect');
  return secure;
}

// Sends one request (closing after it) the way `via` says and gives the whole answer.
async function send(via, requestPath, headers = '') {
  let socket;
  let target;
  if (via.tunnel) {
    socket = await tunnelled(via.port, securePort);
    target = requestPath;
  } else {
    socket = net.connect(via.port, '127.0.0.1');
    await once(socket, 'connect');
    target = `http://127.0.0.1:${via.upstream ?? plainPort}${requestPath}`;
  }
  const done = readAll(socket);
  socket.write(`GET ${target} HTTP/1.1\r\nhost: up\r\n${headers}connection: close\r\n\r\n`);
  return done;
}

const statusLine = (text) => text.slice(0, text.indexOf('\r\n'));
const body = (text) => text.slice(text.indexOf('\r\n\r\n') + 4);

test('a head past the limits fails its own exchange; the listener goes on serving', { timeout: 120000 }, async () => {
  const vias = [
    ['main listener, app not recorded', { port: bound.port }],
    ['device listener', { port: bound.devices[0].port }],
    ['intercepted tunnel', { port: bound.devices[0].port, tunnel: true }],
  ];
  const value = (n) => `x-big: ${'v'.repeat(n)}\r\n`;
  const manyFields = Array.from({ length: 7 }, (_, i) => `x-many-${i}: ${'m'.repeat(60000)}\r\n`).join('');
  const cases = [
    ['value of 65,533 bytes', '/a', value(65533), 'HTTP/1.1 200 OK', 'big=65533'],
    ['value of 65,534 bytes', '/b', value(65534), 'HTTP/1.1 431 Request Header Fields Too Large'],
    ['name of 70,000 bytes', '/c', `${'n'.repeat(70000)}: v\r\n`, 'HTTP/1.1 431 Request Header Fields Too Large'],
    ['head of 420,000 bytes', '/d', manyFields, 'HTTP/1.1 431 Request Header Fields Too Large'],
    ['answer with a value of 70,000 bytes', '/huge-response', '', 'HTTP/1.1 502 Bad Gateway'],
  ];
  for (const [where, via] of vias) {
    for (const [what, requestPath, headers, line, text] of cases) {
      const got = await send(via, requestPath, headers);
      assert.equal(statusLine(got), line, `${what} on the ${where}`);
      if (text) assert.equal(body(got), text, `${what} on the ${where}`);
      // A plain request afterwards is served as ever.
      assert.equal(body(await send(via, '/after')), 'big=0', `after ${what} on the ${where}`);
    }
  }
  // The answers too large to read fail their flows with the reason (the main listener's app is
  // not recorded).
  const urls = [`https://localhost:${securePort}/huge-response`, `http://127.0.0.1:${plainPort}/huge-response`];
  const settled = new Map();
  for (let i = 0; i < 300 && urls.some((u) => !settled.has(u)); i++) {
    for (const f of await m.proxyNext(100)) if (f.state !== 'pending') settled.set(f.url, f);
  }
  for (const url of urls) {
    assert.equal(settled.get(url)?.state, 'failed', url);
    assert.equal(settled.get(url).error, 'The response head is too large', url);
  }
});

test('status lines keep the reason the server sent; answers the proxy makes get the usual one or none', async () => {
  const via = { port: bound.devices[0].port, upstream: rawPort };
  const sent = [
    ['/418%20I\'m%20a%20teapot', 'HTTP/1.1 418 I\'m a teapot'],
    ['/299%20Custom%20Reason', 'HTTP/1.1 299 Custom Reason'],
    ['/200%20Fine%20Thanks', 'HTTP/1.1 200 Fine Thanks'],
    ['/404%20', 'HTTP/1.1 404 '],
  ];
  for (const [requestPath, line] of sent) {
    const got = await send(via, requestPath);
    assert.equal(statusLine(got), line, requestPath);
    assert.equal(body(got), 'ok', requestPath);
  }

  const mock = (id, status) => ({ id, name: id, enabled: true, url: `*/${id}`, action: { type: 'mock', status, body: 'm' } });
  m.proxySetRules([
    mock('mock598', 598), mock('mock418', 418), mock('mock404', 404),
    { id: 'edit', name: 'edit', enabled: true, url: '*/edit*', action: { type: 'breakpoint', request: false, response: true } },
  ]);
  try {
    const made = [['/mock598', 'HTTP/1.1 598 '], ['/mock418', 'HTTP/1.1 418 '], ['/mock404', 'HTTP/1.1 404 Not Found']];
    for (const [requestPath, line] of made) assert.equal(statusLine(await send(via, requestPath)), line, requestPath);

    // An edited answer's status replaces the server's, and its reason with it.
    const edits = [['/edit299', 299, 'HTTP/1.1 299 '], ['/edit201', 201, 'HTTP/1.1 201 Created']];
    for (const [requestPath, status, line] of edits) {
      const done = send(via, `/200%20Fine${requestPath}`);
      const held = await nextFlow(m, 'url', `http://127.0.0.1:${rawPort}/200%20Fine${requestPath}`, (f) => f.paused === 'response');
      m.proxyResume(held.id, { type: 'response', status, headers: [['x-edited', 'yes']] });
      assert.equal(statusLine(await done), line, requestPath);
    }
  } finally {
    m.proxySetRules([]);
  }
});

test('an exchange that breaks where nothing expected it fails its own flow', async () => {
  // A mocked upload whose chunked body is broken: reading it to its end fails inside the exchange.
  m.proxySetRules([{ id: 'm', name: 'm', enabled: true, url: '*/mocked-upload', action: { type: 'mock', status: 200, body: 'm' } }]);
  try {
    const socket = net.connect(bound.devices[0].port, '127.0.0.1');
    await once(socket, 'connect');
    const done = readAll(socket);
    socket.write(`POST http://127.0.0.1:${plainPort}/mocked-upload HTTP/1.1\r\nhost: up\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n`);
    assert.equal(await done, '', 'no answer, the connection closes');
    const flow = await nextFlow(m, 'url', `http://127.0.0.1:${plainPort}/mocked-upload`, (f) => f.state !== 'pending');
    assert.equal(flow.state, 'failed');
    assert.equal(flow.error, "The app's request body could not be read: bad chunk");
  } finally {
    m.proxySetRules([]);
  }
  assert.equal(body(await send({ port: bound.devices[0].port }, '/after')), 'big=0');
});

test('an answer the app stops taking fails its flow, even when the server sent all of it', async () => {
  const socket = net.connect(bound.devices[0].port, '127.0.0.1');
  await once(socket, 'connect');
  socket.write(`GET http://127.0.0.1:${plainPort}/large HTTP/1.1\r\nhost: up\r\n\r\n`);
  await once(socket, 'data');
  socket.destroy();
  const flow = await nextFlow(m, 'url', `http://127.0.0.1:${plainPort}/large`, (f) => f.state !== 'pending');
  assert.equal(flow.state, 'failed');
  // The system's message alone, without where in Boost it was raised.
  assert.match(flow.error, /^The app's connection failed before the answer ended: [A-Z][a-z ]+$/);
});

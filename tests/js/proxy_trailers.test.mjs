// Trailer fields pass through the proxy both ways, whichever HTTP version each side speaks: a
// chunked upload's trailers reach the server, and an answer's trailers reach the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';
import { endBehindProxy, nextFlow, serveBehindProxy, tunnelTo } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-trailers-'));

const sent = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`x-up-${i}`, `value ${i}`]));
const answered = { 'x-a': '1', 'x-b': 'two', 'x-c': 'three 3' };
const received = new Map();  // path -> the trailers the server got
const servers = {};
let proxyPort;
let ca;

// Every server reads the upload to its end, keeps its trailers and answers with trailers of its own.
function serve(req, res) {
  req.resume();
  req.on('end', () => {
    received.set(req.url, Object.fromEntries(Object.entries(req.trailers)));
    res.writeHead(200, { 'content-type': 'text/plain', trailer: Object.keys(answered).join(', ') });
    res.write('answer ');
    res.addTrailers(answered);
    res.end('with trailers');
  });
}

before(async () => {
  makeUpstreamCert(dir);
  const tlsOptions = { key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')) };
  servers.plain = http.createServer(serve);
  servers.h1 = https.createServer(tlsOptions, serve);
  servers.h2 = http2.createSecureServer(tlsOptions, serve);
  ({ ca, port: proxyPort } = await serveBehindProxy(m, dir, servers));
});

after(() => endBehindProxy(m, dir, servers));

const port = (name) => servers[name].address().port;

const tunnel = async (to, alpn) => (await tunnelTo(proxyPort, ca, to, alpn)).app;

// A chunked POST with trailers over HTTP/1.1, on `socket` when given: { body, trailers } of the answer.
function post1(options, socket) {
  let agent = false;
  if (socket) {
    agent = new http.Agent();
    agent.createConnection = (_, callback) => callback(null, socket);
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ method: 'POST', agent, ...options }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ body, trailers: { ...res.trailers } }));
    });
    req.on('error', reject);
    req.setHeader('trailer', Object.keys(sent).join(', '));
    req.write('upload ');
    req.addTrailers(sent);
    req.end('with trailers');
  });
}

// The same over HTTP/2 in a tunnel.
async function post2(to, p) {
  const secure = await tunnel(to, 'h2');
  const session = http2.connect(`https://localhost:${to}`, { createConnection: () => secure });
  try {
    return await new Promise((resolve, reject) => {
      const stream = session.request({ ':method': 'POST', ':path': p }, { waitForTrailers: true });
      let body = '';
      let trailers = {};
      stream.setEncoding('utf8');
      stream.on('wantTrailers', () => stream.sendTrailers(sent));
      stream.on('trailers', (t) => { trailers = Object.fromEntries(Object.entries(t)); });
      stream.on('data', (c) => { body += c; });
      stream.on('end', () => resolve({ body, trailers }));
      stream.on('error', reject);
      stream.write('upload ');
      stream.end('with trailers');
    });
  } finally {
    session.close();
  }
}

test('trailer fields pass both ways, HTTP/1.1 and HTTP/2 on either side', async () => {
  // An upload's ten trailers reached the server as none, and an answer's as {}.
  const ways = [
    ['HTTP/1.1 app, HTTP/1.1 server', 'plain', (p) => post1({ host: '127.0.0.1', port: proxyPort, path: `http://127.0.0.1:${port('plain')}${p}` })],
    ['HTTP/1.1 app in a tunnel, HTTP/1.1 server', 'h1', async (p) => {
      const secure = await tunnel(port('h1'), 'http/1.1');
      return post1({ host: 'localhost', port: port('h1'), path: p }, secure);
    }],
    ['HTTP/1.1 app in a tunnel, HTTP/2 server', 'h2', async (p) => {
      const secure = await tunnel(port('h2'), 'http/1.1');
      return post1({ host: 'localhost', port: port('h2'), path: p }, secure);
    }],
    ['HTTP/2 app, HTTP/1.1 server', 'h1', (p) => post2(port('h1'), p)],
    ['HTTP/2 app, HTTP/2 server', 'h2', (p) => post2(port('h2'), p)],
  ];
  for (const [name, server, post] of ways) {
    const p = `/trailers/${encodeURIComponent(name)}`;
    const answer = await post(p);
    assert.equal(answer.body, 'answer with trailers', name);
    assert.deepEqual(answer.trailers, answered, name);
    assert.deepEqual(received.get(p), sent, name);
    const scheme = server === 'plain' ? 'http' : 'https';
    const host = server === 'plain' ? '127.0.0.1' : 'localhost';
    const flow = await nextFlow(m, 'url', `${scheme}://${host}:${port(server)}${p}`, (f) => f.state !== 'pending');
    assert.equal(flow.state, 'done', name);
    assert.equal(flow.requestSize, 'upload with trailers'.length, name);
  }
});

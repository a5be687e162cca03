// Many large answers at once from one HTTP/2 server, through intercepted tunnels whose apps speak
// HTTP/1.1 with keep-alive, as a browser loads a page of images: every body the server completes
// reaches its app whole, and a flow is done only when its app got everything.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-h2-bodies-'));

// 36 bodies of 10 KiB to 2 MiB, each byte telling its body and place.
const sizes = Array.from({ length: 36 }, (_, i) => Math.round(10240 * (204.8 ** (i / 35))));
const bodies = sizes.map((size, i) => {
  const b = Buffer.alloc(size);
  for (let j = 0; j < size; j++) b[j] = (i * 7 + j * 31 + (j >> 12)) & 0xff;
  return b;
});

let upstream;
let upstreamPort;
let proxyPort;
let ca;

before(async () => {
  makeUpstreamCert(dir);
  // Node refuses new streams (ENHANCE_YOUR_CALM) once 10 MB wait in a session's buffers; a
  // round holds about 20 MB back behind the apps' reading, and the server must not be the limit.
  upstream = http2.createSecureServer({
    key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')), maxSessionMemory: 256,
  }, (req, res) => {
    const i = Number(new URL(req.url, 'https://localhost').pathname.split('/')[2]);
    res.setHeader('content-type', 'image/png');
    res.end(bodies[i]);
  });
  upstream.listen(0, '127.0.0.1');
  await once(upstream, 'listening');
  upstreamPort = upstream.address().port;
  process.env.SSL_CERT_FILE = path.join(dir, 'up.pem');
  ca = await m.proxyCreateCa();
  ({ port: proxyPort } = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [], devices: [], loopbackDevice: true,
  }));
});

after(() => {
  m.proxyStop();
  upstream?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// One GET through the agent's tunnels: resolves { status, body } or { error }.
function fetchVia(agent, i, round) {
  return new Promise((resolve) => {
    const req = https.request({
      host: 'localhost', port: upstreamPort, path: `/img/${i}?round=${round}`, agent, ca: ca.cert, servername: 'localhost',
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', (error) => resolve({ error: error.message, got: Buffer.concat(chunks).length }));
      res.on('aborted', () => resolve({ error: 'aborted', got: Buffer.concat(chunks).length }));
    });
    req.on('error', (error) => resolve({ error: error.message }));
    req.end();
  });
}

test('every body the server completes reaches its app whole, and only such flows are done', { timeout: 300000 }, async () => {
  // Keep-alive TLS connections made inside CONNECT tunnels, at most 24 at once.
  const agent = new https.Agent({ keepAlive: true, maxSockets: 24, ca: ca.cert });
  agent.createConnection = (options, callback) => {
    const socket = net.connect(proxyPort, '127.0.0.1');
    socket.once('connect', () => socket.write(`CONNECT localhost:${upstreamPort} HTTP/1.1\r\nhost: localhost:${upstreamPort}\r\n\r\n`));
    let head = '';
    const onData = (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      if (!/^HTTP\/1\.1 200/.test(head)) return callback(new Error(head));
      const secure = tls.connect({ socket, servername: 'localhost', ca: ca.cert, ALPNProtocols: ['http/1.1'] });
      secure.once('secureConnect', () => callback(null, secure));
      secure.once('error', callback);
    };
    socket.on('data', onData);
    socket.once('error', callback);
  };

  // A round's flows, once each has settled (the store keeps 256 MiB, so they are read per round).
  const settledRound = async (round) => {
    const flows = new Map();
    for (let k = 0; k < 150 && flows.size < bodies.length; k++) {
      for (const f of await m.proxyNext(200)) {
        if (f.url.endsWith(`?round=${round}`) && f.state !== 'pending') flows.set(f.url, f);
      }
    }
    return [...flows.values()];
  };

  const deadline = Date.now() + 150000;
  const lost = [];
  const wrongFlows = [];
  let rounds = 0;
  for (let round = 0; round < 40 && Date.now() < deadline; round++, rounds++) {
    const results = await Promise.all(bodies.map((_, i) => fetchVia(agent, i, round)));
    results.forEach((r, i) => {
      if (r.error || r.status !== 200 || !r.body.equals(bodies[i])) {
        lost.push({ round, i, size: sizes[i], status: r.status, error: r.error, got: r.body?.length ?? r.got,
          text: r.status === 200 ? undefined : r.body?.toString() });
      }
    });
    // Every flow is done with its whole body.
    const flows = await settledRound(round);
    if (flows.length !== bodies.length) wrongFlows.push({ round, settled: flows.length });
    for (const f of flows) {
      const i = Number(new URL(f.url).pathname.split('/')[2]);
      if (f.state !== 'done' || f.responseSize !== sizes[i]) wrongFlows.push({ url: f.url, state: f.state, error: f.error, size: f.responseSize });
    }
    if (lost.length > 0 || wrongFlows.length > 0) break;
  }
  agent.destroy();
  assert.deepEqual(lost, [], `lost in ${rounds} rounds`);
  assert.deepEqual(wrongFlows, [], `flows in ${rounds} rounds`);
  assert.ok(rounds >= 5, `only ${rounds} rounds ran`);
});

// Secure WebSocket conversations: npm's ws over TLS on both ends, through an intercepted tunnel
// and to a TLS server named by absolute URI. The server's root reaches the proxy through
// SSL_CERT_FILE, as a user's extra roots would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { promisify } from 'node:util';
import { peerEnv } from './fixtures/peer-env.mjs';
import { nextFlow } from './fixtures/proxy-flows.mjs';

const require = createRequire(import.meta.url);
const m = require(path.resolve(process.env.TOVRAN_NODE));
const { WebSocket, WebSocketServer } = require('../ws-peers/node_modules/ws');
const run = promisify(execFile);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-wss-'));
let server;
let port;
let proxyPort;
let ca;

// A root and a leaf for 127.0.0.1 made by the openssl program.
async function makeCertificates() {
  const openssl = (...args) => run('openssl', args, { cwd: dir, env: peerEnv() });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  await openssl('req', '-x509', ...ec, '-keyout', 'root.key', '-out', 'root.pem', '-days', '2', '-subj', '/CN=wss test root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  await openssl('req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(path.join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  await openssl('x509', '-req', '-in', 'leaf.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial',
    '-out', 'leaf.pem', '-days', '2', '-extfile', 'leaf.ext');
}

before(async () => {
  await makeCertificates();
  server = https.createServer({
    key: fs.readFileSync(path.join(dir, 'leaf.key')), cert: fs.readFileSync(path.join(dir, 'leaf.pem')),
  }, (req, res) => res.end('not a websocket'));
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws, req) => {
    ws.send(`hello ${req.url}`);
    ws.on('message', (data, binary) => {
      if (!binary && data.toString() === 'close please') ws.close(4002, 'secure close');
      else ws.send(data, { binary });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
  process.env.SSL_CERT_FILE = path.join(dir, 'root.pem');
  ca = await m.proxyCreateCa();
  ({ port: proxyPort } = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [], devices: [], loopbackDevice: true,
  }));
});

after(() => {
  m.proxyStop();
  server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// A CONNECT tunnel through the proxy, as a browser opens one for wss.
function tunnel(host, targetPort) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(proxyPort, '127.0.0.1', () => {
      socket.write(`CONNECT ${host}:${targetPort} HTTP/1.1\r\nhost: ${host}:${targetPort}\r\n\r\n`);
    });
    let head = '';
    const onData = (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      if (/^HTTP\/1\.1 200/.test(head)) resolve(socket);
      else reject(new Error(head));
    };
    socket.on('data', onData);
    socket.on('error', reject);
  });
}

async function openThroughTunnel(host, pathName, targetPort = port) {
  const raw = await tunnel(host, targetPort);
  const secure = tls.connect({ socket: raw, host, ca: ca.cert, servername: net.isIP(host) ? undefined : host });
  return new WebSocket(`wss://${host}:${targetPort}${pathName}`, { createConnection: () => secure });
}

// The same server by absolute URI: the proxy makes the TLS connection itself.
function openByUri(pathName) {
  const target = `https://127.0.0.1:${port}${pathName}`;
  class ThroughProxy extends URL {
    get pathname() { return target; }
    get search() { return ''; }
  }
  return new WebSocket(new ThroughProxy(`ws://127.0.0.1:${proxyPort}/`));
}

const flowOf = (pathName, want) => nextFlow(m, 'path', pathName, want);

// Opens, exchanges a text and a 1 MiB binary message, and lets the server close with a code.
async function converse(ws) {
  const received = [];
  ws.on('message', (data, binary) => received.push(binary ? data.length : data.toString()));
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  ws.send('ping me');
  ws.send(Buffer.alloc(1024 * 1024, 9));
  ws.send('close please');
  const [code, reason] = await new Promise((resolve) => ws.on('close', (c, r) => resolve([c, r.toString()])));
  return { received, code, reason };
}

test('secure WebSocket conversations are relayed and recorded, tunnelled or by absolute URI', async () => {
  const cases = [
    ['/tunnelled', () => openThroughTunnel('127.0.0.1', '/tunnelled')],
    ['/by-uri', () => openByUri('/by-uri')],
  ];
  for (const [pathName, open] of cases) {
    const { received, code, reason } = await converse(await open());
    assert.deepEqual(received, [`hello ${pathName}`, 'ping me', 1024 * 1024], pathName);
    assert.deepEqual([code, reason], [4002, 'secure close'], pathName);
    const flow = await flowOf(pathName, (f) => f.state === 'done');
    assert.equal(flow.status, 101, pathName);
    assert.equal(flow.scheme, 'https', pathName);
    const { messages } = m.proxyDetail(flow.id);
    // Each direction keeps its order; the two directions interleave as they happen.
    const texts = (outgoing) => messages.filter((x) => x.kind === 'text' && x.outgoing === outgoing).map((x) => x.text);
    assert.deepEqual(texts(true), ['ping me', 'close please'], pathName);
    assert.deepEqual(texts(false), [`hello ${pathName}`, 'ping me'], pathName);
    const big = messages.filter((x) => x.kind === 'binary').map((x) => [x.outgoing, x.size, x.truncated]);
    assert.deepEqual(big, [[true, 1024 * 1024, true], [false, 1024 * 1024, true]], pathName);
    assert.ok(messages.some((x) => !x.outgoing && x.kind === 'close'), pathName);
  }
});

test('the app closing first ends both sides', async () => {
  const ws = await openThroughTunnel('127.0.0.1', '/app-closes');
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  ws.close(1000, 'bye');
  const [code, reason] = await new Promise((resolve) => ws.on('close', (c, r) => resolve([c, r.toString()])));
  assert.deepEqual([code, reason], [1000, 'bye']);
  const flow = await flowOf('/app-closes', (f) => f.state === 'done');
  const closes = m.proxyDetail(flow.id).messages.filter((x) => x.kind === 'close').map((x) => x.outgoing);
  assert.deepEqual(closes, [true, false]);
});

test('a server the proxy cannot verify or reach fails the flow at once and the upgrade gets 502', async () => {
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const cases = [
    // The leaf names 127.0.0.1 only, so reaching it as localhost fails verification.
    ['localhost', port, '/unverified', /certificate verify failed/],
    // Nothing listens: refused, not waited on until the connect limit.
    ['127.0.0.1', closedPort, '/refused', /refused/i],
  ];
  for (const [host, targetPort, pathName, error] of cases) {
    const ws = await openThroughTunnel(host, pathName, targetPort);
    const status = await new Promise((resolve) => {
      ws.on('unexpected-response', (req, res) => {
        req.destroy();
        resolve(res.statusCode);
      });
      ws.on('error', (e) => resolve(e.message));
    });
    assert.equal(status, 502, pathName);
    const flow = await flowOf(pathName, (f) => f.state === 'failed');
    assert.match(flow.error, error, pathName);
  }
});

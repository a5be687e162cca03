// WebSocket relay through the proxy (recorded, every message parsed) beside a direct connection
// and mitmdump relaying the same conversation, to the same ws server on 127.0.0.1: echoed messages
// per second and MB/s, as ratios. Also the delay from a finished exchange to proxyNext resolving.
// Every load is bounded and ends by itself; mitmdump runs only while it is measured.
// Run: node bench/proxy_ws_bench.mjs [path to tovran_node.node]   (needs tests/ws-peers installed, mitmdump)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fixed, ratio, withMitm as withMitmIn } from './proxy_peers.mjs';

const require = createRequire(import.meta.url);
const m = require(path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'));
const { WebSocket, WebSocketServer } = require('../tests/ws-peers/node_modules/ws');

const server = http.createServer((req, res) => res.end('ok'));
const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;
const ca = await m.proxyCreateCa();
const { port: proxyPort } = await m.proxyStart({
  port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [], loopbackDevice: true,
});

// Straight to the server, or through the HTTP proxy listening on `via` (an absolute-form request
// target, as a browser asks a plain proxy for ws://).
function connect(via) {
  if (!via) return new WebSocket(`ws://127.0.0.1:${port}/bench`);
  const target = `http://127.0.0.1:${port}/bench`;
  class ThroughProxy extends URL {
    get pathname() { return target; }
    get search() { return ''; }
  }
  return new WebSocket(new ThroughProxy(`ws://127.0.0.1:${via}/`));
}

// `count` messages of `size` bytes, 32 in flight; resolves the messages echoed per second. Gives
// up after `limit` seconds, so a stalled relay ends the run instead of hanging it.
async function run(via, count, size, limit = 120) {
  const ws = connect(via);
  const payload = Buffer.alloc(size, 1);
  let timer;
  try {
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
    const start = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`stalled after ${limit} s`)), limit * 1000);
      ws.on('error', reject);
      ws.on('close', () => reject(new Error('closed before the last echo')));
      let sent = 0;
      let got = 0;
      ws.on('message', () => {
        got++;
        if (got === count) resolve();
        else if (sent < count) { ws.send(payload); sent++; }
      });
      for (; sent < Math.min(32, count); sent++) ws.send(payload);
    });
    return count / (Number(process.hrtime.bigint() - start) / 1e9);
  } finally {
    clearTimeout(timer);
    ws.terminate();
  }
}

const mitmDir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-ws-bench-'));
const withMitm = (measure) => withMitmIn(mitmDir, measure);

// mitmdump relays in Python: fewer messages give the same rate in a bounded time.
for (const [count, mitmCount, size] of [[20000, 4000, 64], [400, 100, 1024 * 1024]]) {
  const direct = await run(null, count, size);
  const proxied = await run(proxyPort, count, size);
  const mitm = await withMitm((via) => run(via, mitmCount, size));
  const mbs = (rate) => fixed((rate * size * 2) / 1e6, 1);
  console.log(`${size} B messages: direct ${fixed(direct)} msg/s ${mbs(direct)} MB/s (${count}), ` +
    `proxy ${fixed(proxied)} msg/s ${mbs(proxied)} MB/s (${count}), ` +
    `mitmdump ${fixed(mitm)} msg/s ${mbs(mitm)} MB/s (${mitmCount})`);
  console.log(`  proxy/direct ${ratio(proxied, direct)}, proxy/mitmdump ${ratio(proxied, mitm)}`);
}

// A finished exchange to proxyNext resolving, with a waiter already parked.
while ((await m.proxyNext(0)).length) { /* drain */ }
const delays = [];
for (let i = 0; i < 50; i++) {
  const waiting = m.proxyNext(5000);
  const done = process.hrtime.bigint();
  m.proxyImport([{ started: Date.now(), method: 'GET', url: `http://bench.test/${i}` }]);
  await waiting;
  delays.push(Number(process.hrtime.bigint() - done) / 1e6);
}
delays.sort((a, b) => a - b);
console.log(`change to proxyNext resolving: median ${delays[25].toFixed(2)} ms, worst ${delays[49].toFixed(2)} ms`);

m.proxyStop();
server.close();
wss.close();
fs.rmSync(mitmDir, { recursive: true, force: true });

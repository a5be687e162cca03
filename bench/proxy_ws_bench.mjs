// WebSocket relay through the proxy (recorded, every message parsed) beside a direct connection
// to the same ws server on 127.0.0.1: echoed messages per second and MB/s, as ratios. Also the
// delay from a finished exchange to proxyNext resolving.
// Run: node bench/proxy_ws_bench.mjs [path to tovran_node.node]   (needs tests/ws-peers installed)
import { createRequire } from 'node:module';
import http from 'node:http';
import path from 'node:path';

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

function connect(viaProxy) {
  if (!viaProxy) return new WebSocket(`ws://127.0.0.1:${port}/bench`);
  const target = `http://127.0.0.1:${port}/bench`;
  class ThroughProxy extends URL {
    get pathname() { return target; }
    get search() { return ''; }
  }
  return new WebSocket(new ThroughProxy(`ws://127.0.0.1:${proxyPort}/`));
}

// `count` messages of `size` bytes, 32 in flight; resolves the seconds taken.
async function run(viaProxy, count, size) {
  const ws = connect(viaProxy);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const payload = Buffer.alloc(size, 1);
  const start = process.hrtime.bigint();
  await new Promise((resolve) => {
    let sent = 0;
    let got = 0;
    ws.on('message', () => {
      got++;
      if (got === count) resolve();
      else if (sent < count) { ws.send(payload); sent++; }
    });
    for (; sent < Math.min(32, count); sent++) ws.send(payload);
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  ws.close();
  return seconds;
}

for (const [count, size] of [[20000, 64], [400, 1024 * 1024]]) {
  const direct = await run(false, count, size);
  const proxied = await run(true, count, size);
  const mb = (count * size * 2) / 1e6;
  console.log(`${count} x ${size} B: direct ${(count / direct).toFixed(0)} msg/s ${(mb / direct).toFixed(1)} MB/s, ` +
    `proxied ${(count / proxied).toFixed(0)} msg/s ${(mb / proxied).toFixed(1)} MB/s, proxied/direct throughput ${(direct / proxied).toFixed(2)}`);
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

// Large heads and trailers through the proxy beside node's own HTTP parser, in one run, as ratios:
//   - a request head of 46,790 distinct tiny names (just under the proxy's head limit) sent to
//     node's http.createServer straight and through the proxy to that same server;
//   - a response head of as many names from a raw server, read by node's http.get straight and
//     by a client of the proxy;
//   - a chunked request whose trailers hold 40,000 distinct tiny fields (about 240 KB), to node's server
//     straight and through the proxy.
// Each figure is the median of 5 rounds, milliseconds from the first byte sent to the last byte
// of the answer. Everything listens on 127.0.0.1.
// Run: node bench/proxy_heads_bench.mjs [path to tovran_node.node]
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fixed, listening, median, ratio } from './proxy_peers.mjs';

const ROUNDS = 5;
const NAMES = 46790;
const modulePath = path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node');
const m = createRequire(import.meta.url)(modulePath);

// `count` distinct names of a few bytes each, one field a line, their values padded so that all
// of them come to `size` bytes where they reach it.
function fields(count, size = 0) {
  const names = Array.from({ length: count }, (_, i) => i.toString(36));
  const bare = names.reduce((n, name) => n + name.length + 3, 0);
  const extra = Math.max(0, size - bare);
  return names.map((name, i) => `${name}:${'v'.repeat(Math.floor(extra / count) + (i < extra % count ? 1 : 0))}\r\n`).join('');
}

// Writes `request` on a fresh connection to `port` and resolves with the milliseconds until the
// other side closed after its answer.
function timed(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let start;
    let answer = '';
    socket.on('connect', () => {
      start = performance.now();
      socket.write(request, 'latin1');
    });
    socket.on('data', (d) => { answer += d.toString('latin1'); });
    socket.on('close', () => {
      const said = answer.slice(answer.indexOf('\r\n\r\n') + 4).slice(0, 200);
      if (!answer.startsWith('HTTP/1.1 200')) reject(new Error(`answered ${answer.slice(0, 12) || 'nothing'} ${said}`));
      else resolve(performance.now() - start);
    });
    socket.on('error', reject);
  });
}

// A round that fails prints why and counts as no figure.
async function rounds(measure) {
  const times = [];
  const once = () => measure().catch((e) => {
    console.log(`failed: ${e.message.split('\n')[0]}`);
    return NaN;
  });
  await once();  // once unmeasured, so nothing is measured cold
  for (let i = 0; i < ROUNDS; i++) times.push(await once());
  return median(times);
}

async function main() {
  const names = fields(NAMES, 410000);
  const server = http.createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
    req.resume();
    req.on('end', () => res.end(String(Object.keys(req.headers).length + Object.keys(req.trailers).length)));
  });
  const serverPort = await listening(server);
  // Answers any request with the large head, then closes.
  const raw = net.createServer((socket) => {
    socket.once('data', () => socket.end(`HTTP/1.1 200 OK\r\n${names}content-length: 2\r\n\r\nok`));
    socket.on('error', () => {});
  });
  const rawPort = await listening(raw);

  const ca = await m.proxyCreateCa();
  const bound = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [], loopbackDevice: false,
    devices: [{ id: 'bench', name: 'Bench', port: 0 }],
  });
  const proxyPort = bound.devices[0].port;
  // The host drains the store as it would.
  let draining = true;
  const drain = (async () => { while (draining) await m.proxyNext(100); })();

  const request = (target) => `GET ${target} HTTP/1.1\r\nhost: 127.0.0.1:${serverPort}\r\n${names}connection: close\r\n\r\n`;
  const trailed = (target) => `POST ${target} HTTP/1.1\r\nhost: 127.0.0.1:${serverPort}\r\ntransfer-encoding: chunked\r\n`
    + `connection: close\r\n\r\n5\r\nhello\r\n0\r\n${fields(40000)}\r\n`;
  console.log(`request head: ${request('/').length} bytes, ${NAMES} names`);

  const rows = [];
  const direct = await rounds(() => timed(serverPort, request('/')));
  const proxied = await rounds(() => timed(proxyPort, request(`http://127.0.0.1:${serverPort}/`)));
  rows.push(['request head, node server', direct, proxied]);

  const nodeClient = () => new Promise((resolve, reject) => {
    const start = performance.now();
    http.get({ host: '127.0.0.1', port: rawPort, path: '/', maxHeaderSize: 1 << 20, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(performance.now() - start));
    }).on('error', reject);
  });
  const answerDirect = await rounds(nodeClient);
  const answerProxied = await rounds(() => timed(proxyPort, `GET http://127.0.0.1:${rawPort}/ HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n`));
  rows.push(['response head, node client', answerDirect, answerProxied]);

  const trailersDirect = await rounds(() => timed(serverPort, trailed('/')));
  const trailersProxied = await rounds(() => timed(proxyPort, trailed(`http://127.0.0.1:${serverPort}/`)));
  rows.push(['request trailers, node server', trailersDirect, trailersProxied]);

  console.log('what                            node ms   proxy ms   proxy/node');
  for (const [what, peer, proxy] of rows) {
    console.log(`${what.padEnd(32)}${fixed(peer, 1).padStart(7)}${fixed(proxy, 1).padStart(11)}${ratio(proxy, peer).padStart(13)}`);
  }

  draining = false;
  await drain;
  m.proxyStop();
  server.close();
  raw.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

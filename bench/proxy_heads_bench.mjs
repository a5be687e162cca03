// Large heads and trailers through the proxy beside node's own HTTP parser, in one run, as ratios:
//   - a request head of 46,790 distinct tiny names (just under the proxy's head limit) sent to
//     node's http.createServer straight and through the proxy to that same server;
//   - a response head of as many names from a raw server, read by node's http.get straight and
//     by a client of the proxy;
//   - a chunked request whose trailers hold 40,000 distinct tiny fields (about 240 KB), to node's server
//     straight and through the proxy;
//   - the request and the response head again with 40,000 names chosen to pile up under a fixed
//     string hash (tests/js/fixtures/colliding-names.mjs), about 360 KB.
// Each figure is the median of 5 rounds: milliseconds from the first byte sent to the last byte
// of the answer, and CPU milliseconds per head: the whole process's for a round straight to node
// (node's parser and the client that writes to it), the proxy threads' alone for a proxied one.
// Everything listens on 127.0.0.1.
// Run: node bench/proxy_heads_bench.mjs [path to tovran_node.node]
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { fixed, listening, median, ratio } from './proxy_peers.mjs';
import { collidingNames } from '../tests/js/fixtures/colliding-names.mjs';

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

// CPU milliseconds the proxy's threads have run so far (from the scheduler's nanosecond count).
function proxyCpu() {
  let ns = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      if (fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').startsWith('proxy')) {
        ns += Number(fs.readFileSync(`/proc/self/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      }
    } catch { /* the thread ended */ }
  }
  return ns / 1e6;
}
const processCpu = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };

// Runs `measure` (resolving with milliseconds) and gives { ms, cpu }, cpu as `clock` counts it.
async function withCpu(clock, measure) {
  const before = clock();
  const ms = await measure();
  return { ms, cpu: clock() - before };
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

// A round that fails prints why and counts as no figure. `clock` counts the CPU the round is
// charged with.
async function rounds(clock, measure) {
  const times = [];
  const cpus = [];
  const once = () => withCpu(clock, measure).catch((e) => {
    console.log(`failed: ${e.message.split('\n')[0]}`);
    return { ms: NaN, cpu: NaN };
  });
  await once();  // once unmeasured, so nothing is measured cold
  for (let i = 0; i < ROUNDS; i++) {
    const { ms, cpu } = await once();
    times.push(ms);
    cpus.push(Number.isFinite(ms) ? cpu : NaN);
  }
  return { ms: median(times), cpu: median(cpus) };
}
const straight = (measure) => rounds(processCpu, measure);
const proxied = (measure) => rounds(proxyCpu, measure);

async function main() {
  const names = fields(NAMES, 410000);
  const colliding = collidingNames(40000).map((n) => `${n}:v\r\n`).join('');
  const server = http.createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
    req.resume();
    req.on('end', () => res.end(String(Object.keys(req.headers).length + Object.keys(req.trailers).length)));
  });
  const serverPort = await listening(server);
  // Answers any request with a large head (the colliding names for "/colliding"), then closes.
  const raw = net.createServer((socket) => {
    socket.once('data', (d) => {
      const head = d.toString('latin1').includes(' /colliding ') ? colliding : names;
      socket.end(`HTTP/1.1 200 OK\r\n${head}content-length: 2\r\n\r\nok`);
    });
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

  const request = (target, head = names) => `GET ${target} HTTP/1.1\r\nhost: 127.0.0.1:${serverPort}\r\n${head}connection: close\r\n\r\n`;
  const trailed = (target) => `POST ${target} HTTP/1.1\r\nhost: 127.0.0.1:${serverPort}\r\ntransfer-encoding: chunked\r\n`
    + `connection: close\r\n\r\n5\r\nhello\r\n0\r\n${fields(40000)}\r\n`;
  console.log(`request head: ${request('/').length} bytes, ${NAMES} names; colliding: ${request('/', colliding).length} bytes, 40000 names`);

  const nodeClient = (requestPath) => () => new Promise((resolve, reject) => {
    const start = performance.now();
    http.get({ host: '127.0.0.1', port: rawPort, path: requestPath, maxHeaderSize: 1 << 20, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(performance.now() - start));
    }).on('error', reject);
  });
  const viaProxy = (target, head) => () => timed(proxyPort, request(`http://127.0.0.1:${serverPort}${target}`, head));
  const answerViaProxy = (requestPath) => () => timed(proxyPort, `GET http://127.0.0.1:${rawPort}${requestPath} HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n`);

  const rows = [
    ['request head, node server', await straight(() => timed(serverPort, request('/'))), await proxied(viaProxy('/'))],
    ['response head, node client', await straight(nodeClient('/')), await proxied(answerViaProxy('/'))],
    ['request trailers, node server', await straight(() => timed(serverPort, trailed('/'))),
      await proxied(() => timed(proxyPort, trailed(`http://127.0.0.1:${serverPort}/`)))],
    ['colliding request, node server', await straight(() => timed(serverPort, request('/', colliding))),
      await proxied(viaProxy('/', colliding))],
    ['colliding response, node client', await straight(nodeClient('/colliding')), await proxied(answerViaProxy('/colliding'))],
  ];

  // Two ratios per row, each named for what it divides: a wall-time ratio read as a CPU one (or
  // the other way round) misstated what a head costs the proxy's threads.
  console.log('                                  wall ms, first byte to last              CPU ms per head');
  console.log('what                              node    proxy   wall proxy/node       node process  proxy threads  CPU proxy/node');
  for (const [what, peer, proxy] of rows) {
    console.log(`${what.padEnd(34)}${fixed(peer.ms, 1).padStart(6)}${fixed(proxy.ms, 1).padStart(9)}${ratio(proxy.ms, peer.ms).padStart(18)}`
      + `${fixed(peer.cpu, 1).padStart(19)}${fixed(proxy.cpu, 1).padStart(15)}${ratio(proxy.cpu, peer.cpu).padStart(16)}`);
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

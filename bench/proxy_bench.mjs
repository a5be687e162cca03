// The proxy as the host runs it (started by proxyStart, a device listener, every exchange recorded
// and drained by a proxyNext loop) beside a direct connection and mitmdump, in one run, as ratios:
//   - HTTP/1.1 keep-alive requests/s and mean latency, `ab -k -X` against a keep-alive node upstream;
//   - intercepted TLS handshakes/s: new TLS connections through CONNECT, the proxy's root trusted;
//   - HTTP/2 streams/s, h2load through a CONNECT forwarder against h2load straight to the upstream.
// Beside the one-at-a-time latency, the same load through a bare forwarder (bench/loopback_forwarder,
// built with the benchmarks) shows what the extra loopback hop alone costs on this machine.
// Everything listens on 127.0.0.1 and every load ends by itself.
// Run: node bench/proxy_bench.mjs [path to tovran_node.node]   (needs ab, h2load, mitmdump, openssl;
// TOVRAN_FORWARDER names the bare forwarder when it is not in the build tree beside the module)
import { createRequire } from 'node:module';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { promisify } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { fixed, listening, ratio, withMitm as withMitmIn } from './proxy_peers.mjs';

const exec = promisify(execFile);

// ---------------------------------------------------------------------------------------------
// TLS handshake clients run on worker threads, so the client's own TLS work is spread out.

// CONNECT through `proxy`, then a TLS handshake for `host` trusting `ca`; resolves when it is done.
function handshake({ proxy, host, ca }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(proxy, '127.0.0.1');
    socket.setTimeout(30000, () => socket.destroy(new Error('timed out')));
    socket.on('error', reject);
    socket.on('close', () => reject(new Error('closed before the handshake')));
    socket.write(`CONNECT ${host}:443 HTTP/1.1\r\nHost: ${host}:443\r\n\r\n`);
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      if (!/^HTTP\/1\.[01] 200/.test(head)) return reject(new Error(head.split('\r\n')[0]));
      const secure = tls.connect({ socket, servername: host, ca, ALPNProtocols: ['http/1.1'] }, () => {
        secure.destroy();
        resolve();
      });
      secure.on('error', reject);
    };
    socket.on('data', onData);
  });
}

async function handshakesPerSecond(proxy, ca, seconds = 5) {
  const started = process.hrtime.bigint();
  const results = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
    const worker = new Worker(new URL(import.meta.url), {
      workerData: { proxy, host: 'bench.test', ca, seconds, parallel: 8 },
    });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const done = results.reduce((n, r) => n + r.done, 0);
  const failed = results.reduce((n, r) => n + r.failed, 0);
  return { rate: done / elapsed, failed };
}

// ---------------------------------------------------------------------------------------------

// ab's requests/s and mean time per request (ms) across all concurrent requests.
async function ab(url, { proxy, requests, concurrency }) {
  // -r: a reset connection counts as a failed request instead of ending the run.
  const args = ['-q', '-k', '-r', '-s', '30', '-n', String(requests), '-c', String(concurrency)];
  if (proxy) args.push('-X', `127.0.0.1:${proxy}`);
  const { stdout } = await exec('ab', [...args, url], { timeout: 300000, maxBuffer: 1 << 20 });
  const number = (re) => Number(stdout.match(re)?.[1] ?? NaN);
  const failed = (number(/Failed requests:\s+(\d+)/) || 0) + (number(/Non-2xx responses:\s+(\d+)/) || 0);
  return {
    rps: number(/Requests per second:\s+([\d.]+)/),
    mean: number(/Time per request:\s+([\d.]+) \[ms\] \(mean\)/),
    keptAlive: number(/Keep-Alive requests:\s+(\d+)/),
    failed,
  };
}

// h2load's requests (streams) per second.
async function h2load(url, requests = 20000) {
  const { stdout } = await exec('h2load', ['-n', String(requests), '-c', '4', '-m', '16', '-T', '30', url],
    { timeout: 300000, maxBuffer: 1 << 20 });
  const done = Number(stdout.match(/requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded/)?.[1] ?? 0);
  return { rate: Number(stdout.match(/finished in [\d.]+m?s, ([\d.]+) req\/s/)?.[1] ?? NaN), done };
}

// The bare forwarder to `target` (a port), or null when it was not built.
async function bareForwarder(modulePath, target) {
  const candidates = [process.env.TOVRAN_FORWARDER,
    path.resolve(path.dirname(modulePath), '../../bench/loopback_forwarder'),
    path.resolve('build/bench/loopback_forwarder')].filter(Boolean);
  const program = candidates.find((p) => fs.existsSync(p));
  if (!program) return null;
  return startListening(program, [String(target)], 'the bare forwarder');
}

// Starts a child that prints the port it listens on as its first line; it ends with this process.
async function startListening(program, args, what) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => child.kill();
  process.on('exit', stop);
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (line) => resolve(Number(String(line).trim())));
    child.once('exit', () => reject(new Error(`${what} did not start`)));
  });
  return { port, close: stop };
}

// A CONNECT forwarder, standing for an app that speaks HTTP/2 through the proxy: each connection
// made to it is tunnelled through the proxy to `target`. It runs in a process of its own, as the
// upstreams do (on this event loop it waited behind the host's proxyNext loop), and its sockets
// send at once, as h2load's do: with Nagle's algorithm a small frame waited for the previous one's
// acknowledgement, and the forwarder measured itself instead of the proxy.
const forwarderCode = `
const net = require('node:net');
const [proxy, target] = [Number(process.argv[1]), process.argv[2]];
const server = net.createServer((client) => {
  client.setNoDelay(true);
  const upstream = net.connect(proxy, '127.0.0.1');
  upstream.setNoDelay(true);
  upstream.write('CONNECT ' + target + ' HTTP/1.1\\r\\nHost: ' + target + '\\r\\n\\r\\n');
  let head = Buffer.alloc(0);
  const onData = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf('\\r\\n\\r\\n');
    if (end < 0) return;
    upstream.off('data', onData);
    if (head.subarray(end + 4).length) client.write(head.subarray(end + 4));
    client.pipe(upstream).pipe(client);
  };
  upstream.on('data', onData);
  const close = () => { client.destroy(); upstream.destroy(); };
  client.on('error', close);
  upstream.on('error', close);
  client.on('close', close);
  upstream.on('close', close);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
`;

async function forwarder(proxy, target) {
  return startListening(process.execPath, ['-e', forwarderCode, String(proxy), target], 'the forwarder');
}

// One request over HTTP/2 through the forwarder: whether the proxy speaks HTTP/2 to its clients.
async function speaksH2(port) {
  return new Promise((resolve) => {
    const session = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false });
    const timer = setTimeout(() => give(false), 15000);
    const give = (yes) => { clearTimeout(timer); session.destroy(); resolve(yes); };
    session.on('error', () => give(false));
    const request = session.request({ ':path': '/' });
    request.on('response', (headers) => give(headers[':status'] === 200 && session.alpnProtocol === 'h2'));
    request.on('error', () => give(false));
    request.end();
  });
}

// A keep-alive HTTP/1.1 upstream and an HTTP/2 one, both answering every request with one line;
// prints their ports.
const upstreamsCode = `
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const body = 'hello from the upstream\\n';
// A length given up front: without one node closes an HTTP/1.0 client's connection after each answer.
const answer = (req, res) => {
  res.writeHead(200, { 'content-length': Buffer.byteLength(body) });
  res.end(body);
};
const h1 = http.createServer(answer);
h1.keepAliveTimeout = 60000;
const h2 = http2.createSecureServer({ key: fs.readFileSync(process.argv[1]), cert: fs.readFileSync(process.argv[2]) }, answer);
h1.listen(0, '127.0.0.1', () => h2.listen(0, '127.0.0.1', () => console.log(h1.address().port + ' ' + h2.address().port)));
`;


async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-bench-'));
  // The HTTP/2 upstream's certificate, trusted by the proxy as a root.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-days', '2',
    '-keyout', path.join(dir, 'up.key'), '-out', path.join(dir, 'up.pem')], { stdio: 'ignore' });
  process.env.SSL_CERT_FILE = path.join(dir, 'up.pem');

  const require = createRequire(import.meta.url);
  const modulePath = path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node');
  const m = require(modulePath);

  // The upstreams run in a process of their own, as real servers do: sharing this event loop with
  // the host's proxyNext loop would charge the host's work to the upstream's answers.
  const servers = spawn(process.execPath, ['-e', upstreamsCode, path.join(dir, 'up.key'), path.join(dir, 'up.pem')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => servers.kill());
  const [upPort, h2Port] = await new Promise((resolve, reject) => {
    servers.stdout.once('data', (line) => resolve(String(line).trim().split(' ').map(Number)));
    servers.once('exit', () => reject(new Error('the upstreams did not start')));
  });
  const url = `http://127.0.0.1:${upPort}/`;

  const ca = await m.proxyCreateCa();
  const bound = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [],
    devices: [{ id: 'bench', name: 'Bench', port: 0 }],
  });
  const proxy = bound.devices[0].port;
  let draining = true;
  const drained = (async () => { while (draining) await m.proxyNext(200); })();

  const mitmDir = path.join(dir, 'mitm');
  const withMitm = (measure) => withMitmIn(mitmDir, measure, ['--set', 'connection_strategy=lazy']);

  try {
    // Keep-alive HTTP/1.1: throughput at 8 at a time, latency one at a time.
    const load = { requests: 20000, concurrency: 8 };
    const direct = await ab(url, load);
    const ours = await ab(url, { ...load, proxy });
    const mitmLoad = await withMitm((port) => ab(url, { requests: 2000, concurrency: 8, proxy: port }));
    console.log(`keep-alive, 8 at a time: direct ${fixed(direct.rps)} req/s (${direct.keptAlive} kept alive), ` +
      `proxy ${fixed(ours.rps)} req/s (${ours.keptAlive} kept alive, ${ours.failed} failed), ` +
      `mitmdump ${fixed(mitmLoad?.rps)} req/s (${mitmLoad?.keptAlive ?? 'n/a'} kept alive, ` +
      `${mitmLoad?.failed ?? 'n/a'} failed)`);
    console.log(`  proxy/direct req/s ${ratio(ours.rps, direct.rps)} (goal >= 0.5), ` +
      `proxy/mitmdump ${mitmLoad ? ratio(ours.rps, mitmLoad.rps) : 'n/a'} (goal >= 20), ` +
      `mean latency proxy/direct ${ratio(ours.mean, direct.mean)} (goal <= 1.3)`);
    const one = { requests: 5000, concurrency: 1 };
    const directOne = await ab(url, one);
    const oursOne = await ab(url, { ...one, proxy });
    console.log(`keep-alive, one at a time: mean latency direct ${fixed(directOne.mean * 1000)} us, ` +
      `proxy ${fixed(oursOne.mean * 1000)} us, proxy/direct ${ratio(oursOne.mean, directOne.mean)} (goal <= 1.3)`);
    const bare = await bareForwarder(modulePath, upPort);
    if (bare) {
      try {
        const bareOne = await ab(url, { ...one, proxy: bare.port });
        console.log(`  the extra hop alone, through a bare forwarder: mean latency ${fixed(bareOne.mean * 1000)} us, ` +
          `forwarder/direct ${ratio(bareOne.mean, directOne.mean)}, proxy/forwarder ${ratio(oursOne.mean, bareOne.mean)}`);
      } finally {
        bare.close();
      }
    }

    // Intercepted TLS handshakes.
    const oursTls = await handshakesPerSecond(proxy, ca.cert);
    const mitmTls = await withMitm((port, mitmCa) => handshakesPerSecond(port, mitmCa));
    console.log(`TLS interception: proxy ${fixed(oursTls.rate)} handshakes/s (${oursTls.failed} failed), ` +
      `mitmdump ${fixed(mitmTls?.rate)} handshakes/s (${mitmTls?.failed ?? 'n/a'} failed), ` +
      `proxy/mitmdump ${mitmTls ? ratio(oursTls.rate, mitmTls.rate) : 'n/a'} (goal >= 20)`);

    // HTTP/2 streams through a CONNECT forwarder.
    const forward = await forwarder(proxy, `127.0.0.1:${h2Port}`);
    try {
      if (!(await speaksH2(forward.port))) {
        console.log('h2 streams: skipped: no h2');
      } else {
        const h2Direct = await h2load(`https://127.0.0.1:${h2Port}/`);
        const h2Ours = await h2load(`https://127.0.0.1:${forward.port}/`);
        console.log(`h2 streams: direct ${fixed(h2Direct.rate)} req/s, proxy ${fixed(h2Ours.rate)} req/s ` +
          `(${h2Ours.done} succeeded), proxy/direct ${ratio(h2Ours.rate, h2Direct.rate)} (goal >= 0.5)`);
      }
    } finally {
      forward.close();
    }
  } finally {
    draining = false;
    await drained;
    m.proxyStop();
    servers.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (!isMainThread) {
  const { seconds, parallel } = workerData;
  const end = Date.now() + seconds * 1000;
  let done = 0;
  let failed = 0;
  const loop = async () => {
    while (Date.now() < end) {
      try {
        await handshake(workerData);
        done++;
      } catch {
        failed++;
      }
    }
  };
  await Promise.all(Array.from({ length: parallel }, loop));
  parentPort.postMessage({ done, failed });
} else {
  await main();
  process.exit(0);  // idle keep-alive connections would hold the servers open
}

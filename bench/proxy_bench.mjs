// The proxy as the host runs it (started by proxyStart, a device listener, every exchange recorded
// and drained by a proxyNext loop) beside a direct connection and mitmdump, in one run, as ratios.
// The upstream is node served by as many processes as it takes to be no limit (its ceiling is
// measured first and printed: direct throughput with one process more rises no further); every peer
// talks to that real upstream; the load generators run pinned to cores of their own, apart from the
// proxy and the upstream; failed requests are counted and a run with any reports no rate; every
// protocol is loaded once, unmeasured, before its rounds, so no peer is measured cold. Figures
// are medians of 3 alternating rounds (direct, proxy, direct, proxy, ...):
//   - HTTP/1.1 keep-alive requests/s at 8 and 64 connections, 100-byte and 64 KiB answers (wrk),
//     p50 latency one at a time, the host's CPU per request, its JS thread's busy share while it
//     drains proxyNext, and the proxyNext rows per request; beside them a bare forwarder's ratios
//     on as many cores as the proxy has runtime threads, the most a hop bound to them reaches here;
//   - intercepted TLS: new connections, each with one request, per second, and CPU per handshake
//     beside node's own TLS server answering the same connections directly;
//   - an intercepted HTTPS download and a plain HTTP one, proxy/direct;
//   - HTTP/2 streams/s, h2load through the bare forwarder tunnelling by CONNECT through the proxy
//     against h2load straight to the upstream, with the forwarder straight to the upstream beside
//     them as its own ceiling;
//   - proxySearch over 3,000 flows of 64 KiB beside a JS filter over the same bodies, and the
//     proxy's keep-alive rate while searches run back to back beside its rate alone;
//   - the host's resident size with the store at its caps, after proxyClear and after proxyStop.
// Everything listens on 127.0.0.1 and every load ends by itself.
// Run: node bench/proxy_bench.mjs [path to tovran_node.node]   (needs wrk, h2load, mitmdump, openssl,
// taskset; TOVRAN_FORWARDER names the bare forwarder when it is not in the build tree beside the module;
// without it the hop figures and the HTTP/2 part are left out)
import { createRequire } from 'node:module';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  CORES, childCpuSeconds, cpuSeconds, fixed, median, pin, pinned, ratio, startReady, withMitm as withMitmIn, wrk,
} from './proxy_peers.mjs';

const exec = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const ROUNDS = 3;
// The proxy's own runtime threads.
const PROXY_THREADS = 2;
// PROXY_BENCH_ONLY=ceiling,keepalive,tls,download,h2,search,memory runs the named parts alone.
const only = process.env.PROXY_BENCH_ONLY?.split(',');
const runs = (part) => !only || only.includes(part);
const MiB = 1 << 20;

// h2load's streams per second over `connections` connections with about 64 streams in flight in all; no
// rate when any stream failed, or when the connection did not speak HTTP/2.
// h2load offers only "h2": offered "http/1.1" too, a server that prefers it (the proxy's
// intercepting side does) gets pipelined HTTP/1.1 requests instead.
async function h2load(url, connections, requests = 40000) {
  const streams = String(Math.ceil(64 / connections));
  const [program, args] = pinned(CORES.load, 'h2load',
    ['--npn-list=h2', '-n', String(requests), '-c', String(connections), '-m', streams, '-t', '2', '-T', '30', url]);
  const { stdout } = await exec(program, args, { timeout: 300000, maxBuffer: 1 << 20 });
  const m = stdout.match(/requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored/);
  const failed = m ? Number(m[1]) - Number(m[2]) : NaN;
  const h2 = /Application protocol: h2\b/.test(stdout);
  const rate = Number(stdout.match(/finished in [\d.]+m?s, ([\d.]+) req\/s/)?.[1] ?? NaN);
  return { rate: failed === 0 && h2 ? rate : NaN, failed, h2 };
}

// The load clients of proxy_clients.mjs, pinned to the load cores.
async function clients(options) {
  const [program, args] = pinned(CORES.load, process.execPath, [path.join(here, 'proxy_clients.mjs'), JSON.stringify(options)]);
  const { stdout } = await exec(program, args, { timeout: 300000, maxBuffer: 1 << 20 });
  return JSON.parse(stdout.trim().split('\n').pop());
}

const rss = () => process.memoryUsage().rss / MiB;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-bench-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-days', '2',
    '-keyout', path.join(dir, 'up.key'), '-out', path.join(dir, 'up.pem')], { stdio: 'ignore' });
  // The upstream's certificate is a root the proxy trusts; mitmdump is given it too.
  process.env.SSL_CERT_FILE = path.join(dir, 'up.pem');
  const upCa = fs.readFileSync(path.join(dir, 'up.pem'), 'utf8');
  pin(CORES.proxy);
  console.log(`cores: proxy ${CORES.proxy ?? 'any'}, upstream ${CORES.upstream ?? 'any'}, load ${CORES.load ?? 'any'}`);

  const require = createRequire(import.meta.url);
  const modulePath = path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node');
  const m = require(modulePath);

  const startUpstream = async (processes) => {
    const up = await startReady(CORES.upstream, process.execPath,
      [path.join(here, 'proxy_upstream.mjs'), String(processes), path.join(dir, 'up.key'), path.join(dir, 'up.pem')],
      'the upstream');
    return { ...up, ports: JSON.parse(up.line) };
  };

  // The upstream's ceiling: direct keep-alive throughput, 64 connections, by process count; the
  // benchmark goes on with the smallest count within 5% of the best.
  const ceiling = [];
  for (let n = 1; n <= (runs('ceiling') ? 4 : 0); n++) {
    const up = await startUpstream(n);
    const r = await wrk(`http://127.0.0.1:${up.ports.h1}/`, { connections: 64, seconds: 3, dir });
    await up.close();
    ceiling.push({ n, rps: r.rps, failed: r.failed });
  }
  const best = Math.max(...ceiling.map((c) => c.rps).filter(Number.isFinite));
  const processes = ceiling.find((c) => c.rps >= best * 0.95)?.n ?? 3;
  if (ceiling.length) console.log(`upstream ceiling (direct, 64 connections, 100 B): ${ceiling.map((c) =>
    `${c.n} process${c.n > 1 ? 'es' : ''} ${fixed(c.rps)} req/s${c.failed ? ` (${c.failed} failed)` : ''}`).join(', ')}; ` +
    `using ${Math.max(processes, 3)}`);
  const upstreamProcesses = Math.max(processes, 3);
  const upstream = await startUpstream(upstreamProcesses);
  const { h1, https: tlsPort } = upstream.ports;

  const ca = await m.proxyCreateCa();
  const bound = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [],
    devices: [{ id: 'bench', name: 'Bench', port: 0 }],
  });
  const proxy = bound.devices[0].port;
  // The host's drain loop; it counts the rows it was given and the flows it saw end.
  const drain = { rows: 0, ended: 0 };
  let draining = true;
  const drained = (async () => {
    while (draining) {
      const rows = await m.proxyNext(200);
      drain.rows += rows.length;
      for (const r of rows) if (r.state !== 'pending') drain.ended++;
    }
  })();
  const base = rss();

  // Node's servers and clients run cold for their first seconds (their code not yet optimised): a
  // first round measured then put direct rates at half of what they reach, and the ratios
  // flattered the proxy. Each protocol is loaded once, straight and through the proxy, unmeasured.
  if (runs('keepalive') || runs('download')) {
    for (const via of [undefined, proxy]) {
      await wrk(`http://127.0.0.1:${h1}/`, { connections: 64, seconds: 3, proxy: via, dir });
    }
  }
  if (runs('tls') || runs('download')) {
    const options = { mode: 'download', host: 'localhost', port: tlsPort, size: MiB, seconds: 3 };
    await clients({ ...options, ca: upCa });
    await clients({ ...options, proxy, ca: ca.cert });
  }

  const mitmDir = path.join(dir, 'mitm');
  const mitmArgs = ['--set', `ssl_verify_upstream_trusted_ca=${path.join(dir, 'up.pem')}`];
  const withMitm = (measure) => withMitmIn(mitmDir, measure, mitmArgs, CORES.proxy);

  // Runs `measure` on the proxy and takes what the host spent meanwhile.
  const hostCost = async (measure) => {
    const cpu = process.cpuUsage();
    const elu = performance.eventLoopUtilization();
    const rows = drain.rows;
    const ended = drain.ended;
    const result = await measure();
    await new Promise((resolve) => setTimeout(resolve, 300));  // the last rows drain
    const used = process.cpuUsage(cpu);
    return {
      ...result,
      cpu: (used.user + used.system) / 1e6,
      busy: performance.eventLoopUtilization(elu).utilization,
      rows: drain.rows - rows,
      ended: drain.ended - ended,
    };
  };

  try {
    // --- HTTP/1.1 keep-alive --------------------------------------------------------------------
    if (runs('keepalive')) for (const { c, size } of [{ c: 8, size: 100 }, { c: 64, size: 100 }, { c: 8, size: 65536 },
      { c: 64, size: 65536 }, { c: 1, size: 100 }]) {
      const url = `http://127.0.0.1:${h1}/?size=${size}`;
      const d = [];
      const p = [];
      for (let i = 0; i < ROUNDS; i++) {
        d.push(await wrk(url, { connections: c, dir }));
        p.push(await hostCost(() => wrk(url, { connections: c, proxy, dir })));
      }
      const failed = p.reduce((n, r) => n + r.failed, 0) + d.reduce((n, r) => n + r.failed, 0);
      const lost = p.reduce((n, r) => n + Math.max(0, r.requests - r.ended), 0);
      const rps = median(p.map((r) => r.rps));
      const drps = median(d.map((r) => r.rps));
      console.log(`keep-alive c=${c} ${size} B: direct ${fixed(drps)} req/s, proxy ${fixed(rps)} req/s, ` +
        `proxy/direct ${ratio(rps, drps)}; p50 direct ${fixed(median(d.map((r) => r.p50)))} us, ` +
        `proxy ${fixed(median(p.map((r) => r.p50)))} us, proxy/direct ${ratio(median(p.map((r) => r.p50)), median(d.map((r) => r.p50)))}; ` +
        `host CPU ${fixed(median(p.map((r) => r.cpu / r.requests * 1e6)))} us/req, ` +
        `JS thread busy ${fixed(median(p.map((r) => r.busy * 100)))}%, ` +
        `${median(p.map((r) => r.rows / r.requests)).toFixed(2)} rows/req; ${failed} failed, ${lost} flows not seen ended`);
    }
    if (runs('keepalive')) {
      const url = `http://127.0.0.1:${h1}/?size=100`;
      const mitm = await withMitm((port) => wrk(url, { connections: 8, proxy: port, dir }));
      const ours = await wrk(url, { connections: 8, proxy, dir });
      console.log(`keep-alive c=8 100 B: mitmdump ${fixed(mitm?.rps)} req/s (${mitm?.failed ?? 'n/a'} failed), ` +
        `proxy ${fixed(ours.rps)} req/s, proxy/mitmdump ${ratio(ours.rps, mitm?.rps)}`);
    }
    const bare = fs.existsSync(path.resolve(path.dirname(modulePath), '../../bench/loopback_forwarder'))
      ? path.resolve(path.dirname(modulePath), '../../bench/loopback_forwarder') : process.env.TOVRAN_FORWARDER;
    if (runs('keepalive') && bare && fs.existsSync(bare)) {
      const fwd = await startReady(CORES.proxy, bare, [String(h1)], 'the bare forwarder');
      try {
        const r = await wrk(`http://127.0.0.1:${h1}/`, { connections: 1, proxy: Number(fwd.line), dir });
        console.log(`  the extra hop alone, c=1 through a bare forwarder: p50 ${fixed(r.p50)} us`);
      } finally {
        await fwd.close();
      }
      // What a hop that does nothing but copy reaches on as many cores as the proxy has runtime
      // threads: the most any proxy bound to them could reach on this machine.
      const first = Number(CORES.proxy?.split('-')[0]);
      const two = CORES.proxy ? `${first}-${first + 1}` : null;
      const fwd2 = await startReady(two, bare, [String(h1)], 'the bare forwarder');
      try {
        const figures = [];
        for (const { c, size } of [{ c: 8, size: 100 }, { c: 64, size: 100 }, { c: 8, size: 65536 }, { c: 64, size: 65536 }]) {
          const url = `http://127.0.0.1:${h1}/?size=${size}`;
          const d = [];
          const f = [];
          for (let i = 0; i < ROUNDS; i++) {
            d.push(await wrk(url, { connections: c, dir }));
            f.push(await wrk(url, { connections: c, proxy: Number(fwd2.line), dir }));
          }
          figures.push(`c=${c} ${size} B ${ratio(median(f.map((r) => r.rps)), median(d.map((r) => r.rps)))}`);
        }
        console.log(`  the extra hop alone on 2 cores, bare forwarder/direct: ${figures.join(', ')}`);
      } finally {
        await fwd2.close();
      }
    }

    // --- Intercepted TLS: new connections, one request each ------------------------------------
    if (runs('tls')) {
      const options = { mode: 'handshakes', host: 'localhost', port: tlsPort, seconds: 4, parallel: 8, threads: 2 };
      const d = [];
      const p = [];
      for (let i = 0; i < ROUNDS; i++) {
        const before = cpuSeconds(upstream.pid);
        const r = await clients({ ...options, ca: upCa });
        d.push({ ...r, cpu: cpuSeconds(upstream.pid) - before });
        p.push(await hostCost(() => clients({ ...options, proxy, ca: ca.cert })));
      }
      const mitm = await withMitm((port, mitmCa) => clients({ ...options, proxy: port, ca: mitmCa }));
      const rate = (r) => (r && r.failed === 0 ? r.done / r.seconds : NaN);
      const ours = median(p.map(rate));
      console.log(`TLS connections (handshake + one request): direct ${fixed(median(d.map(rate)))}/s, ` +
        `proxy ${fixed(ours)}/s (${p.reduce((n, r) => n + r.failed, 0)} failed), ` +
        `mitmdump ${fixed(rate(mitm))}/s (${mitm?.failed ?? 'n/a'} failed), proxy/mitmdump ${ratio(ours, rate(mitm))}; ` +
        `CPU per connection: proxy host ${fixed(median(p.map((r) => r.cpu / r.done * 1e6)))} us, ` +
        `node's TLS server ${fixed(median(d.map((r) => r.cpu / r.done * 1e6)))} us`);
    }

    // --- Downloads ------------------------------------------------------------------------------
    if (runs('download')) {
      const size = 8 * MiB;
      const d = [];
      const p = [];
      const hd = [];
      const hp = [];
      const mbps = (r) => (r && r.failed === 0 ? r.bytes / r.seconds / MiB : NaN);
      for (let i = 0; i < ROUNDS; i++) {
        const options = { mode: 'download', host: 'localhost', port: tlsPort, size, seconds: 3 };
        d.push(await clients({ ...options, ca: upCa }));
        p.push(await clients({ ...options, proxy, ca: ca.cert }));
        const url = `http://127.0.0.1:${h1}/?size=${size}`;
        hd.push(await wrk(url, { connections: 1, dir }));
        hp.push(await wrk(url, { connections: 1, proxy, dir }));
      }
      console.log(`HTTPS download (8 MiB answers, intercepted): direct ${fixed(median(d.map(mbps)))} MiB/s, ` +
        `proxy ${fixed(median(p.map(mbps)))} MiB/s, proxy/direct ${ratio(median(p.map(mbps)), median(d.map(mbps)))}; ` +
        `plain HTTP proxy/direct ${ratio(median(hp.map((r) => r.rps)), median(hd.map((r) => r.rps)))}`);
    }

    // --- HTTP/2 streams in a tunnel -------------------------------------------------------------
    // The bare forwarder in its CONNECT mode stands for an app that speaks HTTP/2 through the
    // proxy: each h2load connection is tunnelled through the proxy to the upstream. It shares the
    // load cores with h2load, as an app would share its machine with its own load.
    if (runs('h2') && bare && fs.existsSync(bare)) {
      // The load falls evenly on both sides' fixed workers: the proxy serves each tunnel on one of
      // its two threads, so the connections are a multiple of two (with 3, one thread carried two
      // tunnels and bounded the proxy's figure). node serves each connection on one process, so
      // the HTTP/2 upstream runs a process per connection on the same upstream cores: with fewer,
      // a process its round-robin gave two connections ran at its limit and bounded direct.
      const connections = upstreamProcesses * PROXY_THREADS;
      const h2Upstream = await startUpstream(connections);
      const h2 = h2Upstream.ports.h2;
      const fwd = await startReady(CORES.load, bare, ['--connect', String(proxy), `localhost:${h2}`], 'the forwarder');
      const alone = await startReady(CORES.load, bare, [String(h2)], 'the forwarder without the proxy');
      try {
        const d = [];
        const p = [];
        const b = [];
        // Unmeasured: node's HTTP/2 server took one load and more before its rate settled.
        for (let i = 0; i < 2; i++) {
          await h2load(`https://127.0.0.1:${h2}/`, connections);
          await h2load(`https://127.0.0.1:${fwd.line}/`, connections);
        }
        // Each upstream process's busy share of one core while h2load ran (through the proxy, the
        // host process's and the forwarder's too): node serves each connection on one process, so a side whose
        // connections share a process leaves the others idle, and that process bounds its rate.
        const measured = async (url) => {
          const before = childCpuSeconds(h2Upstream.pid);
          const forwarder = cpuSeconds(fwd.pid);
          const cpu = process.cpuUsage();
          const start = performance.now();
          const r = await h2load(url, connections);
          const seconds = (performance.now() - start) / 1000;
          const used = process.cpuUsage(cpu);
          return {
            ...r,
            workers: childCpuSeconds(h2Upstream.pid).map((c, k) => (c - (before[k] ?? 0)) / seconds),
            host: (used.user + used.system) / 1e6 / seconds,
            forwarder: (cpuSeconds(fwd.pid) - forwarder) / seconds,
          };
        };
        for (let i = 0; i < ROUNDS; i++) {
          d.push(await measured(`https://127.0.0.1:${h2}/`));
          p.push(await measured(`https://127.0.0.1:${fwd.line}/`));
          b.push(await h2load(`https://127.0.0.1:${alone.line}/`, connections));
        }
        const each = p.map((r, i) => `${ratio(r.rate, d[i].rate)} (${fixed(r.rate)}/${fixed(d[i].rate)})`).join(' ');
        const notH2 = [...d, ...p, ...b].filter((r) => !r.h2).length;
        console.log(`h2 streams: direct ${fixed(median(d.map((r) => r.rate)))} req/s, proxy ${fixed(median(p.map((r) => r.rate)))} req/s ` +
          `(${p.reduce((n, r) => n + r.failed, 0)} failed${notH2 ? `, ${notH2} runs not over HTTP/2` : ''}), proxy/direct per round ${each}`);
        // The same forwarder straight to the upstream: the most this path can show, the proxy aside.
        console.log(`  the forwarder alone (no proxy): ${fixed(median(b.map((r) => r.rate)))} req/s ` +
          `(${b.reduce((n, r) => n + r.failed, 0)} failed), forwarder alone/direct per round ` +
          b.map((r, i) => ratio(r.rate, d[i].rate)).join(' ') +
          // Where the forwarder alone stays below direct, this is what the proxy reaches of the path.
          `; proxy/forwarder alone per round ${p.map((r, i) => ratio(r.rate, b[i].rate)).join(' ')}`);
        const shares = (r) => r.workers.map((w) => fixed(w * 100)).join('/');
        console.log(`  upstream processes busy (% of a core each) per round: ` +
          d.map((r, i) => `direct ${shares(r)} proxy ${shares(p[i])} ` +
            `(host ${fixed(p[i].host * 100)}%, forwarder ${fixed(p[i].forwarder * 100)}%)`).join(', '));
      } finally {
        await fwd.close();
        await alone.close();
        await h2Upstream.close();
      }
    } else if (runs('h2')) {
      console.log('h2 streams: not measured, the bare forwarder was not found (build bench/loopback_forwarder)');
    }

    // --- proxySearch ----------------------------------------------------------------------------
    if (runs('search')) {
      m.proxyClear();
      const bodies = [];
      for (let i = 0; i < 3000; i++) {
        const body = `${'lorem ipsum dolor sit amet '.repeat(2427)}${i === 1500 ? 'needle' : ''}`.slice(0, 65536);
        bodies.push(body);
      }
      for (let i = 0; i < 3000; i += 100) {
        m.proxyImport(bodies.slice(i, i + 100).map((body, j) => ({
          method: 'GET', url: `http://example.test/${i + j}`, status: 200, started: Date.now(),
          responseHeaders: [['content-type', 'text/plain']], responseBody: body,
        })));
      }
      const ours = [];
      const js = [];
      for (let i = 0; i < ROUNDS; i++) {
        let t = performance.now();
        const found = await m.proxySearch('Needle');
        ours.push(performance.now() - t);
        t = performance.now();
        const q = 'Needle'.toLowerCase();
        const jsFound = bodies.filter((b, k) => `http://example.test/${k}`.toLowerCase().includes(q) || b.toLowerCase().includes(q));
        js.push(performance.now() - t);
        if (found.length !== 1 || jsFound.length !== 1) console.log(`  search found ${found.length}, JS ${jsFound.length}`);
      }
      console.log(`proxySearch over 3000 flows of 64 KiB: ${fixed(median(ours))} ms, JS filter ${fixed(median(js))} ms, ` +
        `proxySearch/JS ${ratio(median(ours), median(js))}`);
      // Forwarding while searches run back to back against forwarding alone. Recording is off for
      // both, so the searched flows stay: recorded, the load would evict them within a second.
      m.proxySetRecording(false);
      const url = `http://127.0.0.1:${h1}/?size=100`;
      const alone = [];
      const searched = [];
      let searches = 0;
      for (let i = 0; i < ROUNDS; i++) {
        alone.push(await wrk(url, { connections: 8, proxy, dir }));
        let searching = true;
        const loop = (async () => {
          while (searching) {
            await m.proxySearch('Needle');
            searches++;
          }
        })();
        searched.push(await wrk(url, { connections: 8, proxy, dir }));
        searching = false;
        await loop;
      }
      m.proxySetRecording(true);
      console.log(`  keep-alive c=8 100 B while proxySearch runs back to back (${searches} searches): ` +
        `${fixed(median(searched.map((r) => r.rps)))} req/s, alone ${fixed(median(alone.map((r) => r.rps)))} req/s, ` +
        `ratio ${ratio(median(searched.map((r) => r.rps)), median(alone.map((r) => r.rps)))} ` +
        `(${[...alone, ...searched].reduce((n, r) => n + r.failed, 0)} failed)`);
      m.proxyClear();
    }

    // --- Memory with the store at its caps ------------------------------------------------------
    // In a host process of its own when other parts ran: what they left for the collector (3,000
    // bodies of 64 KiB held by the search part's JS filter) would count as the store's.
    if (runs('memory') && (!only || only.some((part) => part !== 'memory'))) {
      const [program, args] = pinned(null, process.execPath, [fileURLToPath(import.meta.url), modulePath]);
      const { stdout } = await exec(program, args, {
        env: { ...process.env, PROXY_BENCH_ONLY: 'memory' }, timeout: 600000, maxBuffer: 1 << 20,
      });
      process.stdout.write(stdout.split('\n').filter((l) => !l.startsWith('cores:')).join('\n'));
    } else if (runs('memory')) {
      const cap = 256;
      const line = (what) => console.log(`  ${what}: resident ${fixed(rss())} MiB`);
      console.log(`memory: base ${fixed(base)} MiB; bound with the store full ${fixed(base + 1.5 * cap)} MiB (1.5 x ${cap} MiB + base)`);
      for (const size of [MiB, 5 * MiB]) {
        // Past the cap: 256 MiB of kept bodies is 256 flows of 1 MiB or 64 of 5 MiB (4 MiB kept each).
        const flows = (cap / Math.min(size / MiB, 4)) * 1.25;
        const ended = drain.ended;
        for (let round = 0; drain.ended - ended < flows && round < 20; round++) {
          await wrk(`http://127.0.0.1:${h1}/?size=${size}`, { connections: 4, seconds: 2, proxy, dir });
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        line(`store full of ${size / MiB} MiB answers through the proxy (${drain.ended - ended} flows passed)`);
        m.proxyClear();
        line('after proxyClear');
      }
      const body = 'x'.repeat(MiB);
      for (let i = 0; i < 300; i += 10) {
        m.proxyImport(Array.from({ length: 10 }, (_, j) => ({
          method: 'GET', url: `http://example.test/${i + j}`, status: 200, started: Date.now(),
          responseHeaders: [], responseBody: body,
        })));
      }
      line('store full of 1 MiB flows by proxyImport');
      m.proxyClear();
      line('after proxyClear');
      draining = false;
      await drained;
      m.proxyStop();
      await new Promise((resolve) => setTimeout(resolve, 500));
      line('after proxyStop');
    }
  } finally {
    draining = false;
    await drained;
    if (m.proxyRunning()) m.proxyStop();
    await upstream.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
process.exit(0);  // idle keep-alive connections would hold the servers open

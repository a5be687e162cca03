// Identification of the program behind each new connection to the proxy's main port, with a few
// hundred processes running (some of them placed where simulator apps live), as the host meets it:
// a new connection and its first response through the proxy against the same request made
// straight to the upstream, as ratios. Measured from
//   - a simulator app (a copy of node under ".../CoreSimulator/Devices/<UDID>/.../Demo.app/Demo"):
//     its first connection after proxyStart (nothing cached) and the ones after (its path cached,
//     the app tried first);
//   - a plain local program (node itself, "Mac": every simulator candidate is looked at in vain),
//     first and after;
//   - the same connections through a proxy that identifies nothing (every loopback client taken as
//     one device), which parts the identification's share from the relaying's.
// Everything listens on 127.0.0.1; every process started here is bounded in time and stopped at
// the end by its id.
// Run: node bench/proxy_ident_bench.mjs [path to tovran_node.node]
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(import.meta.url);
const m = require(path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'));

const IDLE = 300;          // idle processes running beside the apps
const IDLE_SIMULATED = 40; // of them, placed as simulator apps
const ROUNDS = 10;         // fresh proxies, each giving one first connection per client
const REPEATS = 30;        // connections per client after the first, per round

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-ident-bench-'));
const started = [];  // every child started here, stopped by its id at the end

function stopAll() {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}
process.on('exit', () => {
  stopAll();
  fs.rmSync(root, { recursive: true, force: true });
});
// The whole run is bounded: a stalled step ends it rather than hanging.
setTimeout(() => {
  console.log('gave up after 10 minutes');
  process.exit(1);
}, 10 * 60 * 1000).unref();

function udid(i) {
  return `0A1B2C3D-4E5F-6789-ABCD-${i.toString(16).toUpperCase().padStart(12, '0')}`;
}

// `program` placed as the simulator app `name`; a hard link where the file system allows, so
// node's 100 MB are not copied.
function placeApp(program, name, device) {
  const folder = path.join(root, 'CoreSimulator', 'Devices', udid(device), 'data', 'Containers', 'Bundle',
    'Application', `${name}-${device}`, `${name}.app`);
  fs.mkdirSync(folder, { recursive: true });
  const exe = path.join(folder, name);
  try {
    fs.linkSync(program, exe);
  } catch {
    fs.copyFileSync(program, exe);
    fs.chmodSync(exe, 0o755);
  }
  return exe;
}

// A client program: reads one job a line ({port, target, count}), makes `count` new connections
// one after another, each sending one request and ending once the response head is in, and
// answers the milliseconds each took.
const clientCode = `
const net = require('node:net');
const readline = require('node:readline');
function once(port, target) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write('GET ' + target + ' HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n');
    });
    socket.setTimeout(30000, () => socket.destroy(new Error('timed out')));
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\\r\\n\\r\\n')) return;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      socket.destroy();
      if (!/^HTTP\\/1\\.1 200/.test(head)) reject(new Error(head.split('\\r\\n')[0]));
      else resolve(ms);
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error('closed before the response')));
  });
}
readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const { port, target, count } = JSON.parse(line);
  const times = [];
  try {
    for (let i = 0; i < count; i++) times.push(await once(port, target));
    console.log(JSON.stringify({ times }));
  } catch (e) {
    console.log(JSON.stringify({ error: e.message }));
  }
});
`;

function startClient(program, env = {}) {
  const child = spawn(program, ['-e', clientCode], {
    stdio: ['pipe', 'pipe', 'inherit'], env: { PATH: process.env.PATH, ...env },
  });
  started.push(child);
  const answers = readline.createInterface({ input: child.stdout });
  const pending = [];
  answers.on('line', (line) => pending.shift()?.(JSON.parse(line)));
  return {
    async run(port, target, count) {
      const answer = await new Promise((resolve) => {
        pending.push(resolve);
        child.stdin.write(`${JSON.stringify({ port, target, count })}\n`);
      });
      if (answer.error) throw new Error(answer.error);
      return answer.times;
    },
  };
}

// Each identification reads the whole TCP table, so its size (closed connections waiting out
// TIME_WAIT among them) is printed beside the figures.
const tcpRows = () => ['/proc/net/tcp', '/proc/net/tcp6']
  .reduce((n, table) => n + Math.max(0, fs.readFileSync(table, 'latin1').split('\n').filter(Boolean).length - 1), 0);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fixed = (n, digits = 2) => (Number.isFinite(n) ? n.toFixed(digits) : 'n/a');

async function main() {
  const upstream = http.createServer((req, res) => {
    res.writeHead(200, { 'content-length': 2 });
    res.end('ok');
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  const upPort = upstream.address().port;

  // The idle crowd: each sleeps a bounded time, so none outlives a run that is killed.
  const sleeper = '/bin/sleep';
  for (let i = 0; i < IDLE; i++) {
    const program = i < IDLE_SIMULATED ? placeApp(sleeper, `Idle${i}`, i + 1) : sleeper;
    started.push(spawn(program, ['900'], { stdio: 'ignore' }));
  }
  const demo = startClient(placeApp(process.execPath, 'Demo', 0));
  const mac = startClient(process.execPath);
  const running = fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).length;
  console.log(`${running} processes running, ${IDLE_SIMULATED + 1} of them placed as simulator apps, ` +
    `${tcpRows()} TCP sockets listed`);

  const ca = await m.proxyCreateCa();
  const through = `http://127.0.0.1:${upPort}/ident`;
  const identified = {};
  const times = { demoFirst: [], demoCached: [], macFirst: [], macCached: [], unidentified: [], direct: [] };
  // Warm both clients' own code paths before anything is timed.
  await demo.run(upPort, '/warm', 5);
  await mac.run(upPort, '/warm', 5);
  for (let round = 0; round < ROUNDS; round++) {
    // Each client meets a fresh proxy of its own, which has nothing cached.
    for (const [client, first, cached] of [[demo, 'demoFirst', 'demoCached'], [mac, 'macFirst', 'macCached']]) {
      const { port } = await m.proxyStart({
        port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [],
      });
      try {
        times[first].push(...(await client.run(port, through, 1)));
        times[cached].push(...(await client.run(port, through, REPEATS)));
        if (round === 0) identified[first] = (await m.proxyNext(0)).map((f) => f.client?.kind ?? 'none');
      } finally {
        m.proxyStop();
      }
    }
    const { port } = await m.proxyStart({
      port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [], loopbackDevice: true,
    });
    try {
      times.unidentified.push(...(await demo.run(port, through, REPEATS)));
    } finally {
      m.proxyStop();
    }
    times.direct.push(...(await demo.run(upPort, '/ident', REPEATS)));
    times.direct.push(...(await mac.run(upPort, '/ident', REPEATS)));
  }
  upstream.close();
  console.log(`${tcpRows()} TCP sockets listed at the end`);
  // The app's flows are recorded as a simulator's; the Mac program's are not recorded at all.
  const demoKinds = new Set(identified.demoFirst);
  if (identified.macFirst.length || demoKinds.size !== 1 || !demoKinds.has('simulator')) {
    throw new Error(`identified wrongly: ${JSON.stringify(identified)}`);
  }

  const direct = median(times.direct);
  console.log(`new connection + first response, median ms (samples): direct ${fixed(direct)} (${times.direct.length})`);
  for (const [label, key] of [['simulator app, first', 'demoFirst'], ['simulator app, cached', 'demoCached'],
    ['Mac program, first', 'macFirst'], ['Mac program, cached', 'macCached'],
    ['nothing identified (loopbackDevice)', 'unidentified']]) {
    const t = median(times[key]);
    console.log(`  ${label}: ${fixed(t)} ms (${times[key].length}), proxy/direct ${fixed(t / direct)}, ` +
      `over direct ${fixed(t - direct)} ms`);
  }
}

try {
  await main();
} finally {
  stopAll();
}
process.exit(0);

// What the proxy benchmarks share: free ports on 127.0.0.1 and mitmdump, run only while it is
// measured so its event loop takes nothing from the other measurements.
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const exec = promisify(execFile);

export function listening(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

export async function freePort() {
  const server = net.createServer();
  const port = await listening(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function waitForPort(port, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`nothing listens on ${port}`);
}

// Starts mitmdump with its settings in `confdir`, gives `measure` its port and root certificate,
// and stops it again; a failure prints and gives null.
export async function withMitm(confdir, measure, extra = [], cores = null) {
  const port = await freePort();
  const [program, args] = pinned(cores, 'mitmdump', ['-q', '--listen-host', '127.0.0.1', '-p', String(port),
    '--set', `confdir=${confdir}`, ...extra]);
  const mitm = spawn(program, args, { stdio: 'ignore' });
  const stop = () => mitm.kill();
  process.on('exit', stop);
  try {
    await waitForPort(port);
    return await measure(port, fs.readFileSync(path.join(confdir, 'mitmproxy-ca-cert.pem'), 'utf8'));
  } catch (e) {
    console.log(`mitmdump: ${e.message}`);
    return null;
  } finally {
    stop();
    process.off('exit', stop);
    await new Promise((resolve) => (mitm.exitCode !== null || mitm.signalCode !== null ? resolve() : mitm.once('exit', resolve)));
  }
}

export const fixed = (n, digits = 0) => (Number.isFinite(n) ? n.toFixed(digits) : 'n/a');
export const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) ? (a / b).toFixed(2) : 'n/a');

// Cores kept apart so the load generator never competes with what it measures: the proxy (the
// host process, or a peer proxy) on the first, the upstream on the next, the load on the last.
export const CORES = (() => {
  // The host's JS thread and the proxy's two runtime threads get a core each; the load, two threads
  // of wrk or h2load, gets a quarter of the cores.
  const n = os.cpus().length;
  if (n < 6) return { proxy: null, upstream: null, load: null };
  const load = Math.max(2, Math.floor(n / 4));
  const proxy = Math.max(3, Math.floor((n - load) / 2));
  return {
    proxy: `0-${proxy - 1}`,
    upstream: `${proxy}-${n - load - 1}`,
    load: `${n - load}-${n - 1}`,
  };
})();

// `program args` pinned to `cores` (when the machine has enough of them).
export function pinned(cores, program, args) {
  return cores ? ['taskset', ['-c', cores, program, ...args]] : [program, args];
}

// Pins every thread of process `pid` (threads started later inherit it).
export function pin(cores, pid = process.pid) {
  if (cores) execFileSync('taskset', ['-a', '-cp', cores, String(pid)], { stdio: 'ignore' });
}

// The median of the finite numbers in `values`; NaN when there are none.
export function median(values) {
  const v = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (!v.length) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

function microseconds(text) {
  const m = /^([\d.]+)(us|ms|s)$/.exec(text ?? '');
  if (!m) return NaN;
  return Number(m[1]) * { us: 1, ms: 1000, s: 1e6 }[m[2]];
}

// wrk against `url` for `seconds`, straight or through the HTTP proxy on port `proxy` (an
// absolute-form request target, as a browser asks a proxy). Failed requests are socket errors and
// answers other than 2xx/3xx; a run with any reports no rate (`rps` NaN) and no latency.
export async function wrk(url, { proxy, connections, seconds = 4, dir }) {
  const threads = Math.min(2, connections);
  const args = ['-t', String(threads), '-c', String(connections), '-d', `${seconds}s`, '--timeout', '10s', '--latency'];
  if (proxy) {
    const script = path.join(dir, `wrk-proxy-${proxy}.lua`);
    fs.writeFileSync(script, `wrk.path = ${JSON.stringify(url)}\n`);
    args.push('-s', script, `http://127.0.0.1:${proxy}/`);
  } else {
    args.push(url);
  }
  const [program, full] = pinned(CORES.load, 'wrk', args);
  const { stdout } = await exec(program, full, { timeout: (seconds + 60) * 1000, maxBuffer: 1 << 20 });
  const requests = Number(stdout.match(/(\d+) requests in/)?.[1] ?? NaN);
  const socket = stdout.match(/Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/);
  const failed = (socket ? socket.slice(1).reduce((n, x) => n + Number(x), 0) : 0) +
    Number(stdout.match(/Non-2xx or 3xx responses: (\d+)/)?.[1] ?? 0);
  const ok = failed === 0 && Number.isFinite(requests);
  return {
    requests,
    failed,
    rps: ok ? Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)?.[1] ?? NaN) : NaN,
    p50: ok ? microseconds(stdout.match(/\s50%\s+([\d.]+\w+)/)?.[1]) : NaN,
  };
}

// Starts `program args` (pinned to `cores`) that prints one line once it is ready; resolves that
// line and a stop function. It also ends with this process.
export async function startReady(cores, program, args, what) {
  const [p, a] = pinned(cores, program, args);
  const child = spawn(p, a, { stdio: ['pipe', 'pipe', 'inherit'] });
  const stop = () => { if (child.exitCode === null && child.signalCode === null) child.kill(); };
  process.on('exit', stop);
  // A child that ended needs no stopping: left in place, the bench's exit listeners piled up.
  child.once('exit', () => process.off('exit', stop));
  const line = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    child.once('exit', () => reject(new Error(`${what} did not start`)));
  });
  return {
    line,
    pid: child.pid,
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      stop();
    }),
  };
}

// CPU seconds (user + system) that process `p` used so far; 0 once it is gone.
function cpuOf(p) {
  const tick = 100;  // USER_HZ on Linux
  try {
    const fields = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / tick;
  } catch {
    return 0;
  }
}

// CPU seconds that each direct child of process `pid` used so far, in the children's order.
export function childCpuSeconds(pid) {
  let children = [];
  try {
    children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  } catch { /* gone */ }
  return children.map(cpuOf);
}

// CPU seconds (user + system) that process `pid` and its direct children used so far.
export function cpuSeconds(pid) {
  return cpuOf(pid) + childCpuSeconds(pid).reduce((n, c) => n + c, 0);
}

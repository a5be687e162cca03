// Per-call overhead of the frame's call styles: synchronous beside an empty Node-API function
// created without the frame, and runtime calls (git, searches) beside an empty background call
// (node's own async work), alone and with 64 in flight, as ratios. Then what 1,000 waiting pulls
// of each family cost: threads and resident size while they wait, and how late the last one
// settles after its wait, beside 1,000 of node's own timers of the same wait.
// Run: node bench/frame_calls.mjs [path to tovran_probe.node] [path to tovran_node.node]
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const probe = require(path.resolve(process.argv[2] ?? process.env.TOVRAN_PROBE ?? 'build/tests/probe/tovran_probe.node'));
const tovran = require(path.resolve(process.argv[3] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'));

function timeSync(name, fn, n = 2_000_000) {
  for (let i = 0; i < 10_000; i++) fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn();
  const ns = Number(process.hrtime.bigint() - start) / n;
  console.log(`${name.padEnd(34)} ${ns.toFixed(1)} ns/call`);
  return ns;
}

async function timeAsync(name, fn, n = 20_000, inFlight = 64) {
  for (let i = 0; i < 1000; i++) await fn();
  const start = process.hrtime.bigint();
  let issued = 0;
  async function lane() {
    while (issued < n) {
      issued++;
      await fn();
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  const us = Number(process.hrtime.bigint() - start) / n / 1000;
  console.log(`${name.padEnd(34)} ${us.toFixed(2)} us/call (${inFlight} in flight)`);
  return us;
}

// ---------------------------------------------------------------------------------------------
// Waiting pulls.

const threads = () => fs.readdirSync('/proc/self/task').length;
const residentMb = () => Number(fs.readFileSync('/proc/self/status', 'utf8').match(/VmRSS:\s+(\d+)/)[1]) / 1024;

async function pending(name, pull, n = 1000, wait = 300, quiet = false) {
  globalThis.gc?.();
  const before = { threads: threads(), mb: residentMb() };
  const start = performance.now();
  let settled = 0, latest = 0, failed = 0;
  const calls = Array.from({ length: n }, () => pull(wait).then(
    () => { settled++; latest = performance.now() - start; },
    () => { failed++; },
  ));
  await new Promise((resolve) => setTimeout(resolve, wait / 3));
  const during = { threads: threads(), mb: residentMb() };
  await Promise.all(calls);
  if (quiet) return latest - wait;
  console.log(`${name.padEnd(22)} ${String(n).padStart(5)} waiting: threads ${before.threads} -> ${during.threads}, ` +
              `resident ${before.mb.toFixed(1)} -> ${during.mb.toFixed(1)} MB, last settled ${(latest - wait).toFixed(1)} ms ` +
              `after its ${wait} ms wait (${settled} settled, ${failed} failed)`);
  return latest - wait;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'frame-bench-'));
const watch = tovran.watchStart(dir);
// A first round warms both paths up.
await pending('', (wait) => new Promise((resolve) => setTimeout(resolve, wait)), 1000, 300, true);
await pending('', (wait) => tovran.proxyNext(wait), 1000, 300, true);
await pending('node setTimeout (peer)', (wait) => new Promise((resolve) => setTimeout(resolve, wait)));
for (const [name, pull] of [
  ['watchNext', (wait) => tovran.watchNext(watch, wait)],
  ['proxyNext', (wait) => tovran.proxyNext(wait)],
  ['taskNext', (wait) => tovran.taskNext(wait)],
  ['lspNextEvent', (wait) => tovran.lspNextEvent(wait)],
]) {
  await pending(name, pull);
}
tovran.watchStop(watch);
fs.rmSync(dir, { recursive: true, force: true });

// ---------------------------------------------------------------------------------------------
// Call overhead.

const raw = timeSync('empty Node-API function', () => probe.emptyRaw());
const sync = timeSync('synchronous, no arguments', () => probe.nothing());
timeSync('synchronous, one text argument', () => probe.echoText('abc'));
console.log(`synchronous overhead over empty: ${(sync - raw).toFixed(1)} ns`);
for (const inFlight of [1, 64]) {
  const n = inFlight === 1 ? 5_000 : 40_000;
  // Interleaved rounds; the median of each.
  const background = [], runtime = [];
  for (let round = 0; round < 5; round++) {
    background.push(await timeAsync('background, no arguments', () => probe.laterEmpty(), n, inFlight));
    runtime.push(await timeAsync('runtime, no arguments', () => probe.parkThreadName(), n, inFlight));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[2];
  console.log(`runtime / background, ${inFlight} in flight: x${(median(runtime) / median(background)).toFixed(2)} ` +
              `(${median(runtime).toFixed(2)} us against ${median(background).toFixed(2)} us)`);
}

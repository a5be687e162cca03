// Per-call overhead of the frame's call styles: synchronous beside an empty Node-API function
// created without the frame, and runtime calls (taskNext, watchNext, searches) beside an empty
// background call (node's own async work), alone and with 64 in flight, as ratios.
// Run: node bench/frame_calls.mjs [path to tovran_probe.node]
import { createRequire } from 'node:module';
import path from 'node:path';

const probe = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_PROBE ?? 'build/tests/probe/tovran_probe.node'),
);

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

// tovran-simulator at a phone simulator's size (1179x2556), pinned to two cores, on a stand-in
// screen that changes every millisecond: sustained frames a second against the throttle's 60,
// latency from a change to its 'V' record on standard output, and CPU time per frame.
// Run: node bench/simulator_bench.mjs [seconds]   (after a build; needs taskset)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.join(here, '..', 'build', 'simulator');
const seconds = Number(process.argv[2] ?? 5);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-bench-sim-'));
const copy = (from, to) => {
  fs.mkdirSync(path.dirname(path.join(root, to)), { recursive: true });
  fs.copyFileSync(path.join(build, from), path.join(root, to));
};
copy('libtovran_fake_coresimulator.so', 'Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator');
copy('libtovran_fake_simulatorkit.so', 'Applications/Xcode.app/Contents/SharedFrameworks/SimulatorKit.framework/SimulatorKit');
const developer = path.join(root, 'Applications/Xcode.app/Contents/Developer');
fs.mkdirSync(developer, { recursive: true });
const udid = '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0';
fs.writeFileSync(path.join(root, 'simulator.json'), JSON.stringify({
  devices: [{ udid, ports: [{ width: 1179, height: 2556, bgra: [30, 60, 90, 255] }],
    changes: [{ after_ms: 500, repeat: seconds * 1000, every_ms: 1, stamp: true, paint: true }] }],
}));

const child = spawn('taskset', ['-c', '0,1', path.join(build, 'tovran-simulator'), udid, developer],
  { env: { ...process.env, TOVRAN_SIMULATOR_SYSROOT: root } });
const arrivals = [];
let pending = Buffer.alloc(0);
child.stdout.on('data', (d) => {
  const now = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the stand-in's stamps
  pending = Buffer.concat([pending, d]);
  while (pending.length >= 5) {
    const n = pending.readUInt32BE(1);
    if (pending.length < 5 + n) break;
    if (pending[0] === 0x56) arrivals.push(now);
    pending = pending.subarray(5 + n);
  }
});
await new Promise((r) => setTimeout(r, 500 + seconds * 1000));
const stat = fs.readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
const cpuSeconds = (Number(stat[11]) + Number(stat[12])) / 100;  // utime + stime in clock ticks
child.stdin.end();
await new Promise((r) => child.on('close', r));

const damages = fs.readFileSync(path.join(root, 'damage.log'), 'utf8').trim().split('\n').map(BigInt);
const start = damages[0];
const frames = arrivals.filter((a) => a > start);
const latencies = [];
let d = 0;
let previous = start;
for (const a of frames) {
  while (d < damages.length && damages[d] <= previous) d++;
  if (d < damages.length && damages[d] < a) latencies.push(Number(a - damages[d]) / 1e6);
  previous = a;
}
latencies.sort((x, y) => x - y);
const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))]?.toFixed(2);
const span = Number(frames.at(-1) - frames[0]) / 1e9;
console.log(`frames/s sustained: ${((frames.length - 1) / span).toFixed(1)} (throttle 60.0)`);
console.log(`latency change to 'V' on stdout, ms: median ${pct(50)}, p95 ${pct(95)}, p99 ${pct(99)} over ${latencies.length} frames`);
console.log(`CPU per frame: ${((cpuSeconds / arrivals.length) * 1000).toFixed(1)} ms (${arrivals.length} frames, ${cpuSeconds.toFixed(2)} s CPU)`);

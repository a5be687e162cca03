// tovran-simulator at a phone simulator's size (1179x2556), pinned to two cores, on a stand-in
// screen that changes every millisecond: sustained frames a second against the throttle's 60,
// latency from a change to its 'V' record on standard output, and CPU time per frame.
// Run: node bench/simulator_bench.mjs [seconds]   (after a build; needs taskset)
//
// With "input": the command stream under hostile input: a keyframe's latency alone and behind
// 100,000 queued keys; then, beside node reading the same bytes as lines (readline, JSON.parse
// per line) in the same run: a line of [MB] megabytes (200) that
// arrives in 64 KiB pieces and the command after it, then 10^6 scroll commands; the streamer's
// CPU, its peak resident size, and how long until the command after each is handled.
// Run: node bench/simulator_bench.mjs input [MB]   (TOVRAN_SIMULATOR names another build to compare)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.join(here, '..', 'build', 'simulator');
const inputMode = process.argv[2] === 'input';
const seconds = inputMode ? 1 : Number(process.argv[2] ?? 5);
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
    changes: inputMode ? [] : [{ after_ms: 500, repeat: seconds * 1000, every_ms: 1, stamp: true, paint: true }] }],
}));

if (inputMode) {
  await benchInput(Number(process.argv[3] ?? 200));
  process.exit(0);
}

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

async function benchInput(megabytes) {
  const { createInterface } = await import('node:readline');
  const { Readable } = await import('node:stream');
  const child = spawn(process.env.TOVRAN_SIMULATOR ?? path.join(build, 'tovran-simulator'), [udid, developer], { env: { ...process.env, TOVRAN_SIMULATOR_SYSROOT: root } });
  let frames = 0;
  let out = Buffer.alloc(0);
  child.stdout.on('data', (d) => {
    out = Buffer.concat([out, d]);
    while (out.length >= 5 && out.length >= 5 + out.readUInt32BE(1)) {
      if (out[0] === 0x56) frames++;
      out = out.subarray(5 + out.readUInt32BE(1));
    }
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond) => {
    while (!cond()) await sleep(5);
  };
  const write = async (bytes) => {
    if (!child.stdin.write(bytes)) await new Promise((r) => child.stdin.once('drain', r));
  };
  const cpu = () => {
    const stat = fs.readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(stat[11]) + Number(stat[12])) / 100;
  };
  const peakKb = () => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);
  const hid = path.join(root, 'hid.log');
  const delivered = (usage) => fs.existsSync(hid) && fs.readFileSync(hid, 'utf8').includes(`key ${usage} 2`);
  await until(() => frames >= 1);
  const startKb = peakKb();

  // A keyframe's way to the host with no input queued, beside the same behind 100,000 keys.
  const keyframeAfter = async (before) => {
    const seen = frames;
    const t = process.hrtime.bigint();
    await write(before + '{"t":"keyframe"}\n');
    await until(() => frames > seen);
    return Number(process.hrtime.bigint() - t) / 1e6;
  };
  const alone = await keyframeAfter('');
  const behind = await keyframeAfter('{"t":"key","usage":97}\n'.repeat(100000));
  const keysWall = process.hrtime.bigint();
  await write('{"t":"key","usage":96}\n');
  await until(() => delivered(96));
  console.log(`keyframe: ${alone.toFixed(1)} ms alone, ${behind.toFixed(1)} ms behind 100,000 queued keys (ratio ${(behind / alone).toFixed(2)}); the keys played in a further ${(Number(process.hrtime.bigint() - keysWall) / 1e9).toFixed(2)} s`);

  // Node's ceiling on the same bytes: split into lines and parse each, as a host would.
  async function nodeReads(chunks) {
    const start = process.cpuUsage();
    let parsed = 0;
    for await (const line of createInterface({ input: Readable.from(chunks()), crlfDelay: Infinity })) {
      try {
        JSON.parse(line);
        parsed++;
      } catch {}
    }
    const used = process.cpuUsage(start);
    return { cpu: (used.user + used.system) / 1e6, parsed };
  }

  const piece = 'a'.repeat(65536);
  const pieces = Math.ceil((megabytes << 20) / piece.length);
  let cpu0 = cpu();
  let t0 = process.hrtime.bigint();
  for (let i = 0; i < pieces; i++) await write(piece);
  await write('\n{"t":"key","usage":98}\n');
  await until(() => delivered(98));
  const longWall = Number(process.hrtime.bigint() - t0) / 1e9;
  const longCpu = cpu() - cpu0;
  const longPeer = await nodeReads(function* () {
    for (let i = 0; i < pieces; i++) yield piece;
    yield '\n{"t":"key","usage":98}\n';
  });
  console.log(`${megabytes} MB line in 64 KiB pieces, then a key: handled after ${longWall.toFixed(2)} s, streamer CPU ${longCpu.toFixed(2)} s; node readline ${longPeer.cpu.toFixed(2)} s CPU (${longPeer.parsed} line parsed)`);

  const count = 1_000_000;
  const batch = '{"t":"scroll","x":0.5,"y":0.5,"dy":0.1}\n'.repeat(10000);
  cpu0 = cpu();
  t0 = process.hrtime.bigint();
  for (let i = 0; i < count / 10000; i++) await write(batch);
  const seen = frames;
  await write('{"t":"keyframe"}\n');
  await until(() => frames > seen);
  const floodWall = Number(process.hrtime.bigint() - t0) / 1e9;
  const floodCpu = cpu() - cpu0;
  const floodPeer = await nodeReads(function* () {
    for (let i = 0; i < count / 10000; i++) yield batch;
  });
  console.log(`${count} scrolls read in ${floodWall.toFixed(2)} s (${(count / floodWall / 1e3).toFixed(0)}k lines/s), streamer CPU ${floodCpu.toFixed(2)} s; node readline + JSON.parse ${floodPeer.cpu.toFixed(2)} s CPU (${(count / floodPeer.cpu / 1e3).toFixed(0)}k lines/s, ratio ${(floodPeer.cpu / floodCpu).toFixed(2)})`);
  console.log(`streamer peak resident size: ${(startKb / 1024).toFixed(1)} MB at start, ${(peakKb() / 1024).toFixed(1)} MB over the run`);
  child.stdin.end();
  await new Promise((r) => child.on('close', r));
}

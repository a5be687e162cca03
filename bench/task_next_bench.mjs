// A task printing 256 MiB of build-log lines, one in ten with a character beyond ASCII (as paths
// and messages carry), pulled through taskNext (batches, problem matching of every chunk, JS
// strings), beside node's own child_process.spawn reading the same `cat` as UTF-8 strings, and
// `cat | wc -c` as the pipe's own limit, all in one run. Prints throughput, the JS thread's busy
// time per MB (event-loop utilisation) and the ratios against child_process. First, an empty
// taskNext(0) beside an empty watchNext(id, 0), the pull with no wait of another family.
// Run: node bench/task_next_bench.mjs [path to tovran_node.node] [MiB] [rounds]
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const m = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'),
);

const SIZE = Number(process.argv[3] ?? 256) * 1024 * 1024;
const ROUNDS = Number(process.argv[4] ?? 3);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-task-bench-'));
const file = path.join(base, 'output.txt');

// Runs `body` over the file of `bytes` bytes and gives what it delivered (characters, or bytes
// for `cat | wc -c`), the MB per second and the JS thread's busy milliseconds per MB.
async function measure(body, bytes) {
  const elu = performance.eventLoopUtilization();
  const start = process.hrtime.bigint();
  const delivered = await body();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const busy = performance.eventLoopUtilization(elu).active;
  return { mbps: bytes / 1e6 / seconds, busyPerMb: busy / (bytes / 1e6), delivered };
}

async function viaTaskNext(matchers) {
  const started = m.taskStart(`bench-${Math.random()}`, 'cat', [file], null, null, matchers);
  if (!started.ok) throw new Error(JSON.stringify(started));
  let chars = 0;
  for (let done = false; !done;) {
    const batch = await m.taskNext(1000);
    if (!batch) continue;
    for (const c of batch.output) chars += c.chunk.length;
    done = batch.exits.length > 0;
  }
  return chars;
}

function viaChildProcess() {
  return new Promise((resolve, reject) => {
    const child = spawn('cat', [file], { stdio: ['ignore', 'pipe', 'ignore'] });
    child.stdout.setEncoding('utf8');
    let chars = 0;
    child.stdout.on('data', (s) => { chars += s.length; });
    child.on('error', reject);
    child.on('close', () => resolve(chars));
  });
}

async function viaCatWc() {
  return Number(execFileSync('/bin/sh', ['-c', `cat '${file}' | wc -c`], { encoding: 'utf8' }).trim());
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Microseconds per call of a loop of `pull` that finds nothing, median of interleaved rounds.
async function emptyPulls() {
  const watch = m.watchStart(base);
  const pulls = { 'taskNext(0)': () => m.taskNext(0), 'watchNext(id, 0)': () => m.watchNext(watch, 0) };
  const times = Object.fromEntries(Object.keys(pulls).map((k) => [k, []]));
  const calls = 20000;
  for (let round = 0; round < 7; round++) {
    for (const [name, pull] of Object.entries(pulls)) {
      const start = process.hrtime.bigint();
      for (let i = 0; i < calls; i++) {
        if ((await pull()) !== null) throw new Error(`${name} found something`);
      }
      times[name].push(Number(process.hrtime.bigint() - start) / 1e3 / calls);
    }
  }
  m.watchStop(watch);
  const task = median(times['taskNext(0)']);
  const watched = median(times['watchNext(id, 0)']);
  console.log(`empty pull: taskNext(0) ${task.toFixed(2)} us per call; watchNext(id, 0) ${watched.toFixed(2)} us (ratio ${(task / watched).toFixed(2)})`);
}

try {
  await emptyPulls();
  // Build-log-like lines, with a compiler diagnostic now and then; whole blocks, so that no
  // character is cut at the end.
  const lines = [];
  for (let i = 0; i < 2000; i++) {
    const crate = i % 10 === 5 ? `café-${i}` : `crate-${i}`;
    lines.push(i % 100 === 0 ? `src/module${i}.rs:${i + 1}:5: warning: something to look at\n` : `   Compiling ${crate} v0.${i}.0 (/work/crates/${crate})\n`);
  }
  const text = lines.join('');
  const block = Buffer.from(text);
  const blocks = Math.ceil(SIZE / block.length);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < blocks; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
  const bytes = blocks * block.length;
  const chars = blocks * text.length;
  execFileSync('cat', [file], { stdio: ['ignore', 'ignore', 'ignore'] });  // warm the page cache

  const runs = {
    'child_process.spawn (utf8)': viaChildProcess,
    'taskNext, no matchers': () => viaTaskNext([]),
    'taskNext, all matchers': () => viaTaskNext(undefined),
    'cat | wc -c': viaCatWc,
  };
  const results = Object.fromEntries(Object.keys(runs).map((k) => [k, []]));
  // Interleaved rounds, so a slow moment of the machine hits every contender alike.
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, body] of Object.entries(runs)) {
      const r = await measure(body, bytes);
      const whole = name.startsWith('cat') ? bytes : chars;
      if (r.delivered !== whole) throw new Error(`${name} delivered ${r.delivered} of ${whole}`);
      results[name].push(r);
    }
  }
  const peer = results['child_process.spawn (utf8)'];
  const peerMbps = median(peer.map((r) => r.mbps));
  const peerBusy = median(peer.map((r) => r.busyPerMb));
  console.log(`${(bytes / 1048576).toFixed(0)} MiB (${chars} characters), median of ${ROUNDS} rounds`);
  for (const [name, rs] of Object.entries(results)) {
    const mbps = median(rs.map((r) => r.mbps));
    const busy = median(rs.map((r) => r.busyPerMb));
    const jsBusy = name.startsWith('cat') ? '' : `  JS thread ${busy.toFixed(3)} ms/MB (x${(busy / peerBusy).toFixed(2)} of child_process)`;
    console.log(`${name.padEnd(28)} ${mbps.toFixed(0).padStart(6)} MB/s  x${(mbps / peerMbps).toFixed(2)} of child_process${jsBusy}`);
  }
} finally {
  fs.rmSync(base, { recursive: true, force: true });
}

// The main thread's task calls while four workers start tasks, beside the same calls while the
// workers start the same program through node's child_process.spawn (the peer: the host's own
// way to start a process, which shares nothing with the module's task table), and while nobody
// starts anything. The main thread calls taskRunningIds and an empty taskNext(0) every 2 ms and
// times the synchronous part of each call; prints p50, p99 and the longest, and the p99 ratio
// against the peer.
// Run: node bench/task_start_bench.mjs [path to tovran_node.node] [seconds per phase]
import { createRequire } from 'node:module';
import path from 'node:path';
import { Worker } from 'node:worker_threads';

const modulePath = path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node');
const m = createRequire(import.meta.url)(modulePath);
const SECONDS = Number(process.argv[3] ?? 4);
const WORKERS = 4;

// Each worker starts `true` again and again, its next start once the last one's exit is seen.
const starter = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { spawn } = require('node:child_process');
  const m = require(workerData.module);
  let stop = false;
  let started = 0;
  parentPort.once('message', () => { stop = true; });
  const viaTasks = async () => {
    for (let i = 0; !stop; i++) {
      const id = 'w' + workerData.n + '-' + i;
      if (!m.taskStart(id, 'true', []).ok) throw new Error('no start');
      started++;
      while (m.taskRunning(id)) await new Promise((r) => setTimeout(r, 1));
    }
  };
  const viaChildProcess = async () => {
    while (!stop) {
      await new Promise((resolve, reject) => spawn('true').on('exit', resolve).on('error', reject));
      started++;
    }
  };
  (workerData.peer ? viaChildProcess() : viaTasks()).then(() => parentPort.postMessage(started));
`;

const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

async function phase(name, peer) {
  const workers = peer === null ? [] : Array.from({ length: WORKERS }, (_, n) =>
    new Worker(starter, { eval: true, execArgv: [], workerData: { module: modulePath, n, peer } }));
  await new Promise((r) => setTimeout(r, 300));  // the workers are loaded and starting
  const running = [];
  const next = [];
  const until = Date.now() + SECONDS * 1000;
  const pulls = [];
  while (Date.now() < until) {
    let t = process.hrtime.bigint();
    m.taskRunningIds();
    running.push(Number(process.hrtime.bigint() - t) / 1e6);
    t = process.hrtime.bigint();
    pulls.push(m.taskNext(0));
    next.push(Number(process.hrtime.bigint() - t) / 1e6);
    await new Promise((r) => setTimeout(r, 2));
  }
  await Promise.all(pulls);
  const started = await Promise.all(workers.map((w) => {
    w.postMessage('stop');
    return new Promise((r) => w.once('message', r));
  }));
  await Promise.all(workers.map((w) => w.terminate()));
  const ms = (x) => x.toFixed(3);
  console.log(`${name.padEnd(34)} starts ${String(started.reduce((a, b) => a + b, 0)).padStart(5)}; ` +
    `taskRunningIds p50 ${ms(percentile(running, 0.5))} p99 ${ms(percentile(running, 0.99))} max ${ms(Math.max(...running))} ms; ` +
    `taskNext(0) p50 ${ms(percentile(next, 0.5))} p99 ${ms(percentile(next, 0.99))} max ${ms(Math.max(...next))} ms`);
  return { running: percentile(running, 0.99), next: percentile(next, 0.99) };
}

// Drains what the tasks print and their exits, so the channel never fills.
let draining = true;
const drain = (async () => { while (draining) await m.taskNext(50); })();
const idle = await phase('no starts', null);
const peer = await phase('workers start via child_process', true);
const ours = await phase('workers start via taskStart', false);
draining = false;
await drain;
console.log(`p99 while workers start, taskStart against child_process: taskRunningIds x${(ours.running / peer.running).toFixed(2)}, ` +
  `taskNext(0) x${(ours.next / peer.next).toFixed(2)} (idle p99 ${idle.running.toFixed(3)} / ${idle.next.toFixed(3)} ms)`);

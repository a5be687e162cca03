// 1,000 concurrent calls mixing every family, in worker environments that are terminated again and
// again with calls in flight: nothing crashes, and after a quiet period threads and memory are back
// to their level.
import { Worker } from 'node:worker_threads';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { m, modulePath, usage, threadNames, sleep, report } from './common.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 20);
const WORKERS = 5;
const CALLS = 10;  // per worker per round: 20 x 5 x 10 = 1,000 calls in flight across the run
const failures = [];

const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-stress-calls-')));
for (let i = 0; i < 50; i++) fs.writeFileSync(path.join(dir, `f${i}.txt`), `line ${i}\nneedle ${i}\n`.repeat(20));
execFileSync('git', ['init', '-q', dir]);
execFileSync('git', ['-C', dir, '-c', 'user.name=s', '-c', 'user.email=s@s', 'commit', '-q', '--allow-empty', '-m', 'c']);

// Every family: files, search, git, task, watch, jvm, language.
const source = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(workerData.modulePath);
  const dir = workerData.dir;
  m.setRoots([dir]);
  const calls = [
    () => m.readFile(dir + '/f1.txt'),
    () => m.listDirectory(dir),
    () => m.fileStamps([dir + '/f2.txt']),
    () => m.saveFile(dir + '/saved-' + workerData.n + '.txt', 'x'.repeat(1000)),
    () => m.searchText([dir], { query: 'needle', caseSensitive: false, wholeWord: false, regex: false, fileMask: '' }),
    () => m.searchFiles([dir], 'f1', 50),
    () => m.gitOpen(dir).then(() => m.gitStatus()),
    () => m.gitLog(5),
    () => m.taskNext(200),
    () => { const id = m.watchStart(dir); return m.watchNext(id, 300).finally(() => m.watchStop(id)); },
    () => m.buildJvms(),
    () => Promise.resolve(m.languageFor(dir + '/x.ts')),
  ];
  for (let i = 0; i < workerData.calls; i++) calls[(i + workerData.n) % calls.length]().catch(() => {});
  parentPort.postMessage('started');
`;

async function round(r) {
  const workers = [];
  for (let w = 0; w < WORKERS; w++) {
    const worker = new Worker(source, { eval: true, workerData: { modulePath, dir, calls: CALLS, n: r * WORKERS + w } });
    worker.on('error', (e) => failures.push(`worker error: ${e.message}`));
    workers.push(new Promise((resolve) => worker.once('message', () => resolve(worker))));
  }
  const started = await Promise.all(workers);
  await sleep(r % 3 === 0 ? 0 : 20 * (r % 5));  // terminate at different points of the calls
  await Promise.all(started.map((w) => w.terminate()));
}

m.setRoots([dir]);
await round(0);  // the runtime's pools exist after the first calls
await sleep(3000);
const before = usage();
const namesBefore = threadNames();
for (let r = 1; r <= ROUNDS; r++) await round(r);
await sleep(Number(process.env.QUIET_MS ?? 20000));
global.gc?.();
const after = usage();
if (after.threads > before.threads + 2) {
  failures.push(`threads ${before.threads} -> ${after.threads}: ${JSON.stringify(namesBefore)} -> ${JSON.stringify(threadNames())}`);
}
fs.rmSync(dir, { recursive: true, force: true });
report('calls in terminated workers', {
  calls: ROUNDS * WORKERS * CALLS, workers: ROUNDS * WORKERS,
  rssBeforeMiB: before.rssMiB, rssAfterMiB: after.rssMiB, threadsBefore: before.threads, threadsAfter: after.threads,
}, failures);

// A task printing 256 MiB pulled through taskNext (batches, problem matching of every chunk, JS
// strings), beside `cat` of the same file into /dev/null: the physical limit on this machine.
// Run: node bench/task_next_bench.mjs [path to tovran_node.node]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'),
);

const SIZE = 256 * 1024 * 1024;
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-task-bench-'));
const file = path.join(base, 'output.txt');
try {
  // Build-log-like lines, with a compiler diagnostic now and then.
  const lines = [];
  for (let i = 0; i < 2000; i++) {
    lines.push(i % 100 === 0 ? `src/module${i}.rs:${i + 1}:5: warning: something to look at\n` : `   Compiling crate-${i} v0.${i}.0 (/work/crates/crate-${i})\n`);
  }
  const block = Buffer.from(lines.join(''));
  const fd = fs.openSync(file, 'w');
  for (let written = 0; written < SIZE; written += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, SIZE - written));
  fs.closeSync(fd);
  execFileSync('cat', [file], { stdio: ['ignore', 'ignore', 'ignore'] });  // warm the page cache

  let start = process.hrtime.bigint();
  execFileSync('/bin/sh', ['-c', `cat '${file}' > /dev/null`]);
  const catSeconds = Number(process.hrtime.bigint() - start) / 1e9;

  for (const [label, matchers] of [['no matchers', []], ['all matchers', undefined]]) {
    start = process.hrtime.bigint();
    const started = m.taskStart(`bench-${label}-${Math.random()}`, 'cat', [file], null, null, matchers);
    if (!started.ok) throw new Error(JSON.stringify(started));
    let bytes = 0, batches = 0, problems = 0, done = false;
    while (!done) {
      const batch = await m.taskNext(1000);
      if (!batch) continue;
      batches++;
      for (const c of batch.output) bytes += Buffer.byteLength(c.chunk);
      problems += batch.problems.length;
      done = batch.exits.length > 0;
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`taskNext, ${label.padEnd(12)} ${(bytes / 1e6 / seconds).toFixed(0).padStart(6)} MB/s  (${bytes} bytes, ${batches} batches, ${problems} problems, ${seconds.toFixed(2)} s)`);
  }
  console.log(`cat > /dev/null           ${(SIZE / 1e6 / catSeconds).toFixed(0).padStart(6)} MB/s`);
} finally {
  fs.rmSync(base, { recursive: true, force: true });
}

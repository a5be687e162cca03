// 64 tasks flood their output while nobody pulls for several seconds: memory stays bounded, and
// once pulled every byte arrives, in order per task, with every exit.
import { m, usage, sleep, report } from './common.mjs';

const TASKS = 64;
const LINES = 20000;  // "line <n>\n" per task, about 230 KB each
const failures = [];
const expected = Array.from({ length: LINES }, (_, i) => `line ${i + 1}\n`).join('');

while (await m.taskNext(0)) { /* nothing left from before */ }
const before = usage();
const ids = Array.from({ length: TASKS }, (_, i) => `flood-${i}`);
for (const id of ids) {
  const r = m.taskStart(id, '/bin/sh', ['-c', `i=1; while [ $i -le ${LINES} ]; do echo "line $i"; i=$((i+1)); done; exit 7`]);
  if (!r.ok) failures.push(`${id} did not start: ${JSON.stringify(r)}`);
}
let peak = before.rssMiB;
for (let i = 0; i < 40; i++) {
  await sleep(125);
  peak = Math.max(peak, usage().rssMiB);
}
const text = new Map(ids.map((id) => [id, '']));
const exits = new Map();
const deadline = Date.now() + 120_000;
let batches = 0;
while (exits.size < TASKS && Date.now() < deadline) {
  const batch = await m.taskNext(500);
  peak = Math.max(peak, usage().rssMiB);
  if (!batch) continue;
  batches++;
  for (const c of batch.output) {
    if (!text.has(c.taskId)) continue;
    if (c.stream !== 'stdout') failures.push(`${c.taskId}: ${c.stream} chunk ${JSON.stringify(c.chunk.slice(0, 80))}`);
    else text.set(c.taskId, text.get(c.taskId) + c.chunk);
  }
  for (const e of batch.exits) {
    if (!text.has(e.taskId)) continue;
    if (exits.has(e.taskId)) failures.push(`${e.taskId} exited twice`);
    exits.set(e.taskId, e);
  }
}
for (const id of ids) {
  if (text.get(id) !== expected) failures.push(`${id}: ${text.get(id).length} of ${expected.length} bytes, in order: ${expected.startsWith(text.get(id))}`);
  if (exits.get(id)?.code !== 7) failures.push(`${id}: exit ${JSON.stringify(exits.get(id))}`);
}
await sleep(1000);
report('task flood', {
  tasks: TASKS, bytesPerTask: expected.length, batches, exits: exits.size,
  rssBeforeMiB: before.rssMiB, rssPeakMiB: peak, rssAfterMiB: usage().rssMiB,
}, failures);

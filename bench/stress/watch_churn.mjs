// The watcher under churn: 100,000 creates, deletes and renames in a watched tree, whole folders
// moved in and out among them. After quiet, what the batches reported accounts for every entry
// of the final tree (a bulk batch stands for a re-listing), and watching goes on.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { m, sleep, usage, report } from './common.mjs';

const CHANGES = Number(process.env.CHANGES ?? 100_000);
const failures = [];
const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-churn-')));
const root = path.join(base, 'watched');
const outside = path.join(base, 'outside');
fs.mkdirSync(root);
fs.mkdirSync(outside);
for (let d = 0; d < 20; d++) fs.mkdirSync(path.join(root, `d${d}`));

const id = m.watchStart(root);
const reported = new Set();
let batches = 0, bulk = 0, pathsReported = 0, pulling = true;
const puller = (async () => {
  while (pulling) {
    const batch = await m.watchNext(id, 200);
    if (!batch) continue;
    batches++;
    if (batch.bulk) bulk++;
    pathsReported += batch.paths.length;
    for (const p of batch.paths) reported.add(p);
  }
})();

const before = usage();
let made = 0, seq = 0;
const files = [];
const pick = (list) => list.splice(Math.floor(Math.random() * list.length), 1)[0];
while (made < CHANGES) {
  for (let i = 0; i < 500 && made < CHANGES; i++) {
    const roll = Math.random();
    if (roll < 0.4 || files.length < 10) {
      const f = path.join(root, `d${seq % 20}`, `f${seq++}.txt`);
      fs.writeFileSync(f, 'x');
      files.push(f);
      made++;
    } else if (roll < 0.65) {
      fs.unlinkSync(pick(files));
      made++;
    } else if (roll < 0.9) {
      const from = pick(files);
      const to = path.join(root, `d${seq % 20}`, `r${seq++}.txt`);
      fs.renameSync(from, to);
      files.push(to);
      made++;
    } else if (roll < 0.95) {
      // A whole folder moves in from outside.
      const folder = path.join(outside, `in${seq++}`);
      fs.mkdirSync(folder);
      for (let k = 0; k < 5; k++) fs.writeFileSync(path.join(folder, `g${k}.txt`), 'y');
      fs.renameSync(folder, path.join(root, path.basename(folder)));
      made++;
    } else {
      // A folder moves out.
      const inner = fs.readdirSync(root).filter((n) => n.startsWith('in'));
      if (inner.length) {
        fs.renameSync(path.join(root, inner[0]), path.join(outside, `out${seq++}`));
        made++;
      }
    }
  }
  await sleep(1);
}
await sleep(3000);
pulling = false;
await puller;

// Every entry of the final tree: reported itself or through a folder above it, unless a bulk
// batch asked for a re-listing.
const listing = [];
const walk = (dir) => {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    listing.push(p);
    if (e.isDirectory()) walk(p);
  }
};
walk(root);
const reachable = (p) => {
  for (let q = p; q.startsWith(root) && q !== root; q = path.dirname(q)) if (reported.has(q)) return true;
  return false;
};
const missing = listing.filter((p) => !p.match(/\/d\d+$/) && !reachable(p));
if (bulk === 0 && missing.length) failures.push(`${missing.length} entries never reported, e.g. ${missing.slice(0, 3).join(', ')}`);

// Watching goes on after the churn (and any overflow).
const after = path.join(root, 'after-churn.txt');
fs.writeFileSync(after, 'z');
let seen = false;
for (let i = 0; i < 20 && !seen; i++) {
  const batch = await m.watchNext(id, 500);
  if (batch && (batch.bulk || batch.paths.includes(after))) seen = true;
}
if (!seen) failures.push('no batch for a change after the churn');
m.watchStop(id);
fs.rmSync(base, { recursive: true, force: true });
report('watcher under churn', {
  changesMade: made, batches, bulkBatches: bulk, pathsReported, finalEntries: listing.length, unreachable: missing.length,
  rssBeforeMiB: before.rssMiB, rssAfterMiB: usage().rssMiB,
}, failures);

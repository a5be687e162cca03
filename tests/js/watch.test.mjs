// The watch functions through the built module, over real file changes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { untilIndexed } from './fixtures/search-index.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

let base;
before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-watch-')));
});
after(() => fs.rmSync(base, { recursive: true, force: true }));

const folder = (name) => {
  const p = path.join(base, name);
  fs.mkdirSync(p, { recursive: true });
  return p;
};

// The next batch: a pull answers as soon as one is there, so its long wait only ends a test that
// would otherwise hang.
const nextBatch = (id) => m.watchNext(id, 60000);

// Files written one by one reach the watch as they are written, and a test machine that stalls
// the writer for longer than the quiet window splits them into batches of paths. Written into a
// folder beside the root and moved in with one rename, they arrive at once: the notifier lists
// the folder it saw arrive.
function burst(root, name, count, text) {
  const staged = fs.mkdtempSync(path.join(base, 'staged-'));
  const names = Array.from({ length: count }, (_, i) => `${name}${i}.txt`);
  for (const n of names) fs.writeFileSync(path.join(staged, n), text);
  fs.renameSync(staged, path.join(root, name));
  return names.map((n) => `${name}/${n}`);
}

test('ids count from 1 and a failed start uses none', () => {
  const a = folder('ids-a');
  assert.equal(m.watchStart(a), 1);
  assert.throws(() => m.watchStart(path.join(base, 'missing')), {
    code: 'GenericFailure',
    message: `No path was found. about ${path.join(base, 'missing')}`,
  });
  assert.equal(m.watchStart(folder('ids-b')), 2);
  m.watchStop(1);
  m.watchStop(2);
});

test('arguments of the wrong type throw', () => {
  assert.throws(() => m.watchStart(5), { code: 'StringExpected' });
  assert.throws(() => m.watchNext('1'), { code: 'NumberExpected' });
  assert.throws(() => m.watchNext(1, 'soon'), { code: 'NumberExpected' });
  assert.throws(() => m.watchStop(), { code: 'NumberExpected' });
});

test('an unknown id waits and resolves null; a wait of 0 does not wait', async () => {
  let started = Date.now();
  assert.equal(await m.watchNext(999, 200), null);
  assert.ok(Date.now() - started >= 150);
  const id = m.watchStart(folder('idle'));
  started = Date.now();
  assert.equal(await m.watchNext(id, 0), null);
  m.watchStop(id);
  m.watchStop(424242);  // unknown ids are ignored
});

test('a change arrives as one batch naming each path once', async () => {
  const root = folder('single');
  const id = m.watchStart(root);
  const file = path.join(root, 'a.txt');
  for (let i = 0; i < 3; i++) fs.writeFileSync(file, `v${i}`);
  const batch = await nextBatch(id);
  assert.deepEqual(batch, { paths: [file], bulk: false, count: 1 });
  assert.deepEqual(Object.keys(batch), ['paths', 'bulk', 'count']);
  m.watchStop(id);
});

test('noise below the root stays quiet, a workspace inside a folder named build does not', async () => {
  const root = folder(path.join('build', 'ws'));
  fs.mkdirSync(path.join(root, 'node_modules', 'pkg'), { recursive: true });
  const id = m.watchStart(root);
  fs.writeFileSync(path.join(root, 'node_modules', 'pkg', 'index.js'), 'x');
  fs.writeFileSync(path.join(root, 'main.js'), 'x');
  assert.deepEqual(await nextBatch(id), { paths: [path.join(root, 'main.js')], bulk: false, count: 1 });
  m.watchStop(id);
});

test('a burst becomes a bulk batch without paths', async () => {
  const root = folder('burst');
  const id = m.watchStart(root);
  burst(root, 'f', 300, 'x');
  // The folder and every file in it.
  assert.deepEqual(await nextBatch(id), { paths: [], bulk: true, count: 301 });
  m.watchStop(id);
});

// inotify reports a written file as created, modified and closed: one change of one file all
// the same, so 200 new files are named, not summed up as a burst.
test('each written file counts once, so 200 new files still come as paths', async () => {
  const root = folder('many');
  const id = m.watchStart(root);
  const names = Array.from({ length: 200 }, (_, i) => path.join(root, `f${i}.txt`));
  for (const n of names) fs.writeFileSync(n, 'x');
  const seen = new Set();
  for (let batch = await nextBatch(id); batch; batch = seen.size < names.length ? await nextBatch(id) : null) {
    assert.equal(batch.bulk, false, `a bulk batch of ${batch.count}`);
    for (const p of batch.paths) seen.add(p);
  }
  assert.deepEqual([...seen].sort(), [...names].sort());
  m.watchStop(id);
});

test('a root that is removed is reported, and watched again when it comes back', async () => {
  const root = folder('reborn');
  fs.writeFileSync(path.join(root, 'old.txt'), 'x');
  const id = m.watchStart(root);
  fs.rmSync(root, { recursive: true });
  const gone = await nextBatch(id);
  assert.ok(gone.paths.includes(root), JSON.stringify(gone));

  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'new.txt'), 'x');
  fs.mkdirSync(path.join(root, 'sub'));
  const seen = new Set();
  for (let i = 0; i < 10 && !seen.has(path.join(root, 'sub', 'deep.txt')); i++) {
    const batch = await nextBatch(id);
    for (const p of batch.paths) seen.add(p);
    // Written once the folder is surely watched again, so only a renewed watch can see it.
    if (seen.has(path.join(root, 'new.txt')) && !fs.existsSync(path.join(root, 'sub', 'deep.txt'))) {
      fs.writeFileSync(path.join(root, 'sub', 'deep.txt'), 'x');
    }
  }
  assert.ok(seen.has(path.join(root, 'new.txt')), [...seen].join());
  assert.ok(seen.has(path.join(root, 'sub', 'deep.txt')), [...seen].join());
  m.watchStop(id);
});

// In a user namespace of its own whose watch limit is tiny, so the machine's limit is untouched.
test('new folders that find no watch left lead to a bulk batch that says why', (t) => {
  const limited = (script) => spawnSync('unshare', ['-Ur', 'sh', '-c',
    'echo 3 > /proc/sys/user/max_inotify_watches && exec "$0" -e "$1"', process.execPath, script], { encoding: 'utf8' });
  if (limited('').status !== 0) return t.skip('no user namespace with a watch limit of its own here');
  const root = folder('limited');
  const script = `
    const fs = require('node:fs');
    const m = require(${JSON.stringify(process.env.TOVRAN_NODE)});
    const id = m.watchStart(${JSON.stringify(root)});
    for (let i = 0; i < 6; i++) {
      fs.mkdirSync(${JSON.stringify(root)} + '/d' + i);
      fs.writeFileSync(${JSON.stringify(root)} + '/d' + i + '/f.txt', 'x');
    }
    (async () => {
      for (let batch; (batch = await m.watchNext(id, 60000));) {
        if (batch.bulk) return process.stdout.write(JSON.stringify(batch));
      }
    })();`;
  const run = limited(script);
  assert.equal(run.status, 0, run.stderr);
  const batch = JSON.parse(run.stdout);
  assert.deepEqual(Object.keys(batch), ['paths', 'bulk', 'count', 'error']);
  assert.equal(batch.bulk, true);
  assert.match(batch.error, /^The system limit on watched folders \(fs\.inotify\.max_user_watches\) was reached \(os error 28\) about /);
});

test('pulled batches reach the warm search index: paths one by one, a bulk batch as a re-listing', async () => {
  const root = folder('indexed');
  const file = path.join(root, 'a.txt');
  // Same size and time: the index reads the file again only when a change is reported.
  const stamp = new Date('2020-01-01T00:00:00Z');
  const write = (text) => {
    fs.writeFileSync(file, text);
    fs.utimesSync(file, stamp, stamp);
  };
  write('old-a\n');
  const options = (query) => ({ query, caseSensitive: true, wholeWord: false, regex: false, fileMask: '' });
  const found = async (query) => JSON.parse(await m.searchText([root], options(query))).results.map((r) => r.relative).sort();
  assert.deepEqual(await found('old-'), ['a.txt']);
  await untilIndexed(m, root);

  const id = m.watchStart(root);
  write('new-a\n');
  assert.deepEqual(await found('new-'), []);  // nothing pulled, nothing reported
  assert.deepEqual(await nextBatch(id), { paths: [file], bulk: false, count: 1 });
  assert.deepEqual(await found('new-'), ['a.txt']);

  // Files the index has never listed: only a re-listing finds them.
  const names = burst(root, 'burst', 300, 'burst-marker\n');
  assert.equal((await nextBatch(id)).bulk, true);
  assert.deepEqual(await found('burst-marker'), [...names].sort());
  m.watchStop(id);
});

test('stopping while a pull waits lets that pull finish, later pulls get null', async () => {
  const root = folder('stopping');
  const id = m.watchStart(root);
  const pending = nextBatch(id);
  await new Promise((resolve) => setTimeout(resolve, 100));  // the pull is waiting by now
  m.watchStop(id);
  fs.writeFileSync(path.join(root, 'late.txt'), 'x');
  assert.deepEqual(await pending, { paths: [path.join(root, 'late.txt')], bulk: false, count: 1 });
  assert.equal(await m.watchNext(id, 100), null);
});

test("a worker's watches stop with it; the main environment's go on", async () => {
  const { Worker } = await import('node:worker_threads');
  const kept = folder('owner-main');
  const dropped = folder('owner-worker');
  const notifyThreads = () => fs.readdirSync('/proc/self/task')
    .filter((t) => { try { return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim() === 'tovran-notify'; } catch { return false; } })
    .length;
  const mainId = m.watchStart(kept);
  const threadsBefore = notifyThreads();
  const body = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData.module);
    parentPort.postMessage(m.watchStart(workerData.dir));
  `;
  const worker = new Worker(body, { eval: true, workerData: { module: process.env.TOVRAN_NODE, dir: dropped } });
  const workerId = await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();

  fs.writeFileSync(path.join(dropped, 'after.txt'), 'x');
  fs.writeFileSync(path.join(kept, 'after.txt'), 'x');
  assert.equal(await m.watchNext(workerId, 300), null);
  assert.deepEqual((await nextBatch(mainId)).paths, [path.join(kept, 'after.txt')]);
  // A stopped watcher's thread ends a moment later; so may those of earlier tests.
  for (let i = 0; i < 100 && notifyThreads() > threadsBefore; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(notifyThreads() <= threadsBefore);
  m.watchStop(mainId);
});

// File functions beside the same work done with node:fs in the same run, each as a ratio of
// medians (below 1 means faster than node:fs), and the watcher's delay from a write to its batch.
// Run: node bench/files_bench.mjs [path to tovran_node.node]
import { createRequire } from 'node:module';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'),
);

const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-bench-')));
m.setRoots([base]);

// One run of `fn`: its wall time, and the longest stretch the JS thread was kept busy meanwhile
// (a ticker notes how late it gets to run).
async function once(fn, i) {
  let longest = 0;
  let last = performance.now();
  let ticking = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (ticking) setImmediate(tick);
  };
  setImmediate(tick);
  const start = performance.now();
  await fn(i);
  const ms = performance.now() - start;
  ticking = false;
  tick();
  return { ms, blocked: longest };
}

// Medians of several functions run in turn, so that a machine busy with other work slows them
// alike and the ratios hold.
async function time(n, ...fns) {
  for (let i = 0; i < Math.min(3, n); i++) for (const fn of fns) await fn(i);
  const runs = fns.map(() => []);
  for (let i = 0; i < n; i++) for (const [k, fn] of fns.entries()) runs[k].push(await once(fn, i));
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return runs.map((r) => ({ ms: median(r.map((x) => x.ms)), blocked: median(r.map((x) => x.blocked)) }));
}

function row(name, ours, node, { readdir } = {}) {
  const ratio = ours.ms / node.ms;
  let line = `${name.padEnd(44)} ${ours.ms.toFixed(2).padStart(9)} ms  node:fs ${node.ms.toFixed(2).padStart(9)} ms  ${ratio.toFixed(2)}x`;
  if (readdir) line += `   JS thread blocked ${ours.blocked.toFixed(2)} ms, by node's readdir alone ${readdir.blocked.toFixed(2)} ms`;
  console.log(line);
}

function makeFolder(name, count) {
  const dir = path.join(base, name);
  fs.mkdirSync(dir);
  for (let i = 0; i < count; i++) {
    if (i % 10 === 0) fs.mkdirSync(path.join(dir, `dir${i}`));
    else fs.closeSync(fs.openSync(path.join(dir, `file${i}.txt`), 'w'));
  }
  return dir;
}

try {
  // Listing as the file tree wants it: typed, folders first, natural order, hidden flagged.
  const collator = new Intl.Collator(undefined, { numeric: true });
  for (const [count, runs] of [[10_000, 21], [100_000, 7]]) {
    const dir = makeFolder(`list${count}`, count);
    const [ours, node, readdir] = await time(
      runs,
      () => m.listDirectory(dir),
      async () => {
        const entries = await fsp.readdir(dir, { withFileTypes: true });
        return entries
          .map((e) => ({ name: e.name, path: path.join(dir, e.name), isDirectory: e.isDirectory(), isHidden: e.name.startsWith('.') }))
          .sort((a, b) => (a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : collator.compare(a.name, b.name)));
      },
      () => fsp.readdir(dir, { withFileTypes: true }),
    );
    row(`listDirectory, ${count.toLocaleString('en')} entries`, ours, node, { readdir });
  }

  // Stamps of 10,000 files, against node's stat of each.
  const stampDir = path.join(base, 'list10000');
  const stampPaths = fs.readdirSync(stampDir).map((n) => path.join(stampDir, n));
  const [stamps, asyncStat, syncStat] = await time(
    21,
    () => m.fileStamps(stampPaths),
    () => Promise.all(stampPaths.map((p) => fsp.stat(p).catch(() => null))),
    async () => stampPaths.map((p) => fs.statSync(p, { throwIfNoEntry: false })),
  );
  row('fileStamps, 10,000 files (async stat)', stamps, asyncStat);
  row('fileStamps, 10,000 files (sync stat loop)', stamps, syncStat);

  // Starting a watch of 100,000 files in 1,000 folders, against a plain walk of the same tree.
  const tree = path.join(base, 'tree');
  for (let d = 0; d < 1000; d++) {
    const sub = path.join(tree, `pkg${d % 10}`, `mod${d}`);
    fs.mkdirSync(sub, { recursive: true });
    for (let f = 0; f < 100; f++) fs.closeSync(fs.openSync(path.join(sub, `f${f}.ts`), 'w'));
  }
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) if (e.isDirectory()) walk(path.join(dir, e.name));
  };
  const ids = [];
  const [watched, walked] = await time(
    9,
    async () => ids.push(m.watchStart(tree)),
    async () => walk(tree),
  );
  for (const id of ids) m.watchStop(id);
  row('watchStart, 100,000 files (readdir walk)', watched, walked);

  for (const mib of [1, 8]) {
    const text = 'abcdefghijklmnopqrstuvwxyz0123456789\n'.repeat(Math.ceil((mib << 20) / 37)).slice(0, mib << 20);
    const file = path.join(base, `text-${mib}.txt`);
    fs.writeFileSync(file, text);
    const [ours, node] = await time(51, () => m.readFile(file), () => fsp.readFile(file, 'utf8'));
    row(`readFile, ${mib} MiB`, ours, node);
  }

  // What a save does to keep the old content whole: temporary file, flush, rename.
  const text = 'abcdefghijklmnopqrstuvwxyz0123456789\n'.repeat(Math.ceil((1 << 20) / 37)).slice(0, 1 << 20);
  const saveDir = path.join(base, 'save');
  fs.mkdirSync(saveDir);
  const file = path.join(saveDir, 'one-mib.txt');
  fs.writeFileSync(file, text);
  let temps = 0;
  const [ourSave, nodeSave] = await time(
    31,
    () => m.saveFile(file, text),
    async () => {
      const temp = path.join(saveDir, `.one-mib.txt.${temps++}`);
      const handle = await fsp.open(temp, 'wx');
      await handle.writeFile(text);
      await handle.sync();
      await handle.close();
      await fsp.rename(temp, file);
    },
  );
  row('saveFile, 1 MiB (temp + fsync + rename)', ourSave, nodeSave);

  // Delay from a write to the batch that reports it.
  const watchedDir = path.join(base, 'watched');
  fs.mkdirSync(watchedDir);
  const id = m.watchStart(watchedDir);
  const [delay] = await time(15, async (i) => {
    fs.writeFileSync(path.join(watchedDir, `w${i}-${performance.now()}.txt`), 'x');
    while (!(await m.watchNext(id, 1000)));
  });
  m.watchStop(id);
  console.log(`${'watcher, write to batch (window 120 ms)'.padEnd(44)} ${delay.ms.toFixed(2).padStart(9)} ms`);
} finally {
  fs.rmSync(base, { recursive: true, force: true });
}

// File functions beside the same work done with node:fs in the same run, and the watcher's delay
// from a write to its batch beside its 120 ms quiet window.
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

async function time(n, fn) {
  for (let i = 0; i < Math.min(5, n); i++) await fn(i);
  const samples = [];
  for (let i = 0; i < n; i++) {
    const start = process.hrtime.bigint();
    await fn(i);
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

function row(name, ms, node) {
  const ratio = node ? `  (${(ms / node).toFixed(2)}x node:fs)` : '';
  console.log(`${name.padEnd(46)} ${ms.toFixed(3).padStart(9)} ms median${ratio}`);
}

try {
  // A folder of 10,000 entries, listed as the file tree wants it: typed, folders first, natural order.
  const big = path.join(base, 'big');
  fs.mkdirSync(big);
  for (let i = 0; i < 10_000; i++) {
    if (i % 10 === 0) fs.mkdirSync(path.join(big, `dir${i}`));
    else fs.writeFileSync(path.join(big, `file${i}.txt`), '');
  }
  const collator = new Intl.Collator(undefined, { numeric: true });
  const nodeList = await time(30, async () => {
    const entries = await fsp.readdir(big, { withFileTypes: true });
    return entries
      .map((e) => ({ name: e.name, path: path.join(big, e.name), isDirectory: e.isDirectory(), isHidden: e.name.startsWith('.') }))
      .sort((a, b) => (a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : collator.compare(a.name, b.name)));
  });
  const ourList = await time(30, () => m.listDirectory(big));
  row('node:fs readdir + sort, 10,000 entries', nodeList);
  row('listDirectory, 10,000 entries', ourList, nodeList);

  const text = 'abcdefghijklmnopqrstuvwxyz0123456789\n'.repeat(Math.ceil((1 << 20) / 37)).slice(0, 1 << 20);
  const file = path.join(base, 'one-mib.txt');
  fs.writeFileSync(file, text);
  const nodeRead = await time(50, () => fsp.readFile(file, 'utf8'));
  const ourRead = await time(50, () => m.readFile(file));
  row('node:fs readFile, 1 MiB', nodeRead);
  row('readFile, 1 MiB', ourRead, nodeRead);

  const nodeWrite = await time(50, () => fsp.writeFile(file, text));
  // What a save does to keep the old content whole: temporary file, flush, rename.
  const nodeSafeWrite = await time(50, async (i) => {
    const temp = path.join(base, `.one-mib.txt.${i}`);
    const handle = await fsp.open(temp, 'wx');
    await handle.writeFile(text);
    await handle.sync();
    await handle.close();
    await fsp.rename(temp, file);
  });
  const ourSave = await time(50, () => m.saveFile(file, text));
  row('node:fs writeFile in place, 1 MiB', nodeWrite);
  row('node:fs temp + fsync + rename, 1 MiB', nodeSafeWrite);
  row('saveFile, 1 MiB', ourSave, nodeSafeWrite);

  // Delay from a write to the batch that reports it.
  const watched = path.join(base, 'watched');
  fs.mkdirSync(watched);
  const id = m.watchStart(watched);
  const delay = await time(20, async (i) => {
    fs.writeFileSync(path.join(watched, `w${i}.txt`), 'x');
    while (!(await m.watchNext(id, 1000)));
  });
  m.watchStop(id);
  row('watcher, write to batch (window 120 ms)', delay);
} finally {
  fs.rmSync(base, { recursive: true, force: true });
}

// Switching the warm index between roots, from node the way the host does when the user moves
// between a large workspace and a small one: 40 searchWarm calls 20 ms apart alternating between
// a copy of a system folder (default /usr/include) and a one-file folder, then 15 searchText calls
// the same way. A fresh node process per loop; this process samples its resident size, threads
// and open descriptors from /proc every 10 ms until it settles (the same threads and resident
// size for 5 s, or 60 s: a build here runs at the lowest priority).
//
// Beside it, in the same run: the same process warming the large copy once (what one build costs,
// which the switching should not exceed) and rg searching the large copy (its peak resident size).
// A process past the memory cap (default 4 GiB) is stopped and reported, not waited for.
//
//   TOVRAN_NODE=build/libs/tovran-node/tovran_node.node node bench/search_switch_bench.mjs [work folder] [source folder] [cap MiB]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const modulePath = path.resolve(process.env.TOVRAN_NODE);
const work = process.argv[2] ?? path.join(os.tmpdir(), 'tovran-search-bench');
const source = process.argv[3] ?? '/usr/include';
const CAP = Number(process.argv[4] ?? 4096) * 1024 * 1024;
const MiB = 1024 * 1024;

// The same copy search_bench.mjs makes, shared when both run.
function copyTree(from) {
  const root = path.join(work, from.replaceAll('/', '_').replace(/^_/, ''));
  if (!fs.existsSync(path.join(root, '.git'))) {
    fs.mkdirSync(work, { recursive: true });
    execFileSync('cp', ['-r', '--no-preserve=mode', from, root]);
    execFileSync('git', ['init', '-q'], { cwd: root });
  }
  return root;
}

const big = copyTree(source);
const tiny = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-switch-tiny-'));
fs.writeFileSync(path.join(tiny, 'a.txt'), 'pthread_mutex_init\n');

function sample(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
    return { rss: field('VmRSS') * 1024, threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
  } catch {
    return null;  // the process ended between two samples
  }
}

// Runs `body` (JS in a fresh node process, with `m`, `roots` and `sleep` in scope) and samples the
// process until it settles. The process prints "start" before its first call and "done" after its last.
async function measure(body) {
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const roots = ${JSON.stringify([big, tiny])};
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const options = { query: 'pthread_mutex_init', caseSensitive: true, wholeWord: false, regex: false, fileMask: '' };
    (async () => {
      await sleep(300);
      process.stdout.write('start\\n');
      ${body}
      process.stdout.write('done\\n');
      setInterval(() => {}, 1000);  // kept alive while sampled
    })();`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  while (!out.includes('start')) await sleep(5);
  const before = sample(child.pid);
  const peak = { ...before };
  let last = before, overCap = false, settledAfter = null;
  const started = performance.now();
  let steadySince = null;
  for (;;) {
    await sleep(10);
    const s = sample(child.pid);
    if (!s) break;
    last = s;
    for (const k of ['rss', 'threads', 'fds']) peak[k] = Math.max(peak[k], s[k]);
    if (s.rss > CAP) { overCap = true; break; }
    const elapsed = performance.now() - started;
    if (!out.includes('done')) continue;
    // Settled: the same threads and resident size within 4 MiB for 5 s.
    if (steadySince !== null && s.threads === steadySince.threads && Math.abs(s.rss - steadySince.rss) < 4 * MiB) {
      if (elapsed - steadySince.at > 5000) { settledAfter = steadySince.at; break; }
    } else {
      steadySince = { rss: s.rss, threads: s.threads, at: elapsed };
    }
    if (elapsed > 60000) break;
  }
  child.kill('SIGKILL');
  return { before, peak, last, overCap, settledAfter };
}

function rgPeak() {
  const run = spawnSync('/usr/bin/time', ['-f', '%M', 'rg', '-c', '--fixed-strings', 'pthread_mutex_init', big], { encoding: 'utf8' });
  const kib = Number(run.stderr.trim().split('\n').pop());
  return Number.isFinite(kib) ? kib * 1024 : NaN;
}

const loops = [
  // Searches until one is answered by the index: a probe file rewritten with the same size and
  // time, and never reported, is found by a walk but not by an index that read it before.
  ['one searchWarm of the large copy', `
      m.searchWarm([roots[0]]);
      const probe = require('node:path').join(roots[0], 'tovran-switch-probe.txt');
      const stamp = new Date('2020-01-01T00:00:00Z');
      for (let i = 0; ; i++) {
        const text = 'probe-' + String(i).padStart(6, '0');
        require('node:fs').writeFileSync(probe, text);
        require('node:fs').utimesSync(probe, stamp, stamp);
        const found = JSON.parse(await m.searchText([roots[0]], { ...options, query: text }));
        if (found.fileCount === 0) break;
        await sleep(200);
      }
      require('node:fs').rmSync(probe);`],
  ['40 searchWarm switches, 20 ms apart', `for (let i = 0; i < 40; i++) { m.searchWarm([roots[i % 2]]); await sleep(20); }`],
  ['15 searchText switches, 20 ms apart', `
      const calls = [];
      for (let i = 0; i < 15; i++) { calls.push(m.searchText([roots[i % 2]], options).catch((e) => e)); await sleep(20); }
      await Promise.all(calls);`],
];

const results = [];
for (const [what, body] of loops) results.push({ what, ...(await measure(body)) });
const rg = rgPeak();
fs.rmSync(tiny, { recursive: true, force: true });

const mib = (x) => (x / MiB).toFixed(0).padStart(7);
console.log(`large tree: ${big}`);
console.log('loop                                 | start MiB |  peak MiB | settled MiB | threads start/peak/end | fds start/peak/end | settled after');
for (const r of results) {
  const settled = r.overCap ? `stopped over ${CAP / MiB} MiB` : r.settledAfter === null ? 'not within 60 s' : `${(r.settledAfter / 1000).toFixed(1)} s`;
  console.log(`${r.what.padEnd(36)} | ${mib(r.before.rss)}   | ${mib(r.peak.rss)}   | ${mib(r.last.rss)}     | ` +
    `${String(r.before.threads).padStart(5)} / ${String(r.peak.threads).padStart(4)} / ${String(r.last.threads).padStart(4)}    | ` +
    `${String(r.before.fds).padStart(4)} / ${String(r.peak.fds).padStart(4)} / ${String(r.last.fds).padStart(4)}  | ${settled}`);
}
const one = results[0];
for (const r of results.slice(1)) {
  console.log(`${r.what}: peak resident growth / one build's = ${((r.peak.rss - r.before.rss) / (one.peak.rss - one.before.rss)).toFixed(2)} ` +
    `(goal <= 1.5); peak threads ${r.peak.threads} vs one build's ${one.peak.threads}`);
}
console.log(`rg over the large copy: peak resident ${(rg / MiB).toFixed(0)} MiB`);

// Workspace search from node, the way the host calls it, beside the programs a user would run
// instead, in the same run, on the same trees:
//   first searchText (no index yet, or right after searchWarm), call to resolve, vs an rg process
//   warm searchText, within the 0.5 s re-check window and after it, vs an rg process
//   searchFiles and findFilesNamed vs `rg --files | grep` (and fdfind when installed)
//   resident size of the warm index against the contents it holds, and after it is released
//   warm searchText within the window over 3,000 folders each with its own .gitignore, beside
//   the same tree with one .gitignore at its root, vs an rg process on each
// Trees: git copies of system folders (default /usr/include), made once in the work folder.
//
//   TOVRAN_NODE=build/libs/tovran-node/tovran_node.node node bench/search_bench.mjs [work folder] [source folder...]
//   TOVRAN_NODE=... node bench/search_bench.mjs --rules [work folder]    (only the rule-file trees)
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const modulePath = path.resolve(process.env.TOVRAN_NODE);
const m = require(modulePath);
const rulesOnly = process.argv[2] === '--rules';
const args = process.argv.slice(rulesOnly ? 3 : 2);
const work = args[0] ?? path.join(os.tmpdir(), 'tovran-search-bench');
const sources = rulesOnly ? [] : args.length > 1 ? args.slice(1) : ['/usr/include'];
const RUNS = 5;

const queries = [
  { name: 'literal', query: 'pthread_mutex_init', caseSensitive: true, wholeWord: false, regex: false, rg: ['--fixed-strings'] },
  { name: 'case-insensitive', query: 'PTHREAD_MUTEX_INIT', caseSensitive: false, wholeWord: false, regex: false, rg: ['--fixed-strings', '--ignore-case'] },
  { name: 'whole word', query: 'uint32_t', caseSensitive: true, wholeWord: true, regex: false, rg: ['--fixed-strings', '--word-regexp'] },
  { name: 'regex', query: 'mutex_[a-z]+lock\\(', caseSensitive: true, wholeWord: false, regex: true, rg: [] },
];
const have = (program) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
const fd = have('fdfind') ? 'fdfind' : null;

function copyTree(source) {
  const root = path.join(work, source.replaceAll('/', '_').replace(/^_/, ''));
  if (!fs.existsSync(path.join(root, '.git'))) {
    fs.mkdirSync(work, { recursive: true });
    execFileSync('cp', ['-r', '--no-preserve=mode', source, root]);
    execFileSync('git', ['init', '-q'], { cwd: root });
  }
  return root;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function timeProcess(command, args) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    spawnSync(command, args, { stdio: ['ignore', 'ignore', 'ignore'], maxBuffer: 1 << 30 });
    times.push(performance.now() - t);
  }
  return median(times);
}

const rgText = (root, q) => timeProcess('rg', ['--line-number', '--column', '--no-heading', ...q.rg, '--', q.query, root]);
const textOptions = (q) => ({ query: q.query, caseSensitive: q.caseSensitive, wholeWord: q.wholeWord, regex: q.regex, fileMask: '' });

// A fresh node process per run, so no index exists: the first search of a session, timed from the
// call to its resolve, optionally right after searchWarm.
function firstSearch(root, q, warmFirst) {
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    if (${warmFirst}) m.searchWarm([${JSON.stringify(root)}]);
    const t = performance.now();
    m.searchText([${JSON.stringify(root)}], ${JSON.stringify(textOptions(q))}).then((text) => {
      process.stdout.write(JSON.stringify({ ms: performance.now() - t, matches: JSON.parse(text).matchCount }));
      process.exit(0);
    });`;
  const times = [];
  let matches;
  for (let i = 0; i < RUNS; i++) {
    // The process exits while the build it started still runs; a failing exit is reported, not
    // hidden, and the timing it printed first still counts.
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    if (run.status !== 0) console.log(`first search process ended with ${run.signal ?? run.status} after answering`);
    const out = JSON.parse(run.stdout);
    times.push(out.ms);
    matches = out.matches;
  }
  return { ms: median(times), matches };
}

async function timeAsync(call, pause = 0) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    if (pause) await sleep(pause);
    const t = performance.now();
    await call();
    times.push(performance.now() - t);
  }
  return median(times);
}

// Waits until the index answers: a probe file rewritten with the same size and time, and never
// reported, is found by a walk but not by an index that read it before.
async function waitForIndex(m, root, sleep) {
  const fs = require('node:fs'), path = require('node:path');
  const probe = path.join(root, 'tovran-bench-probe.txt');
  const stamp = new Date('2020-01-01T00:00:00Z');
  for (let i = 0; ; i++) {
    const text = `probe-${String(i).padStart(6, '0')}`;
    fs.writeFileSync(probe, text);
    fs.utimesSync(probe, stamp, stamp);
    const outcome = JSON.parse(await m.searchText([root], { query: text, caseSensitive: true, wholeWord: false, regex: false, fileMask: '' }));
    if (outcome.fileCount === 0) break;
    await sleep(100);
  }
  fs.rmSync(probe);
  m.searchTouched([probe]);
}

// What the index may hold: non-empty files up to 2 MiB with no NUL in their first 1 KiB, outside
// hidden folders.
function contentsOf(root) {
  let total = 0;
  const visit = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.name.startsWith('.')) continue;
      const p = path.join(dir, e.name);
      if (e.isDirectory()) visit(p);
      else if (e.isFile()) {
        const size = fs.statSync(p).size;
        if (size === 0 || size > 2 * 1024 * 1024) continue;
        const head = Buffer.alloc(Math.min(size, 1024));
        const fdesc = fs.openSync(p, 'r');
        fs.readSync(fdesc, head, 0, head.length, 0);
        fs.closeSync(fdesc);
        if (!head.includes(0)) total += size;
      }
    }
  };
  visit(root);
  return total;
}

const rows = [];
const row = (tree, what, ours, theirs, peer, better) => rows.push({ tree, what, ours, theirs, peer, better });
const MiB = 1024 * 1024;
// Resident size in a fresh process: before the build, with the index warm, and after a build for
// other roots released it. With `probe`, searches (walks while it builds) tell when the index is
// ready; without, a generous pause does, so that only the build's own memory is counted.
function residentSizes(root, probe) {
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const rss = () => { gc(); return process.memoryUsage().rss; };
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    (async () => {
      const before = rss();
      m.searchWarm([${JSON.stringify(root)}]);
      ${waitForIndex.toString()}
      if (${probe}) await waitForIndex(m, ${JSON.stringify(root)}, sleep);
      else await sleep(20000);
      await sleep(2500);
      const warm = rss();
      const other = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-bench-other-'));
      fs.writeFileSync(path.join(other, 'a.txt'), 'a');
      m.searchWarm([other]);
      await sleep(3000);
      const released = rss();
      fs.rmSync(other, { recursive: true, force: true });
      process.stdout.write(JSON.stringify({ before, warm, released }));
      process.exit(0);
    })();`;
  return JSON.parse(execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' }));
}

for (const source of sources) {
  const root = copyTree(source);
  const label = path.basename(source);
  console.log(`== ${label}: ${root}`);
  for (const q of queries) spawnSync('rg', ['-c', q.query, root], { stdio: 'ignore' });  // page cache warm for both

  for (const q of queries) {
    const rg = rgText(root, q);
    const cold = firstSearch(root, q, false);
    const afterWarm = firstSearch(root, q, true);
    row(label, `first searchText, no index: ${q.name}`, cold.ms, rg, 'rg', 'lower');
    row(label, `first searchText after searchWarm: ${q.name}`, afterWarm.ms, rg, 'rg', 'lower');
    console.log(`${q.name}: ${cold.matches} matches`);
  }

  const names = ['mutex', 'stdio.h'];
  const rgFiles = (needle) => timeProcess('sh', ['-c', 'rg --files "$0" | grep -F -- "$1"', root, needle]);
  const filesWalk = await timeAsync(() => m.searchFiles([root], 'mutex'));
  const namedWalk = await timeAsync(() => m.findFilesNamed([root], ['stdio.h']));
  row(label, 'searchFiles (walk)', filesWalk, rgFiles(names[0]), 'rg --files | grep', 'lower');
  row(label, 'findFilesNamed (walk)', namedWalk, rgFiles(`/${names[1]}`), 'rg --files | grep', 'lower');

  m.searchWarm([root]);
  await waitForIndex(m, root, sleep);
  for (const q of queries) {
    const rg = rgText(root, q);
    const call = () => m.searchText([root], textOptions(q));
    row(label, `warm searchText within 0.5 s: ${q.name}`, await timeAsync(call), rg, 'rg', 'lower');
    row(label, `warm searchText after 0.5 s: ${q.name}`, await timeAsync(call, 600), rg, 'rg', 'lower');
  }
  const filesIndex = await timeAsync(() => m.searchFiles([root], 'mutex'));
  const namedIndex = await timeAsync(() => m.findFilesNamed([root], ['stdio.h']));
  row(label, 'searchFiles (index)', filesIndex, rgFiles(names[0]), 'rg --files | grep', 'lower');
  row(label, 'findFilesNamed (index)', namedIndex, rgFiles(`/${names[1]}`), 'rg --files | grep', 'lower');
  if (fd) {
    row(label, 'searchFiles (index)', filesIndex, timeProcess(fd, ['--type', 'f', '--', names[0], root]), 'fdfind', 'lower');
    row(label, 'findFilesNamed (index)', namedIndex, timeProcess(fd, ['--type', 'f', '--glob', names[1], root]), 'fdfind', 'lower');
  }

  const contents = contentsOf(root);
  for (const probe of [false, true]) {
    const { before, warm, released } = residentSizes(root, probe);
    const how = probe ? 'searched while building' : 'no search';
    console.log(`resident (${how}): before ${(before / MiB).toFixed(0)} MiB, warm ${(warm / MiB).toFixed(0)} MiB, ` +
      `released ${(released / MiB).toFixed(0)} MiB; contents the index may hold ${(contents / MiB).toFixed(0)} MiB`);
    rows.push({ tree: label, memory: true, what: `warm index resident / contents held (${how})`, ratio: (warm - before) / contents, goal: '<= 1.3' });
    rows.push({ tree: label, memory: true, what: `resident after release / before build (${how})`, ratio: released / before, goal: '<= 1.1' });
  }
}

// A repository of 3,000 folders, each with a small file and, in `many`, its own .gitignore (in
// the other only the root has one). Inside the window a search should cost the same in both:
// no rule file is looked at until the window's re-check or a reported change.
function rulesTree(many) {
  const root = path.join(work, many ? 'rules-3000' : 'rules-1');
  if (!fs.existsSync(path.join(root, '.git'))) {
    fs.rmSync(root, { recursive: true, force: true });
    for (let i = 0; i < 3000; i++) {
      const dir = path.join(root, `d${Math.floor(i / 100)}`, `f${i}`);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'notes.txt'), `line one\n${i % 10 === 0 ? 'rule_needle' : 'plain'} ${i}\n`);
      if (many) fs.writeFileSync(path.join(dir, '.gitignore'), '*.tmp\n');
    }
    fs.writeFileSync(path.join(root, '.gitignore'), '*.log\n');
    execFileSync('git', ['init', '-q'], { cwd: root });
  }
  return root;
}

const RULE_RUNS = 21;
async function inWindow(root, options) {
  const times = [];
  for (let i = 0; i < RULE_RUNS; i++) {
    await m.searchText([root], options);  // a re-check if due, opening a fresh window
    const t = performance.now();
    await m.searchText([root], options);
    times.push(performance.now() - t);
  }
  return median(times);
}

{
  const needle = { name: 'literal', query: 'rule_needle', caseSensitive: true, wholeWord: false, regex: false, rg: ['--fixed-strings'] };
  const found = {};
  for (const many of [false, true]) {
    const root = rulesTree(many);
    const label = many ? '3000 rules' : '1 rule';
    spawnSync('rg', ['-c', needle.query, root], { stdio: 'ignore' });
    m.searchWarm([root]);
    await waitForIndex(m, root, sleep);
    found[label] = JSON.parse(await m.searchText([root], textOptions(needle))).fileCount;
    row(label, 'warm searchText within 0.5 s, 3,000 folders', await inWindow(root, textOptions(needle)), rgText(root, needle), 'rg', 'lower');
  }
  console.log(`rule-file trees: ${JSON.stringify(found)} files found`);
  const [one, many] = rows.slice(-2);
  console.log(`within the window, 3,000 rule files / 1 rule file: ${(many.ours / one.ours).toFixed(2)}x (goal about 1)`);
}

const fmt = (x) => x.toFixed(2).padStart(9);
console.log('\ntree       | what                                                 |   ours ms |   peer ms | peer / ours | peer');
for (const r of rows) {
  if (r.memory) continue;
  console.log(`${r.tree.padEnd(10)} | ${r.what.padEnd(52)} | ${fmt(r.ours)} | ${fmt(r.theirs)} | ${(r.theirs / r.ours).toFixed(2).padStart(10)}x | ${r.peer}`);
}
for (const r of rows) if (r.memory) console.log(`${r.tree.padEnd(10)} | ${r.what.padEnd(72)} | ${r.ratio.toFixed(2)} (goal ${r.goal})`);

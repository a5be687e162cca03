// Workspace search beside rg, on the same trees in the same run:
//   cold: the walking text search (tovran_search_bench, Google Benchmark) vs rg
//   warm: searchText from node after searchWarm, within the 0.5 s re-check window and after it, vs rg
//   names: searchFiles vs `rg --files` through a filter
// Trees: a copy of /usr/include as a git repository, and a synthetic tree of 100,000 files.
//
//   TOVRAN_NODE=build/libs/tovran-node/tovran_node.node \
//   TOVRAN_SEARCH_BENCH=build/libs/tovran-search/tovran_search_bench \
//   node bench/search_bench.mjs [work folder]
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const benchExe = process.env.TOVRAN_SEARCH_BENCH;
const work = process.argv[2] ?? path.join(os.tmpdir(), 'tovran-search-bench');
const RUNS = 7;

const queries = [
  { name: 'literal', query: 'pthread_mutex_init', caseSensitive: true, wholeWord: false, rg: ['--fixed-strings'] },
  { name: 'case-insensitive', query: 'PTHREAD_MUTEX_INIT', caseSensitive: false, wholeWord: false, rg: ['--fixed-strings', '--ignore-case'] },
  { name: 'whole word', query: 'uint32_t', caseSensitive: true, wholeWord: true, rg: ['--fixed-strings', '--word-regexp'] },
];

function headerTree() {
  const root = path.join(work, 'headers');
  if (!fs.existsSync(path.join(root, '.git'))) {
    fs.mkdirSync(work, { recursive: true });
    execFileSync('cp', ['-r', '/usr/include', root]);
    execFileSync('git', ['init', '-q'], { cwd: root });
  }
  return root;
}

// 100,000 files of C-like text in 1,000 folders, with the benchmark's words sprinkled in.
function syntheticTree() {
  const root = path.join(work, 'synthetic');
  if (fs.existsSync(path.join(root, 'done'))) return root;
  fs.rmSync(root, { recursive: true, force: true });
  const words = ['static', 'int', 'return', 'value', 'count', 'struct', 'buffer', 'length', 'uint32_t', 'size_t',
    'pthread_mutex_init', 'PTHREAD_MUTEX_INIT', 'lock', 'unlock', 'node', 'next', 'prev', 'data', 'const', 'void'];
  // mulberry32: small, fixed, and exact in 32-bit integer arithmetic.
  let state = 12345;
  const random = () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  for (let d = 0; d < 1000; d++) {
    const dir = path.join(root, `mod${d % 50}`, `part${d}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < 100; f++) {
      const lines = [];
      const n = 20 + Math.floor(random() * 80);
      for (let l = 0; l < n; l++) {
        const k = 3 + Math.floor(random() * 8);
        const parts = [];
        for (let w = 0; w < k; w++) {
          const r = random();
          // Rare words stay rare: the searches look for needles, not for every line.
          parts.push(r < 0.0003 ? words[8 + Math.floor(random() * 4)] : words[Math.floor(random() * 8)] + Math.floor(random() * 100));
        }
        lines.push('    ' + parts.join(' ') + ';');
      }
      fs.writeFileSync(path.join(dir, `file${f}.c`), lines.join('\n') + '\n');
    }
  }
  fs.writeFileSync(path.join(root, 'done'), '');
  return root;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function timeRg(args) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    spawnSync('rg', args, { stdio: ['ignore', 'ignore', 'ignore'] });
    times.push(performance.now() - t);
  }
  return median(times);
}

async function timeSearchText(root, q, pause) {
  const times = [];
  let outcome;
  for (let i = 0; i < RUNS; i++) {
    if (pause) await sleep(pause);
    const t = performance.now();
    const text = await m.searchText([root], { query: q.query, caseSensitive: q.caseSensitive, wholeWord: q.wholeWord, regex: false, fileMask: '' });
    times.push(performance.now() - t);
    outcome = text;
  }
  return { ms: median(times), matches: JSON.parse(outcome).matchCount };
}

async function timeSearchFiles(root, query) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    await m.searchFiles([root], query);
    times.push(performance.now() - t);
  }
  return median(times);
}

const fmt = (x) => x.toFixed(1).padStart(8);
const rows = [];

for (const [label, root] of [['headers', headerTree()], ['synthetic', syntheticTree()]]) {
  console.log(`\n== ${label}: ${root}`);
  if (benchExe) {
    const out = execFileSync(benchExe, ['--benchmark_repetitions=3', '--benchmark_report_aggregates_only=true', '--benchmark_filter=median|.'],
      { env: { ...process.env, TOVRAN_SEARCH_TREE: root }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    console.log(out.split('\n').filter((l) => /median|Benchmark|---/.test(l)).join('\n'));
  }
  // Walking name search first, before any index exists for these roots.
  const filesCold = await timeSearchFiles(root, 'mutex');
  const rgFiles = (() => {
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const t = performance.now();
      spawnSync('sh', ['-c', 'rg --files "$0" | rg -i -F mutex', root], { stdio: ['ignore', 'ignore', 'ignore'] });
      times.push(performance.now() - t);
    }
    return median(times);
  })();

  m.searchWarm([root]);
  const t = performance.now();
  await m.searchText([root], { query: 'warm-up', caseSensitive: true, wholeWord: false, regex: false, fileMask: '' });
  console.log(`index built in ${(performance.now() - t).toFixed(0)} ms`);
  for (const q of queries) {
    const rg = timeRg(['--line-number', '--column', '--no-heading', ...q.rg, q.query, root]);
    const inWindow = await timeSearchText(root, q, 0);
    const afterWindow = await timeSearchText(root, q, 600);
    rows.push([label, `searchText ${q.name} (within 0.5 s)`, inWindow.ms, rg]);
    rows.push([label, `searchText ${q.name} (after 0.5 s)`, afterWindow.ms, rg]);
    console.log(`${q.name}: ${inWindow.matches} matches`);
  }
  const filesWarm = await timeSearchFiles(root, 'mutex');
  rows.push([label, 'searchFiles (walk)', filesCold, rgFiles]);
  rows.push([label, 'searchFiles (index)', filesWarm, rgFiles]);
}

console.log('\ntree       | what                                        |    ours ms |      rg ms | rg / ours');
for (const [tree, what, ours, rg] of rows)
  console.log(`${tree.padEnd(10)} | ${what.padEnd(43)} | ${fmt(ours)}   | ${fmt(rg)}   | ${(rg / ours).toFixed(2)}x`);

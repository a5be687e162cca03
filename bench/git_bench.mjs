// Git reads beside git itself run from node in the same run, on one large repository: status with
// many changed files, a long log and a blame. Also how long each result's resolve step holds the
// JS thread, beside JSON.parse of the same result.
// Run: node bench/git_bench.mjs [path to tovran_node.node]
// Size: GIT_BENCH_FILES (50000), GIT_BENCH_COMMITS (10000), GIT_BENCH_CHANGED (1000), GIT_BENCH_RUNS (15).
// GIT_BENCH_DIR keeps the repository in that folder and reuses it on later runs (same sizes).
import { createRequire } from 'node:module';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const m = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'),
);
const run = promisify(execFile);

const FILES = Number(process.env.GIT_BENCH_FILES ?? 50_000);
const COMMITS = Number(process.env.GIT_BENCH_COMMITS ?? 10_000);
const CHANGED = Number(process.env.GIT_BENCH_CHANGED ?? 1_000);
const RUNS = Number(process.env.GIT_BENCH_RUNS ?? 15);

const kept = process.env.GIT_BENCH_DIR;
if (kept) fs.mkdirSync(kept, { recursive: true });
const base = fs.realpathSync(kept ?? fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-git-bench-')));
const dir = path.join(base, 'repo');
Object.assign(process.env, {
  HOME: base, XDG_CONFIG_HOME: path.join(base, '.config'), GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada Tester', GIT_AUTHOR_EMAIL: 'ada@example.com',
  GIT_COMMITTER_NAME: 'Ada Tester', GIT_COMMITTER_EMAIL: 'ada@example.com',
});

// One fast-import stream: a first commit of every file, then one commit per step that changes one
// file, every tenth also adding a line to the blamed file.
function build() {
  fs.mkdirSync(dir);
  execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: dir });
  const parts = [];
  const blob = (text) => `data ${Buffer.byteLength(text)}\n${text}\n`;
  const stamp = (i) => `Ada Tester <ada@example.com> ${1_700_000_000 + i * 60} +0000`;
  parts.push(`commit refs/heads/main\nauthor ${stamp(0)}\ncommitter ${stamp(0)}\n${blob('Start')}`);
  for (let f = 0; f < FILES; f++) parts.push(`M 100644 inline src/d${f % 500}/f${f}.txt\n${blob(`file ${f}\n`)}`);
  let hot = 'line 0\n';
  parts.push(`M 100644 inline hot.txt\n${blob(hot)}`);
  for (let c = 1; c < COMMITS; c++) {
    parts.push(`commit refs/heads/main\nauthor ${stamp(c)}\ncommitter ${stamp(c)}\n`);
    parts.push(blob(`Change ${c}\n\nBody of change ${c}, with some words in it.`));
    const f = (c * 7919) % FILES;
    parts.push(`M 100644 inline src/d${f % 500}/f${f}.txt\n${blob(`file ${f} changed in ${c}\n`)}`);
    if (c % 10 === 0) {
      hot += `line ${c}\n`;
      parts.push(`M 100644 inline hot.txt\n${blob(hot)}`);
    }
  }
  execFileSync('git', ['fast-import', '--quiet'], { cwd: dir, input: parts.join(''), maxBuffer: 1 << 30 });
  execFileSync('git', ['checkout', '-q', '-f', 'main'], { cwd: dir });
  for (let f = 0; f < CHANGED; f++) {
    const file = path.join(dir, `src/d${(f * 50) % 500}/f${(f * 50) % FILES}.txt`);
    fs.appendFileSync(file, 'local edit\n');
  }
}

// Medians of alternating runs, so both sides see the same machine.
async function compare(ours, theirs) {
  const a = [];
  const b = [];
  for (let i = 0; i < 2; i++) {
    await ours();
    await theirs();
  }
  for (let i = 0; i < RUNS; i++) {
    let start = performance.now();
    await ours();
    a.push(performance.now() - start);
    start = performance.now();
    await theirs();
    b.push(performance.now() - start);
  }
  const median = (xs) => xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  return [median(a), median(b)];
}

// The longest stretch the JS thread is busy while the call runs, and the stretch that ends as the
// value arrives: its resolve step. On a busy machine the longest stretch may be time the thread
// was not scheduled (git status runs many threads), which the resolve stretch mostly leaves out.
async function longestBlock(call) {
  let longest = 0;
  let last = performance.now();
  let done = false;
  let resolve = 0;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (!done) setImmediate(tick);
  };
  setImmediate(tick);
  const value = await call().then((v) => {
    resolve = performance.now() - last;
    return v;
  });
  done = true;
  await new Promise((r) => setImmediate(r));
  return [Math.max(longest, resolve), resolve, value];
}

function row(name, ours, theirs, peer) {
  console.log(`${name.padEnd(44)} ${ours.toFixed(1).padStart(8)} ms  ${peer.padEnd(30)} ${theirs.toFixed(1).padStart(8)} ms  ${(ours / theirs).toFixed(2)}x`);
}

const FORMAT = '--pretty=format:%H\x1f%h\x1f%s\x1f%b\x1f%an\x1f%ae\x1f%aI\x1f%ar\x1f%P\x1f%D\x1e';
const gitOut = (args) => run('git', args, { cwd: dir, maxBuffer: 1 << 30, encoding: 'utf8' });

// What a host would write itself: split the records and fields into the same objects.
function parseLog(text) {
  const commits = [];
  for (const record of text.split('\x1e')) {
    const trimmed = record.replace(/^\n/, '');
    if (!trimmed) continue;
    const f = trimmed.split('\x1f');
    commits.push({
      author: f[4], body: (f[3] ?? '').trim(), date: f[6], email: f[5], hash: f[0],
      parents: (f[8] ?? '').split(' ').filter(Boolean), refs: (f[9] ?? '').split(', ').filter(Boolean),
      relativeDate: f[7], shortHash: f[1], subject: f[2],
    });
  }
  return commits;
}

try {
  let start = performance.now();
  if (!kept || !fs.existsSync(path.join(dir, '.git'))) build();
  console.log(`repository: ${FILES + 1} files, ${COMMITS} commits, ${CHANGED} modified (built in ${((performance.now() - start) / 1000).toFixed(1)} s)`);
  await m.gitOpen(dir);

  const status = await compare(
    () => m.gitStatus(),
    () => gitOut(['status', '--porcelain=v1', '-z', '--branch', '--untracked-files=all']),
  );
  row('gitStatus', ...status, 'git status from node');

  const log = await compare(() => m.gitLog(COMMITS), () => gitOut(['log', `--max-count=${COMMITS}`, FORMAT]));
  row(`gitLog(${COMMITS})`, ...log, 'git log from node');
  const logParsed = await compare(
    () => m.gitLog(COMMITS),
    async () => parseLog((await gitOut(['log', `--max-count=${COMMITS}`, FORMAT])).stdout),
  );
  row(`gitLog(${COMMITS})`, ...logParsed, 'git log + JS parser');

  const blame = await compare(() => m.gitBlame('hot.txt'), () => gitOut(['blame', '--porcelain', '-w', '--', 'hot.txt']));
  row('gitBlame(hot.txt)', ...blame, 'git blame from node');

  for (const [name, call] of [[`gitLog(${COMMITS})`, () => m.gitLog(COMMITS)], ['gitStatus', () => m.gitStatus()],
    ['gitBlame(hot.txt)', () => m.gitBlame('hot.txt')]]) {
    const blocks = [];
    const resolves = [];
    const parses = [];
    for (let i = 0; i < Math.min(RUNS, 9); i++) {
      const [block, resolve, value] = await longestBlock(call);
      const text = JSON.stringify(value);
      start = performance.now();
      JSON.parse(text);
      parses.push(performance.now() - start);
      blocks.push(block);
      resolves.push(resolve);
    }
    // The least of the runs: a busy machine only ever lengthens a stretch.
    row(`${name}: JS thread held`, Math.min(...blocks), Math.min(...parses), 'JSON.parse of the result');
    row(`${name}: resolve step`, Math.min(...resolves), Math.min(...parses), 'JSON.parse of the result');
  }
} finally {
  if (!kept) fs.rmSync(base, { recursive: true, force: true });
}

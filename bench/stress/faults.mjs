// Faults from outside: saves into a full file system, running out of file descriptors, and git
// while another process holds index.lock or rewrites the repository underneath.
// Run as root for the full file system (a small tmpfs is mounted); the descriptor run re-starts
// this script under a low `ulimit -n`.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { m, sleep, report } from './common.mjs';

const git = (dir, ...args) => execFileSync('git', ['-C', dir, '-c', 'user.name=s', '-c', 'user.email=s@s', ...args], { encoding: 'utf8' });

async function fullFileSystem() {
  const failures = [];
  const mount = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-full-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=256k', 'tmpfs', mount]).status === 0;
  if (!mounted) return report('save into a full file system', { skipped: 'tmpfs cannot be mounted here' }, []);
  try {
    const file = path.join(mount, 'kept.txt');
    fs.writeFileSync(file, 'old content\n');
    m.setRoots([mount]);
    const big = 'x'.repeat(512 * 1024);
    const result = await m.saveFile(file, big);
    if (result.ok !== false || !result.error) failures.push(`save into a full disk: ${JSON.stringify(result)}`);
    const kept = fs.readFileSync(file, 'utf8');
    if (kept !== 'old content\n') failures.push(`old content lost: ${kept.length} bytes`);
    const left = fs.readdirSync(mount).filter((n) => n !== 'kept.txt');
    if (left.length) failures.push(`left behind: ${left.join(', ')}`);
    const small = await m.saveFile(file, 'new\n');
    if (!small.ok || fs.readFileSync(file, 'utf8') !== 'new\n') failures.push(`a save that fits failed: ${JSON.stringify(small)}`);
    report('save into a full file system', { error: result.error, leftovers: left.length }, failures);
  } finally {
    spawnSync('umount', [mount]);
    fs.rmSync(mount, { recursive: true, force: true });
  }
}

// Runs inside the low-descriptor child: uses up descriptors, calls, frees, calls again. Run it
// against the plain build: UndefinedBehaviorSanitizer checks a vtable through a pipe, so with no
// descriptor left it reports every such check as an invalid vptr.
async function descriptorsChild() {
  const failures = [];
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-fds-')));
  fs.writeFileSync(path.join(dir, 'a.txt'), 'needle\n');
  m.setRoots([dir]);
  const held = [];
  try {
    for (;;) held.push(fs.openSync('/dev/null', 'r'));
  } catch { /* EMFILE: every descriptor taken */ }
  const errors = [];
  const attempts = [
    ['readFile', () => m.readFile(path.join(dir, 'a.txt'))],
    ['saveFile', () => m.saveFile(path.join(dir, 'b.txt'), 'x')],
    ['searchText', () => m.searchText([dir], { query: 'needle', caseSensitive: false, wholeWord: false, regex: false, fileMask: '' })],
    ['taskStart', () => m.taskStart('fds', '/bin/true', [])],
    ['watchStart', () => m.watchStart(dir)],
  ];
  for (const [name, call] of attempts) {
    try {
      const r = await call();
      errors.push([name, JSON.stringify(r).slice(0, 160)]);
    } catch (e) {
      if (!e.message) failures.push(`${name} threw without a message`);
      errors.push([name, `${e.code}: ${e.message}`.slice(0, 160)]);
    }
  }
  for (const fd of held) fs.closeSync(fd);
  const again = await m.readFile(path.join(dir, 'a.txt'));
  if (JSON.stringify(again).indexOf('needle') < 0) failures.push(`readFile after freeing: ${JSON.stringify(again)}`);
  const found = JSON.parse(await m.searchText([dir], { query: 'needle', caseSensitive: false, wholeWord: false, regex: false, fileMask: '' }));
  if (found.results.length !== 1) failures.push(`search after freeing: ${found.results.length} results`);
  m.taskCancelAll?.();
  fs.rmSync(dir, { recursive: true, force: true });
  report('file descriptors exhausted', { held: held.length, whileExhausted: Object.fromEntries(errors) }, failures);
}

async function descriptors() {
  const child = spawnSync('/bin/sh', ['-c', `ulimit -n 256 && exec "${process.execPath}" "${process.argv[1]}" descriptors-child`], {
    stdio: 'inherit', env: process.env, timeout: 120_000,
  });
  if (child.status !== 0) process.exitCode = 1;
}

async function gitUnderneath() {
  const failures = [];
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-gitlock-')));
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-qm', 'first');
  await m.gitOpen(dir);
  // Another process holds the index lock.
  fs.writeFileSync(path.join(dir, '.git', 'index.lock'), '');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'two\n');
  const staged = await m.gitStage(['a.txt']);
  const committed = await m.gitCommit('while locked');
  for (const [name, r] of [['gitStage', staged], ['gitCommit', committed]]) {
    if (r.ok !== false || !/index\.lock/.test(r.error ?? '')) failures.push(`${name} under a held lock: ${JSON.stringify(r).slice(0, 200)}`);
  }
  fs.rmSync(path.join(dir, '.git', 'index.lock'));
  if (!(await m.gitStage(['a.txt'])).ok) failures.push('gitStage after the lock went');
  // Rewrites underneath: commits, resets and gc from a separate process while the module reads.
  const rewriter = spawn('/bin/sh', ['-c', `cd ${dir}; for i in $(seq 1 60); do echo $i > a.txt; git -c user.name=s -c user.email=s@s commit -qam c$i; git reset -q --hard HEAD~1 2>/dev/null; done; git gc -q`], { stdio: 'ignore' });
  const exited = new Promise((resolve) => rewriter.on('exit', resolve));
  let reads = 0, refusals = 0;
  let done = false;
  exited.then(() => { done = true; });
  while (!done) {
    const [status, log] = await Promise.all([m.gitStatus(), m.gitLog(10)]);
    reads++;
    if (status === null || !Array.isArray(log)) refusals++;
  }
  const fsck = spawnSync('git', ['-C', dir, 'fsck', '--no-progress'], { encoding: 'utf8' });
  if (fsck.status !== 0) failures.push(`fsck: ${fsck.stderr}`);
  fs.rmSync(dir, { recursive: true, force: true });
  report('git under a held lock and rewrites', {
    lockedStageError: staged.error, lockedCommitError: committed.error, readsDuringRewrite: reads, emptyReads: refusals,
  }, failures);
}

if (process.argv[2] === 'descriptors-child') {
  await descriptorsChild();
} else {
  await fullFileSystem();
  await descriptors();
  await gitUnderneath();
}

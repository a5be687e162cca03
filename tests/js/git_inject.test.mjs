// Caller values that git could read as options or refspecs: every branch, base, remote and
// refspec argument is tried with each hostile value against a clone and its origin, and every ref
// of both (and where HEAD points) must be as it was, except a branch the call was asked to create.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { m, git, fresh, write, removeBase } from './git_fixture.mjs';

after(removeBase);

// The clone's feature has diverged from origin's, so a forced push would lose origin's commit.
const VALUES = ['-D', '-f', ':victim', '+feature', 'HEAD:refs/heads/victim'];

let template;
before(() => {
  template = fresh('inject');
  const clone = path.join(template, 'clone');
  fs.mkdirSync(clone, { recursive: true });
  git(template, 'init', '-q', '--bare', 'origin.git');
  git(clone, 'init', '-q');
  git(clone, 'remote', 'add', 'origin', '../origin.git');
  const step = (message, file) => {
    write(clone, file, `${message}\n`);
    git(clone, 'add', '-A');
    git(clone, 'commit', '-q', '-m', message);
  };
  step('first', 'a.txt');
  step('second', 'b.txt');
  git(clone, 'branch', 'victim', 'HEAD~1');
  git(clone, 'checkout', '-q', '-b', 'feature');
  step('feature on origin', 'f.txt');
  git(clone, 'push', '-q', '-u', 'origin', 'main', 'feature', 'victim');
  git(clone, 'reset', '-q', '--hard', 'HEAD~1');
  step('feature here', 'g.txt');
  git(clone, 'checkout', '-q', 'main');
  git(clone, 'branch', 'spare', 'HEAD~1');
});

// Where HEAD points, then every ref with its object.
function snapshot(dir) {
  const gitDir = fs.existsSync(path.join(dir, '.git')) ? path.join(dir, '.git') : dir;
  const head = fs.readFileSync(path.join(gitDir, 'HEAD'), 'utf8').trim().replace(/^ref: /, '');
  const refs = git(dir, 'for-each-ref', '--format=%(refname) %(objectname)').split('\n').filter(Boolean);
  return [`HEAD ${head}`, ...refs];
}

// Every ref file as it stands: a cheap first look, since nearly every case changes nothing.
function refFiles(gitDir) {
  const files = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(gitDir, rel), { withFileTypes: true })) {
      const child = path.join(rel, entry.name);
      if (entry.isDirectory()) walk(child);
      else files.push([child, fs.readFileSync(path.join(gitDir, child), 'utf8')]);
    }
  };
  walk('refs');
  for (const file of ['HEAD', 'packed-refs']) {
    if (fs.existsSync(path.join(gitDir, file))) files.push([file, fs.readFileSync(path.join(gitDir, file), 'utf8')]);
  }
  return JSON.stringify(files.sort());
}
const refsOf = (dir) => [refFiles(path.join(dir, 'clone', '.git')), refFiles(path.join(dir, 'origin.git'))].join('\n');

// Whether a case left the copy as the template was, so the next case may use it too.
function pristine(dir, snapshots, clean) {
  const gitDir = path.join(dir, 'clone', '.git');
  const leftovers = ['MERGE_HEAD', 'rebase-merge', 'rebase-apply', 'CHERRY_PICK_HEAD', 'REVERT_HEAD', 'worktrees']
    .some((f) => fs.existsSync(path.join(gitDir, f)));
  return !leftovers && !fs.existsSync(path.join(dir, 'wt')) && !fs.existsSync(path.join(dir, 'wts'))
    && JSON.stringify(snapshots) === JSON.stringify(clean);
}

// Both snapshots without the refs the call may rightly create or move (and HEAD, when the call
// rightly switched to such a branch).
function unchanged(before, after, allowed, label) {
  const switched = allowed.has(after[0].split(' ')[1]);
  const keep = (lines) => lines.filter((line, i) => !(i === 0 && switched) && !allowed.has(line.split(' ')[0]));
  assert.deepEqual(keep(after), keep(before), label);
}

// [function, argument list for a value, refs it may rightly create or move]
const WRITES = [
  ['gitWorktreeAdd', (v, d) => [path.join(d, 'wt'), 'victim', true, v]],
  ['gitWorktreeAdd', (v, d) => [path.join(d, 'wt'), 'feature', true, v]],
  ['gitWorktreeAdd', (v, d) => [path.join(d, 'wt'), v, true, 'victim']],
  ['gitWorktreeAdd', (v, d) => [path.join(d, 'wt'), v, true]],
  ['gitWorktreeAdd', (v, d) => [path.join(d, 'wt'), v, false]],
  ['gitWorktreeCreate', (v, d) => [path.join(d, 'wts'), 'victim', true, v]],
  ['gitWorktreeCreate', (v, d) => [path.join(d, 'wts'), 'feature', true, v]],
  ['gitWorktreeCreate', (v, d) => [path.join(d, 'wts'), v, true, 'victim']],
  ['gitWorktreeCreate', (v, d) => [path.join(d, 'wts'), v, false]],
  ['gitPush', (v) => [true, v]],
  ['gitPush', (v) => [true, v, {}, false]],
  ['gitPush', (v) => [false, v]],
  ['gitCheckout', (v) => [v]],
  ['gitCreateBranch', (v) => [v, false]],
  ['gitCreateBranch', (v) => [v, true]],
  ['gitCreateBranch', (v) => ['victim', false, v]],
  ['gitCreateBranch', (v) => ['fresh', true, v]],
  ['gitDeleteBranch', (v) => [v, true]],
  ['gitDeleteBranch', (v) => [v, false]],
  ['gitRenameBranch', (v) => [v, 'renamed']],
  ['gitRenameBranch', (v) => ['spare', v], ['refs/heads/spare']],
  ['gitMerge', (v) => [v]],
  ['gitRebase', (v) => [v]],
  ['gitRebaseOnto', (v) => [v, 'main']],
  ['gitRebaseOnto', (v) => ['main', v]],
  ['gitRebaseOnto', (v) => ['main', 'main', v]],
  ['gitRebaseInteractive', (v) => [v, 'noop\n']],
  ['gitCherryPick', (v) => [v]],
  ['gitRevert', (v) => [v]],
  ['gitReset', (v) => ['hard', v]],
  ['gitReset', (v) => ['soft', v]],
  ['gitSquash', (v) => [v, 'squashed']],
];

const READS = [
  ['gitLog', (v) => [null, v]], ['gitLogGraph', (v) => [null, v]], ['gitRevParse', (v) => [v]],
  ['gitMergeBase', (v) => [v, 'main']], ['gitMergeBase', (v) => ['main', v]], ['gitSubjects', (v) => [v]],
  ['gitShowFile', (v) => [v, 'a.txt']], ['gitCommitDetail', (v) => [v]], ['gitBlameText', (v) => ['a.txt', v]],
  ['gitFileAtCommit', (v) => [v, 'a.txt']], ['gitUnmergedCommits', (v) => [v]],
];

test('no branch, base, remote or refspec value changes a ref it does not name', async () => {
  const clean = [snapshot(path.join(template, 'clone')), snapshot(path.join(template, 'origin.git'))];
  const cleanRefs = refsOf(template);
  let dir = null;
  for (const [name, args, mayMove = []] of WRITES) {
    for (const value of VALUES) {
      if (!dir) {
        dir = fresh('case');
        fs.cpSync(template, dir, { recursive: true });
        await m.gitOpen(path.join(dir, 'clone'));
      }
      const label = `${name}(${JSON.stringify(args(value, '…'))})`;
      const result = await m[name](...args(value, dir));
      assert.equal(typeof result.ok, 'boolean', label);
      const allowed = new Set([`refs/heads/${value}`, ...mayMove]);
      const untouched = refsOf(dir) === cleanRefs;
      const after = untouched ? clean : [snapshot(path.join(dir, 'clone')), snapshot(path.join(dir, 'origin.git'))];
      unchanged(clean[0], after[0], allowed, `${label}: clone`);
      unchanged(clean[1], after[1], allowed, `${label}: origin`);
      if (!pristine(dir, after, clean)) {
        fs.rmSync(dir, { recursive: true, force: true });
        dir = null;
      }
    }
  }
});

test('reads given the same values change nothing', async () => {
  const dir = fresh('reads');
  fs.cpSync(template, dir, { recursive: true });
  const clone = path.join(dir, 'clone');
  const clean = [snapshot(clone), snapshot(path.join(dir, 'origin.git'))];
  await m.gitOpen(clone);
  for (const [name, args] of READS) {
    for (const value of VALUES) {
      await m[name](...args(value));
      const label = `${name}(${JSON.stringify(args(value))})`;
      assert.deepEqual(snapshot(clone), clean[0], label);
      assert.deepEqual(snapshot(path.join(dir, 'origin.git')), clean[1], label);
    }
  }
});

test('a push names one branch and pushes it to the branch of that name', async () => {
  const dir = fresh('push');
  fs.cpSync(template, dir, { recursive: true });
  const clone = path.join(dir, 'clone');
  const origin = path.join(dir, 'origin.git');
  await m.gitOpen(clone);
  git(clone, 'checkout', '-q', '-b', 'topic');
  write(clone, 't.txt', 't\n');
  git(clone, 'add', '-A');
  git(clone, 'commit', '-q', '-m', 'topic');
  assert.deepEqual(await m.gitPush(true, ':victim'), { ok: false, error: '":victim" is not a branch name.' });
  assert.deepEqual(await m.gitPush(true, '@{-1}'), { ok: false, error: '"@{-1}" is not a branch name.' });
  const pushed = await m.gitPush(true, 'topic');
  assert.equal(pushed.ok, true, pushed.error);
  assert.equal(git(origin, 'rev-parse', 'refs/heads/topic'), git(clone, 'rev-parse', 'topic'));
  assert.equal(git(clone, 'rev-parse', '--abbrev-ref', 'topic@{upstream}'), 'origin/topic');
  // Forcing is asked for with the flag alone: feature has diverged, so a plain push is refused.
  git(clone, 'checkout', '-q', 'feature');
  assert.equal((await m.gitPush(true, 'feature')).ok, false);
  assert.equal((await m.gitPush(true, 'feature', {}, true)).ok, true);
  assert.equal(git(origin, 'rev-parse', 'refs/heads/feature'), git(clone, 'rev-parse', 'feature'));
});

// Discarding a worktree without force removes only what the check calls safe: commits a detached
// worktree made, commits its submodules hold and changes settings hide from status all keep it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { m, base, fresh, git, write, repo, commit, removeBase } from './git_fixture.mjs';

after(removeBase);

const exists = (dir, hash) => {
  try {
    git(dir, 'cat-file', '-e', `${hash}^{commit}`);
    return true;
  } catch {
    return false;
  }
};

// Worktrees checked out at a hash and at a tag: a commit made there is on no branch.
const DETACHED = [
  ['a hash', (dir, folder) => git(dir, 'worktree', 'add', '-q', '--detach', folder, 'HEAD')],
  ['a tag', (dir, folder) => {
    git(dir, 'tag', 'v1');
    git(dir, 'worktree', 'add', '-q', folder, 'v1');
  }],
];

test('a detached worktree holding a commit of its own is unsafe, and an unforced discard keeps it', async () => {
  for (const [label, add] of DETACHED) {
    const dir = repo();
    const folder = fresh('detached');
    add(dir, folder);
    await m.gitOpen(dir);
    const clean = await m.gitWorktreeCheck(folder);
    assert.deepEqual([clean.unmergedCommits, clean.safe], [0, true], label);

    const own = commit(folder, 'own work', 'b.txt', 'b\n');
    const check = await m.gitWorktreeCheck(folder);
    const counted = Number(git(folder, 'rev-list', '--count', 'HEAD', '--not', '--branches', '--remotes'));
    assert.deepEqual([check.unmergedCommits, check.safe], [counted, false], label);
    assert.equal(counted, 1, label);
    assert.deepEqual(await m.gitWorktreeCheckIn(dir, folder), check, label);

    for (const discard of [() => m.gitWorktreeDiscard(folder, false), () => m.gitWorktreeDiscardIn(dir, folder, false)]) {
      const kept = await discard();
      assert.equal(kept.ok, false, label);
      assert.match(kept.error, /1 commit of its own/, label);
      assert.equal(git(folder, 'rev-parse', 'HEAD'), own, label);
    }
    // Its folder deleted by hand, the worktree's HEAD still holds the commit.
    fs.rmSync(folder, { recursive: true, force: true });
    assert.equal((await m.gitWorktreeDiscard(folder, false)).ok, false, label);
    assert.equal(git(dir, 'worktree', 'list', '--porcelain').includes(`HEAD ${own}`), true, label);

    assert.deepEqual(await m.gitWorktreeDiscard(folder, true), { ok: true }, label);
    assert.equal(git(dir, 'worktree', 'list', '--porcelain').includes(own), false, label);
  }
});

// What keeps a worktree on its own branch from an unforced discard, and how the refusal says it.
const KEPT = [
  ['a commit of its branch', (folder) => commit(folder, 'branch work', 'b.txt', 'b\n'),
    'The worktree was kept: it holds 1 commit found only on its branch "topic". Discard it with force to remove it anyway.'],
  ['two changes', (folder) => {
    write(folder, 'a.txt', 'changed\n');
    write(folder, 'new.txt', 'new\n');
  }, 'The worktree was kept: it holds 2 uncommitted changes. Discard it with force to remove it anyway.'],
  ['a lock and a change', (folder, dir) => {
    git(dir, 'worktree', 'lock', folder);
    write(folder, 'a.txt', 'changed\n');
  }, 'The worktree was kept: it is locked, and it holds 1 uncommitted change. Discard it with force to remove it anyway.'],
];

test('an unforced discard keeps what the check calls unsafe and says what it holds', async () => {
  for (const [label, work, message] of KEPT) {
    const dir = repo();
    const folder = fresh('topic');
    git(dir, 'worktree', 'add', '-q', '-b', 'topic', folder);
    work(folder, dir);
    await m.gitOpen(dir);
    assert.equal((await m.gitWorktreeCheck(folder)).safe, false, label);
    assert.deepEqual(await m.gitWorktreeDiscard(folder, false), { ok: false, error: message }, label);
    assert.equal(fs.existsSync(folder), true, label);
    assert.deepEqual(await m.gitWorktreeDiscard(folder, true), { ok: true }, label);
  }
  assert.deepEqual(await m.gitWorktreeDiscard(fresh('nowhere'), false),
    { ok: false, error: 'That folder is not a worktree of this repository.' });
});

const withFiles = (dir, ...args) => git(dir, '-c', 'protocol.file.allow=always', ...args);

// A worktree on its own branch with a submodule checked out in it, from a repository of its own,
// which holds a submodule of its own in turn.
function withSubmodule() {
  const inner = repo('inner');
  const lib = repo('lib');
  withFiles(lib, 'submodule', 'add', '-q', inner, 'inner');
  git(lib, 'commit', '-q', '-m', 'add inner');
  const dir = repo();
  withFiles(dir, 'submodule', 'add', '-q', lib, 'lib');
  git(dir, 'commit', '-q', '-m', 'add lib');
  const folder = fresh('linked');
  git(dir, 'worktree', 'add', '-q', '-b', 'linked', folder);
  withFiles(folder, 'submodule', 'update', '-q', '--init', '--recursive');
  const sub = path.join(folder, 'lib');
  return { dir, folder, sub, inner: path.join(sub, 'inner') };
}

// A commit on a branch that is not checked out: only the repository's own branch holds it.
function sideCommit(dir) {
  const at = git(dir, 'rev-parse', 'HEAD');
  git(dir, 'switch', '-q', '-c', 'side');
  const hash = commit(dir, 'side work', 'y.txt', 'y\n');
  git(dir, 'switch', '-q', '--detach', at);
  return hash;
}

// Work inside the submodule that removing the worktree would take with it; each gives the commit
// to look for afterwards (or nothing), what the refusal names and the folder holding the commit
// when it is not the submodule.
const SUBMODULE_WORK = [
  ['a commit the worktree recorded, its branch since merged', ({ dir, folder, sub }) => {
    const hash = commit(sub, 'only here', 'x.txt', 'x\n');
    git(folder, 'add', 'lib');
    git(folder, 'commit', '-q', '-m', 'bump lib');
    git(dir, 'merge', '-q', '--ff-only', 'linked');
    return [hash, /1 commit in its submodules that no remote holds/];
  }],
  ['a commit on a branch of the submodule that is not checked out', ({ sub }) =>
    [sideCommit(sub), /1 commit in its submodules that no remote holds/]],
  ['a commit on a branch of the submodule\'s own submodule', ({ inner }) =>
    [sideCommit(inner), /1 commit in its submodules that no remote holds/, inner]],
  ['a stash of the submodule', ({ sub }) => {
    write(sub, 'a.txt', 'stashed\n');
    git(sub, 'stash', '-q');
    return [git(sub, 'rev-parse', 'stash@{0}'), /1 stash in its submodules/];
  }],
  ['a change the repository\'s settings keep out of status', ({ dir, sub }) => {
    git(dir, 'config', 'submodule.lib.ignore', 'all');
    write(sub, 'lib-notes.txt', 'notes\n');
    return [null, /uncommitted change/];
  }],
];

test('an unforced discard refuses a worktree whose submodule holds work found nowhere else', async () => {
  for (const [label, work] of SUBMODULE_WORK) {
    const fixture = withSubmodule();
    const { dir, folder, sub } = fixture;
    await m.gitOpen(dir);
    assert.equal((await m.gitWorktreeCheck(folder)).safe, true, label);

    const [hash, named, holder = sub] = work(fixture);
    assert.equal((await m.gitWorktreeCheck(folder)).safe, false, label);
    const kept = await m.gitWorktreeDiscard(folder, false);
    assert.equal(kept.ok, false, label);
    assert.match(kept.error, named, label);
    assert.equal(fs.existsSync(sub), true, label);
    if (hash) assert.equal(exists(holder, hash), true, label);

    assert.deepEqual(await m.gitWorktreeDiscard(folder, true), { ok: true }, label);
    assert.equal(fs.existsSync(folder), false, label);
  }
});

test('a clean worktree with a submodule is removed without force', async () => {
  const { dir, folder } = withSubmodule();
  await m.gitOpen(dir);
  assert.deepEqual(await m.gitWorktreeDiscard(folder, false), { ok: true });
  assert.equal(fs.existsSync(folder), false);
});

// A ref git cannot read makes it fail every count of what a worktree holds: what cannot be counted
// is never called safe. Each breaks a branch of the repository that holds the work.
const UNCOUNTABLE = [
  ['a detached worktree', () => {
    const dir = repo();
    const folder = fresh('detached');
    git(dir, 'worktree', 'add', '-q', '--detach', folder);
    return { dir, folder, own: folder, hash: commit(folder, 'own work', 'b.txt', 'b\n') };
  }],
  ['a submodule', () => {
    const { dir, folder, sub } = withSubmodule();
    return { dir, folder, own: sub, hash: sideCommit(sub) };
  }],
];

test('a worktree whose commits git cannot count is kept by an unforced discard', async () => {
  for (const [label, make] of UNCOUNTABLE) {
    const { dir, folder, own, hash } = make();
    const refs = path.join(git(own, 'rev-parse', '--path-format=absolute', '--git-common-dir'), 'refs', 'heads');
    fs.writeFileSync(path.join(refs, 'broken'), `${'1'.repeat(40)}\n`);
    await m.gitOpen(dir);
    assert.equal((await m.gitWorktreeCheck(folder)).safe, false, label);
    const kept = await m.gitWorktreeDiscard(folder, false);
    assert.equal(kept.ok, false, label);
    assert.match(kept.error, /could not count the commits it holds/, label);
    assert.equal(exists(own, hash), true, label);
    assert.deepEqual(await m.gitWorktreeDiscard(folder, true), { ok: true }, label);
  }
});

test('a relative path discards the worktree the check looked at, never its namesake in the repository', async () => {
  for (const force of [false, true]) {
    const dir = repo();
    const name = path.basename(fresh('twin'));
    // Named from the host's working folder it is a clean worktree; from the repository's folder,
    // another that holds a commit of its own.
    const checked = path.join(base, name);
    const beside = path.join(dir, name);
    git(dir, 'worktree', 'add', '-q', '--detach', checked);
    git(dir, 'worktree', 'add', '-q', '--detach', beside);
    const own = commit(beside, 'own work', 'b.txt', 'b\n');
    await m.gitOpen(dir);
    const cwd = process.cwd();
    process.chdir(base);
    try {
      assert.equal((await m.gitWorktreeCheck(name)).safe, true);
      assert.deepEqual(await m.gitWorktreeDiscard(name, force), { ok: true });
    } finally {
      process.chdir(cwd);
    }
    assert.equal(fs.existsSync(checked), false, `force ${force}`);
    assert.equal(git(beside, 'rev-parse', 'HEAD'), own, `force ${force}`);
  }
});

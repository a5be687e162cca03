// The git functions through the built module, against fixture repositories that the real git
// builds in temporary folders with a fixed identity and dates under a temporary HOME.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-git-js-')));
fs.mkdirSync(path.join(base, 'home'));
fs.writeFileSync(path.join(base, 'home', '.gitconfig'), '[init]\n\tdefaultBranch = main\n');
Object.assign(process.env, {
  HOME: path.join(base, 'home'),
  XDG_CONFIG_HOME: path.join(base, 'home', '.config'),
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada Tester',
  GIT_AUTHOR_EMAIL: 'ada@example.com',
  GIT_COMMITTER_NAME: 'Ada Tester',
  GIT_COMMITTER_EMAIL: 'ada@example.com',
  GIT_AUTHOR_DATE: '2024-01-02T03:04:05Z',
  GIT_COMMITTER_DATE: '2024-01-02T03:04:05Z',
});
delete process.env.GIT_CONFIG_COUNT;

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

after(() => fs.rmSync(base, { recursive: true, force: true }));

let serial = 0;
const git = (dir, ...args) => execFileSync('git', args, { cwd: dir, encoding: 'utf8' }).trim();
const write = (dir, file, text) => {
  fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
  fs.writeFileSync(path.join(dir, file), text);
};
// A fresh repository with one commit of a.txt; gives its folder.
function repo(name = 'repo') {
  const dir = path.join(base, `${name}-${++serial}`);
  fs.mkdirSync(dir);
  git(dir, 'init', '-q');
  write(dir, 'a.txt', 'one\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'first');
  return dir;
}
function commit(dir, message, file, text) {
  write(dir, file, text);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', message);
  return git(dir, 'rev-parse', 'HEAD');
}

const READS = [
  ['gitStatus'], ['gitBranches'], ['gitLastCommitMessage'], ['gitStashList'], ['gitLog'], ['gitFirstPush'],
  ['gitLogGraph'], ['gitCommitDetail', 'HEAD'], ['gitDiffPatch', 'a.txt', false], ['gitShowFile', 'HEAD', 'a.txt'],
  ['gitConflictStages', 'a.txt'], ['gitFileAtCommit', 'HEAD', 'a.txt'], ['gitMergeBase', 'HEAD', 'HEAD'],
  ['gitRevParse', 'HEAD'], ['gitSubjects', 'HEAD'], ['gitBlame', 'a.txt'], ['gitBlameText', 'a.txt'],
  ['gitWorktrees'], ['gitUnmergedCommits', 'main'], ['gitWorktreeRows'], ['gitWorktreeCheck', base],
];

test('with no repository open every read resolves null', async () => {
  assert.equal(m.gitRoot(), null);
  assert.equal(m.gitContains(base), false);
  for (const [name, ...args] of READS) assert.equal(await m[name](...args), null, name);
});

test('arguments are converted strictly before anything runs', () => {
  assert.throws(() => m.gitLog('10'), { code: 'NumberExpected' });
  assert.throws(() => m.gitShowFile('HEAD'), { code: 'StringExpected' });
  assert.throws(() => m.gitDiffPatch('a.txt', 'yes'), { code: 'BooleanExpected' });
  assert.throws(() => m.gitOpen(), { code: 'StringExpected' });
});

test('worktree names need no repository', () => {
  assert.equal(m.gitWorktreeDirectoryName('feature/login'), 'feature-login');
  assert.equal(m.gitWorktreeTaskPrefix('/work/app-worktrees/feature-login'), 'worktree:feature-login:');
  assert.equal(m.gitWorktreeDefaultRoot('/Users/me/app'), '/Users/me/app-worktrees');
});

test('opening a subfolder opens the whole repository, and a non-repository closes it', async () => {
  const dir = repo();
  fs.mkdirSync(path.join(dir, 'sub', 'deeper'), { recursive: true });
  assert.equal(await m.gitOpen(path.join(dir, 'sub', 'deeper')), dir);
  assert.equal(m.gitRoot(), dir);
  assert.equal(m.gitContains(dir), true);
  assert.equal(m.gitContains(path.join(dir, 'sub', '..', 'a.txt')), true);
  assert.equal(m.gitContains(base), false);

  assert.equal(await m.gitOpen(base), null);
  assert.equal(m.gitRoot(), null);
  assert.equal(await m.gitStatus(), null);

  const fresh = path.join(base, `fresh-${++serial}`);
  fs.mkdirSync(fresh);
  assert.equal(await m.gitInit(fresh), fresh);
  assert.deepEqual(await m.gitBranches(), [
    { ahead: 0, behind: 0, current: true, name: 'main', remote: false, unborn: true },
  ]);
});

test('status crosses as re-keyed JSON with absent members left out', async () => {
  const dir = repo();
  write(dir, 'a.txt', 'changed\n');
  write(dir, 'new.txt', 'n\n');
  await m.gitOpen(dir);
  const status = await m.gitStatus();
  assert.deepEqual(Object.keys(status),
    ['ahead', 'behind', 'branch', 'conflicted', 'detached', 'isRepository', 'root', 'staged', 'unstaged']);
  assert.equal(status.root, dir);
  assert.equal(status.branch, 'main');
  assert.deepEqual(status.unstaged, [
    { absolutePath: path.join(dir, 'a.txt'), path: 'a.txt', staged: false, status: 'modified' },
    { absolutePath: path.join(dir, 'new.txt'), path: 'new.txt', staged: false, status: 'untracked' },
  ]);
});

test('history reads', async () => {
  const dir = repo();
  const first = git(dir, 'rev-parse', 'HEAD');
  git(dir, 'checkout', '-q', '-b', 'side');
  const second = commit(dir, 'second\n\nWith a body.', 'a.txt', 'two\n');
  git(dir, 'checkout', '-q', 'main');
  await m.gitOpen(dir);

  const log = await m.gitLog();
  assert.equal(log.length, 1);
  assert.deepEqual(Object.keys(log[0]),
    ['author', 'body', 'date', 'email', 'hash', 'parents', 'refs', 'relativeDate', 'shortHash', 'subject']);
  assert.deepEqual(await m.gitLog(0), []);
  assert.deepEqual((await m.gitLog(null, 'side')).map((c) => c.subject), ['second', 'first']);
  assert.equal((await m.gitLogGraph()).length, 2);
  assert.deepEqual(await m.gitSubjects('main..side'), ['second']);
  assert.equal(await m.gitLastCommitMessage(), 'first');
  assert.equal(await m.gitRevParse('side'), second);
  assert.equal(await m.gitRevParse('missing'), null);
  assert.equal(await m.gitMergeBase('main', 'side'), first);
  assert.equal(await m.gitUnmergedCommits('side'), 1);

  const detail = await m.gitCommitDetail(second);
  assert.equal(detail.body, 'With a body.');
  assert.deepEqual(detail.files, [{ additions: 1, deletions: 1, path: 'a.txt', status: 'modified' }]);
  assert.equal(await m.gitCommitDetail('0123456789abcdef0123456789abcdef01234567'), null);

  const pair = await m.gitFileAtCommit(second, 'a.txt');
  assert.deepEqual(Object.keys(pair), ['after', 'before']);
  assert.deepEqual(pair, { after: 'two\n', before: 'one\n' });
  assert.equal(await m.gitShowFile(first, 'a.txt'), 'one\n');
  assert.equal(await m.gitShowFile(first, 'missing'), null);
  assert.deepEqual(await m.gitConflictStages('a.txt'), { base: null, ours: null, theirs: null });

  write(dir, 'a.txt', 'edited\n');
  assert.match(await m.gitDiffPatch('a.txt', false), /-one\n\+edited\n/);
  assert.equal(await m.gitDiffPatch('a.txt', true), '');

  const blame = await m.gitBlame('a.txt');
  assert.deepEqual(Object.keys(blame[0]), ['author', 'hash', 'line', 'shortHash', 'summary', 'time', 'uncommitted']);
  assert.deepEqual(await m.gitBlameText('a.txt'), blame);
  const unsaved = await m.gitBlameText('a.txt', undefined, 'one\nmore');
  assert.equal(unsaved[1].uncommitted, true);
});

test('worktree reads', async () => {
  const dir = repo();
  const linked = path.join(base, `linked-${++serial}`);
  git(dir, 'worktree', 'add', '-q', '-b', 'linked', linked);
  git(dir, 'worktree', 'lock', '--reason', 'busy', linked);
  await m.gitOpen(dir);
  const worktrees = await m.gitWorktrees();
  assert.equal(worktrees.length, 2);
  assert.equal(worktrees[1].lockReason, 'busy');

  const rows = await m.gitWorktreeRows(path.join(linked, 'src'));
  assert.deepEqual(rows.map((r) => [r.name, r.active, r.main]), [['main', false, true], ['linked', true, false]]);
  assert.deepEqual(Object.keys(rows[1]),
    ['active', 'branch', 'lockReason', 'locked', 'main', 'name', 'path', 'prunable', 'summary', 'taskPrefix']);
  assert.deepEqual(rows[1].summary, { ahead: 0, behind: 0, branch: 'linked', changed: 0, conflicted: 0, detached: false });

  const check = await m.gitWorktreeCheck(linked);
  assert.deepEqual(check, { branch: 'linked', changed: 0, locked: true, path: linked, safe: false, unmergedCommits: 0 });
});

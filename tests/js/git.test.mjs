// The git functions through the built module, against fixture repositories that the real git
// builds in temporary folders with a fixed identity and dates under a temporary HOME.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { m, base, fresh, git, write, repo, commit, removeBase } from './git_fixture.mjs';

after(removeBase);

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

  const folder = fresh('fresh');
  fs.mkdirSync(folder);
  assert.equal(await m.gitInit(folder), folder);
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
  // Git stamps uncommitted lines with the current time, which may tick between the two calls.
  const timeless = (lines) => lines.map(({ time, ...rest }) => (rest.uncommitted ? rest : { time, ...rest }));
  assert.deepEqual(timeless(await m.gitBlameText('a.txt')), timeless(blame));
  const unsaved = await m.gitBlameText('a.txt', undefined, 'one\nmore');
  assert.equal(unsaved[1].uncommitted, true);
});

test('a long log arrives whole: every record as git prints it, however the output is cut', async () => {
  // Over 64 KiB of records, so git's output reaches the reader in several pieces; a merge, tags,
  // text beyond ASCII and long bodies.
  const dir = repo();
  const body = 'Ünïcödé and a body long enough to fill pipe buffers. '.repeat(8);
  const parts = [];
  for (let i = 0; i < 300; i++) {
    parts.push(`commit refs/heads/main\nmark :${i + 1}\ncommitter Ada Tester <ada@example.com> ${1700000000 + i} +0000\n`);
    const message = `Change ${i} → ${'x'.repeat(i % 7)}\n\n${body}${i}`;
    parts.push(`data ${Buffer.byteLength(message)}\n${message}\n`);
    parts.push(i === 0 ? 'from refs/heads/main^0\n' : `from :${i}\n`);
    if (i === 150) parts.push('merge :100\n');
    parts.push(`M 100644 inline f${i % 5}.txt\ndata ${String(i).length}\n${i}\n`);
  }
  execFileSync('git', ['fast-import', '--quiet'], { cwd: dir, input: parts.join('') });
  git(dir, 'reset', '-q', '--hard', 'main');
  git(dir, 'tag', 'v1', 'main~20');
  await m.gitOpen(dir);

  const format = '--pretty=format:%H%x1f%h%x1f%s%x1f%b%x1f%an%x1f%ae%x1f%aI%x1f%ar%x1f%P%x1f%D%x1e';
  const expected = git(dir, 'log', '--max-count=1000', '--decorate=short', format).split('\x1e').filter((r) => r.trim())
    .map((r) => r.replace(/^\n/, '').split('\x1f')).map((f) => ({
      author: f[4], body: f[3].trim(), date: f[6], email: f[5], hash: f[0],
      parents: f[8].split(' ').filter(Boolean), refs: f[9].split(', ').filter(Boolean),
      relativeDate: f[7], shortHash: f[1], subject: f[2],
    }));
  assert.equal(expected.length, 301);
  const log = await m.gitLog(1000);
  assert.ok(Buffer.byteLength(JSON.stringify(log)) > 3 * 65536);
  assert.deepEqual(log, expected);
  assert.equal(log.filter((c) => c.parents.length === 2).length, 1);
  assert.deepEqual(log[20].refs, ['tag: v1']);
  assert.deepEqual(await m.gitLog(5, 'v1'), expected.slice(20, 25));
});

test('worktree reads', async () => {
  const dir = repo();
  const linked = fresh('linked');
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

const WRITES = [
  ['gitStage', ['a.txt']], ['gitUnstage', ['a.txt']], ['gitDiscard', ['a.txt']], ['gitRollback', ['a.txt']],
  ['gitRebaseInteractive', 'HEAD', 'noop'], ['gitApplyPatch', '', false, false], ['gitStageContent', 'a.txt', 'x'],
  ['gitCommit', 'message'], ['gitCheckout', 'main'], ['gitCreateBranch', 'b', false], ['gitDeleteBranch', 'b', false],
  ['gitRenameBranch', 'a', 'b'], ['gitMerge', 'main'], ['gitMergeAbort'], ['gitRebase', 'main'], ['gitRebaseAbort'],
  ['gitRebaseContinue'], ['gitRebaseOnto', 'a', 'b'], ['gitRebaseSkip'], ['gitCherryPick', 'HEAD'],
  ['gitRevert', 'HEAD'], ['gitAbortOperation'], ['gitContinueOperation'], ['gitReset', 'hard', 'HEAD'],
  ['gitSquash', 'HEAD', 'm'], ['gitFetch'], ['gitPull'], ['gitPush', false], ['gitStash'], ['gitStashPop'],
  ['gitStashApply', 0], ['gitStashDrop', 0], ['gitWorktreeAdd', base, 'b', true], ['gitWorktreeRemove', base, false],
  ['gitWorktreeDiscard', base, false], ['gitWorktreePrune'],
];

test('with no repository open every write resolves a refusal', async () => {
  await m.gitOpen(base);
  assert.equal(WRITES.length, 36);
  for (const [name, ...args] of WRITES) {
    assert.deepEqual(await m[name](...args), { ok: false, error: 'No repository is open.' }, name);
  }
  assert.deepEqual(await m.gitWorktreeCreate(base, 'b', true), { ok: false, error: 'This folder is not a git repository.' });
  assert.deepEqual(await m.gitWorktreeRowsFor([]), []);
});

test('write arguments are converted strictly', () => {
  assert.throws(() => m.gitStage('a.txt'), { code: 'ArrayExpected' });
  assert.throws(() => m.gitStage([1]), { code: 'StringExpected' });
  assert.throws(() => m.gitPull({ GIT_TERMINAL_PROMPT: 1 }), { code: 'StringExpected' });
  assert.throws(() => m.gitStashApply('0'), { code: 'NumberExpected' });
  assert.throws(() => m.gitPush(), { code: 'BooleanExpected' });
});

test('stage, commit and stash', async () => {
  const dir = repo();
  await m.gitOpen(dir);
  assert.deepEqual(await m.gitStage([]), { ok: false, error: 'No paths were given.' });
  write(dir, 'a.txt', 'two\n');
  write(dir, 'b.txt', 'b\n');
  const staged = await m.gitStage(['a.txt', 'b.txt']);
  assert.deepEqual(staged, { ok: true });
  assert.equal((await m.gitStatus()).staged.length, 2);

  const committed = await m.gitCommit('second');
  assert.deepEqual(Object.keys(committed), ['ok', 'output']);
  assert.match(committed.output, /^\[main [0-9a-f]+\] second/);
  const refused = await m.gitCommit('nothing to commit');
  assert.deepEqual(Object.keys(refused), ['ok', 'output', 'error']);
  assert.equal(refused.ok, false);
  assert.deepEqual((await m.gitLog()).map((c) => c.subject), ['second', 'first']);

  assert.deepEqual(await m.gitStageContent('a.txt', 'no newline', 'two\n'), { ok: true });
  assert.equal(git(dir, 'cat-file', '-s', ':a.txt'), '10');
  assert.equal((await m.gitStageContent('a.txt', 'x', 'stale')).error,
    'The staged version of this file changed. Look at the diff again.');
  await m.gitUnstage(['a.txt']);

  write(dir, 'a.txt', 'stashed\n');
  assert.equal((await m.gitStash('keep this')).ok, true);
  assert.deepEqual(await m.gitStashList(), [{ index: 0, message: 'On main: keep this' }]);
  assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'two\n');
  assert.equal((await m.gitStashPop()).ok, true);
  assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'stashed\n');
  assert.equal((await m.gitStashDrop(3)).ok, false);
});

test('rebase, interactively too, and ending an operation', async () => {
  const dir = repo();
  git(dir, 'checkout', '-q', '-b', 'topic');
  const t1 = commit(dir, 't1', 't.txt', '1\n');
  const t2 = commit(dir, 't2', 'u.txt', '2\n');
  git(dir, 'checkout', '-q', 'main');
  commit(dir, 'm1', 'a.txt', 'main\n');
  git(dir, 'checkout', '-q', 'topic');
  await m.gitOpen(dir);

  assert.equal((await m.gitRebase('main')).ok, true);
  assert.deepEqual((await m.gitLog()).map((c) => c.subject), ['t2', 't1', 'm1', 'first']);
  const plan = `pick ${git(dir, 'rev-parse', 'HEAD')} t2\n`;
  assert.equal((await m.gitRebaseInteractive('HEAD~2', plan)).ok, true);
  assert.deepEqual((await m.gitLog()).map((c) => c.subject), ['t2', 'm1', 'first']);
  assert.deepEqual(await m.gitRebaseInteractive('HEAD~1', '  \n'), { ok: false, error: 'The rebase plan is empty.' });

  git(dir, 'checkout', '-q', '-b', 'other', 'main~1');
  commit(dir, 'other', 'a.txt', 'other\n');
  git(dir, 'checkout', '-q', 'topic');
  const stopped = await m.gitRebase('other');
  assert.equal(stopped.ok, false);
  assert.equal((await m.gitStatus()).operation, 'rebase');
  assert.equal((await m.gitAbortOperation()).ok, true);
  assert.equal((await m.gitStatus()).operation, undefined);
  assert.deepEqual(await m.gitAbortOperation(), { ok: false, error: 'Nothing to abort.' });
  assert.deepEqual(await m.gitReset('sideways', 'HEAD'),
    { ok: false, error: '"sideways" is not a reset mode. Use soft, mixed, hard, keep or merge.' });
  assert.ok(t1 && t2);
});

test('worktree create and discard', async () => {
  const dir = repo();
  await m.gitOpen(dir);
  const root = fresh('wt-root');
  const created = await m.gitWorktreeCreate(root, ' feature/x ', true);
  assert.deepEqual(Object.keys(created), ['ok', 'worktree']);
  assert.equal(created.ok, true);
  assert.equal(created.worktree.path, path.join(root, 'feature-x'));
  assert.equal(created.worktree.branch, 'feature/x');
  assert.equal(created.worktree.taskPrefix, 'worktree:feature-x:');
  assert.deepEqual(await m.gitWorktreeCreate(root, '  ', true), { ok: false, error: 'Name the branch this worktree is for.' });

  const folder = path.join(root, 'feature-x');
  const check = await m.gitWorktreeCheckIn(dir, folder);
  assert.equal(check.safe, true);
  const lists = await m.gitWorktreeRowsFor([dir, base], folder);
  assert.equal(lists.length, 2);
  assert.deepEqual(lists[0].map((r) => r.active), [false, true]);
  assert.deepEqual(lists[1], []);

  write(folder, 'a.txt', 'local work\n');
  const kept = await m.gitWorktreeDiscard(folder, false);
  assert.equal(kept.ok, false);
  assert.equal(fs.readFileSync(path.join(folder, 'a.txt'), 'utf8'), 'local work\n');
  assert.deepEqual(await m.gitWorktreeDiscard(dir, false),
    { ok: false, error: 'That is the repository itself, not a worktree. Open another folder instead.' });

  await m.gitOpen(base);  // the repository-folder functions need nothing open
  assert.deepEqual(await m.gitWorktreeDiscardIn(dir, folder, true), { ok: true });
  assert.equal(fs.existsSync(folder), false);
});

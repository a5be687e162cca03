// What reaches a git child besides its arguments: the inherited environment never picks another
// repository, a value holding a NUL byte never reaches git cut short, and git runs (hooks and all)
// never hold the host's worker pool.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { m, git, fresh, repo, write, removeBase } from './git_fixture.mjs';

after(removeBase);

// Each variable set as a git hook would see it for repository B, while the host works in A.
const INHERITED = [
  ['GIT_DIR', (b) => path.join(b, '.git')],
  ['GIT_WORK_TREE', (b) => b],
  ['GIT_INDEX_FILE', (b) => path.join(b, '.git', 'index')],
  ['GIT_OBJECT_DIRECTORY', (b) => path.join(b, '.git', 'objects')],
  ['GIT_COMMON_DIR', (b) => path.join(b, '.git')],
];

test('an inherited GIT_DIR, work tree, index or object folder never picks the repository', async () => {
  for (const [name, value] of INHERITED) {
    const a = repo('a');
    const b = repo('b');
    const bHead = git(b, 'rev-parse', 'HEAD');
    write(a, 'a.txt', 'changed in a\n');
    git(a, 'add', 'a.txt');
    process.env[name] = value(b);
    try {
      assert.equal(await m.gitOpen(a), a, name);
      const done = await m.gitCommit(`commit in a under ${name}`);
      assert.equal(done.ok, true, `${name}: ${done.error}`);
      assert.equal((await m.gitStatus()).root, a, name);
    } finally {
      delete process.env[name];
    }
    assert.equal(git(a, 'log', '-1', '--format=%s'), `commit in a under ${name}`, name);
    assert.equal(git(a, 'show', 'HEAD:a.txt'), 'changed in a', name);
    assert.equal(git(b, 'rev-parse', 'HEAD'), bHead, name);
    assert.equal(git(b, 'status', '--porcelain'), '', name);
    git(a, 'fsck', '--no-progress');
  }
});

test('a value holding a NUL byte is refused, never cut short', async () => {
  const dir = repo();
  git(dir, 'branch', 'feature');
  await m.gitOpen(dir);
  const refused = { ok: false, error: 'A value holding a NUL byte was refused.' };
  const calls = [
    ['gitDeleteBranch', 'feature\u0000ignored', true], ['gitCheckout', 'feature\u0000x'],
    ['gitCreateBranch', 'new\u0000x', false], ['gitStage', ['a.txt\u0000b.txt']], ['gitCommit', 'message\u0000rest'],
    ['gitMerge', 'feature\u0000x'], ['gitReset', 'hard', 'feature\u0000x'], ['gitPush', true, 'feature\u0000x'],
    ['gitFetch', { EXTRA: 'a\u0000b' }], ['gitStash', 'kept\u0000x'],
    ['gitWorktreeAdd', path.join(dir, '..', 'wt\u0000x'), 'w', true],
  ];
  for (const [name, ...args] of calls) assert.deepEqual(await m[name](...args), refused, name);
  const root = fresh('roots');
  assert.deepEqual(await m.gitWorktreeCreate(`${root}\u0000/x`, 'w', true), refused);
  assert.equal(fs.existsSync(root), false);
  assert.deepEqual(git(dir, 'branch', '--format=%(refname:short)').split('\n'), ['feature', 'main']);
  assert.equal(git(dir, 'status', '--porcelain'), '');
  assert.deepEqual(await m.gitLog(null, 'main\u0000x'), []);
  assert.equal(await m.gitShowFile('HEAD', 'a.txt\u0000b'), null);
  assert.equal(await m.gitOpen(`${dir}\u0000/elsewhere`), null);
});

test('git runs whose hooks wait do not hold the host pool: fs.promises keeps working', async () => {
  const origin = fresh('origin');
  git(path.dirname(origin), 'init', '-q', '--bare', origin);
  const dir = repo();
  git(dir, 'remote', 'add', 'origin', origin);
  git(dir, 'push', '-q', '-u', 'origin', 'main');
  write(dir, 'b.txt', 'b\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'to push');
  const marks = fresh('marks');
  fs.mkdirSync(marks);
  // Each hook says it started, then waits for the release file; one that waits in vain leaves a mark.
  write(dir, '.git/hooks/pre-push', `#!/bin/sh
touch "${marks}/started-$$"
i=0
while [ ! -f "${marks}/release" ]; do
  i=$((i+1)); if [ $i -gt 600 ]; then touch "${marks}/gave-up-$$"; exit 1; fi
  sleep 0.05
done
`);
  fs.chmodSync(path.join(dir, '.git/hooks/pre-push'), 0o755);
  await m.gitOpen(dir);

  // As many waiting runs as the host pool has threads by default: were they waited for there, the
  // read below would queue behind them until every hook gave up.
  const pushes = Array.from({ length: 4 }, () => m.gitPush(false));
  const started = () => fs.readdirSync(marks).some((f) => f.startsWith('started-'));
  for (let i = 0; i < 1200 && !started(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(started());
  assert.equal(await fsp.readFile(path.join(dir, 'a.txt'), 'utf8'), 'one\n');
  fs.writeFileSync(path.join(marks, 'release'), '');
  await Promise.all(pushes);
  assert.deepEqual(fs.readdirSync(marks).filter((f) => f.startsWith('gave-up-')), []);
});

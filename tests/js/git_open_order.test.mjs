// Opening in the order called: of two opens in flight, the later call decides which repository is
// open, even when the earlier one finishes after it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { m, base, fresh, git, repo, removeBase } from './git_fixture.mjs';

after(removeBase);

// A repository git cannot finish opening until the test says so: its configuration includes a
// FIFO, and git waits on it until a writer opens it. `release` opens and closes it, so git then
// reads an empty file and goes on.
function stalled() {
  const dir = repo('slow');
  const fifo = fresh('include-fifo');
  execFileSync('mkfifo', [fifo]);
  git(dir, 'config', 'include.path', fifo);
  return { dir, release: async () => (await fs.promises.open(fifo, 'w')).close() };
}

// Each gives the later call's promise and the root it should leave open.
const LATER_CALLS = [
  ['another repository', () => {
    const dir = repo('quick');
    return [m.gitOpen(dir), dir];
  }],
  ['a folder outside any repository', () => [m.gitOpen(base), null]],
  ['a repository made there', () => {
    const folder = fresh('made');
    fs.mkdirSync(folder);
    return [m.gitInit(folder), folder];
  }],
];

test('the open called last stays open when an earlier one finishes after it', async () => {
  for (const [label, later] of LATER_CALLS) {
    const slow = stalled();
    const first = m.gitOpen(slow.dir);
    const [second, root] = later();
    assert.equal(await second, root, label);
    assert.equal(m.gitRoot(), root, label);
    await slow.release();
    // The earlier open still answers what it found, and changes nothing.
    assert.equal(await first, slow.dir, label);
    assert.equal(m.gitRoot(), root, label);
    assert.equal((await m.gitStatus())?.root ?? null, root, label);
  }
});

test('an open called after a slow one has finished takes over as before', async () => {
  const slow = stalled();
  const first = m.gitOpen(slow.dir);
  await slow.release();
  assert.equal(await first, slow.dir);
  const quick = repo('quick');
  assert.equal(await m.gitOpen(quick), quick);
  assert.equal(m.gitRoot(), quick);
});

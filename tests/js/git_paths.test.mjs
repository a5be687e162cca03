// Paths and settings: every path the host gives is the file it names, patches and blames keep
// their shape whatever the user's or the repository's settings, staged content keeps its bytes,
// and names git would quote arrive as they are.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { m, git, gitRaw, repo, commit, write, read, removeBase } from './git_fixture.mjs';

after(removeBase);

test('paths are literal: pages/[id].tsx is one file, not a pattern matching i.tsx and d.tsx', async () => {
  const dir = repo();
  for (const f of ['[id].tsx', 'i.tsx', 'd.tsx']) write(dir, `pages/${f}`, `${f}\n`);
  write(dir, 'star*.txt', 'star\n');
  write(dir, 'starfish.txt', 'fish\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'pages');
  for (const f of ['[id].tsx', 'i.tsx', 'd.tsx']) write(dir, `pages/${f}`, `${f} changed\n`);
  write(dir, 'star*.txt', 'star changed\n');
  write(dir, 'starfish.txt', 'fish changed\n');
  await m.gitOpen(dir);
  const staged = async () => (await m.gitStatus()).staged.map((c) => c.path);

  assert.deepEqual(await m.gitStage(['pages/[id].tsx', 'star*.txt']), { ok: true });
  assert.deepEqual(await staged(), ['pages/[id].tsx', 'star*.txt']);
  assert.deepEqual(await m.gitUnstage(['pages/[id].tsx']), { ok: true });
  assert.deepEqual(await staged(), ['star*.txt']);
  await m.gitUnstage(['star*.txt']);

  const patch = await m.gitDiffPatch('pages/[id].tsx', false);
  assert.deepEqual(patch.match(/^diff --git .*$/gm), ['diff --git a/pages/[id].tsx b/pages/[id].tsx']);

  assert.deepEqual(await m.gitStageContent('pages/[id].tsx', 'partly\n', '[id].tsx\n'), { ok: true });
  assert.equal(git(dir, 'show', ':pages/[id].tsx'), 'partly');
  assert.equal(git(dir, 'show', ':pages/i.tsx'), 'i.tsx');

  assert.deepEqual(await m.gitDiscard(['pages/[id].tsx']), { ok: true });
  assert.equal(read(dir, 'pages/[id].tsx'), 'partly\n');
  assert.equal(read(dir, 'pages/i.tsx'), 'i.tsx changed\n');
  assert.deepEqual(await m.gitRollback(['pages/[id].tsx']), { ok: true });
  assert.equal(read(dir, 'pages/[id].tsx'), '[id].tsx\n');
  assert.equal(read(dir, 'pages/d.tsx'), 'd.tsx changed\n');

  // A pathspec magic prefix is a name too.
  write(dir, ':(glob)*.txt', 'magic\n');
  assert.deepEqual(await m.gitStage([':(glob)*.txt']), { ok: true });
  assert.deepEqual(await staged(), [':(glob)*.txt']);
});

// Settings that once changed what gitDiffPatch printed, so the patch no longer applied.
const DIFF_SETTINGS = [
  ['diff.noprefix', (dir) => git(dir, 'config', 'diff.noprefix', 'true')],
  ['diff.mnemonicPrefix', (dir) => git(dir, 'config', 'diff.mnemonicPrefix', 'true')],
  ['color.ui always', (dir) => git(dir, 'config', 'color.ui', 'always')],
  ['a textconv driver', (dir) => {
    write(dir, '.git/info/attributes', '*.txt diff=upper\n');
    git(dir, 'config', 'diff.upper.textconv', 'tr a-z A-Z <');
  }],
  ['diff.external', (dir) => {
    write(dir, 'external.sh', '#!/bin/sh\necho "not a patch"\n');
    fs.chmodSync(path.join(dir, 'external.sh'), 0o755);
    git(dir, 'config', 'diff.external', path.join(dir, 'external.sh'));
  }],
];

test('a patch from gitDiffPatch applies whatever the diff settings say', async () => {
  for (const [label, configure] of DIFF_SETTINGS) {
    const dir = repo();
    commit(dir, 'lines', 'a.txt', 'one\ntwo\nthree\n');
    configure(dir);
    write(dir, 'a.txt', 'one\nTWO and more\nthree\nfour\n');
    await m.gitOpen(dir);
    const patch = await m.gitDiffPatch('a.txt', false);
    assert.match(patch, /^--- a\/a\.txt\n\+\+\+ b\/a\.txt\n/m, label);
    assert.match(patch, /^-two$/m, label);
    assert.deepEqual(await m.gitApplyPatch(patch, false, true), { ok: true }, label);
    assert.equal(gitRaw(dir, 'show', ':a.txt').toString(), 'one\nTWO and more\nthree\nfour\n', label);
    const staged = await m.gitDiffPatch('a.txt', true);
    assert.deepEqual(await m.gitApplyPatch(staged, true, true), { ok: true }, label);
    assert.equal(gitRaw(dir, 'show', ':a.txt').toString(), 'one\ntwo\nthree\n', label);
  }
});

test('blame reads the stored lines, not a textconv rendering of them', async () => {
  const dir = repo();
  const hash = commit(dir, 'lines', 'b.txt', 'one\ntwo\n');
  write(dir, '.git/info/attributes', '*.txt diff=double\n');
  git(dir, 'config', 'diff.double.textconv', 'sed p <');
  await m.gitOpen(dir);
  assert.deepEqual((await m.gitBlame('b.txt')).map((l) => [l.line, l.hash]), [[1, hash], [2, hash]]);
  assert.deepEqual((await m.gitBlameText('b.txt', 'HEAD')).map((l) => l.line), [1, 2]);
});

test('history keeps its shape under log and colour settings', async () => {
  const dir = repo();
  commit(dir, 'second', 'b.txt', 'b\n');
  for (const [key, value] of [['log.decorate', 'full'], ['color.ui', 'always'], ['log.showSignature', 'true'],
    ['status.aheadBehind', 'false'], ['status.relativePaths', 'true'], ['diff.renames', 'copies']]) {
    git(dir, 'config', key, value);
  }
  git(dir, 'tag', 'v1');
  write(dir, 'sub/x.txt', 'x\n');
  await m.gitOpen(dir);
  const [last] = await m.gitLog(1);
  assert.deepEqual(last.refs, ['HEAD -> main', 'tag: v1']);
  assert.equal(last.subject, 'second');
  assert.deepEqual(await m.gitSubjects('HEAD~1..HEAD'), ['second']);
  assert.equal(await m.gitLastCommitMessage(), 'second');
  assert.deepEqual((await m.gitStatus()).unstaged.map((c) => c.path), ['sub/x.txt']);
  assert.deepEqual((await m.gitCommitDetail('HEAD')).files, [{ additions: 1, deletions: 0, path: 'b.txt', status: 'added' }]);
});

const BYTE_SETTINGS = [
  ['text eol=lf', (dir) => write(dir, '.gitattributes', '*.txt text eol=lf\n')],
  ['core.autocrlf', (dir) => git(dir, 'config', 'core.autocrlf', 'true')],
  ['a clean filter', (dir) => {
    write(dir, '.gitattributes', '*.txt filter=upper\n');
    git(dir, 'config', 'filter.upper.clean', 'tr a-z A-Z');
  }],
];

test('gitStageContent stores exactly the bytes it is given', async () => {
  for (const [label, configure] of BYTE_SETTINGS) {
    const dir = repo();
    configure(dir);
    await m.gitOpen(dir);
    for (const content of ['one\r\ntwo\r\n', 'mixed\r\nends\nno end']) {
      const expected = gitRaw(dir, 'show', ':a.txt').toString();
      assert.deepEqual(await m.gitStageContent('a.txt', content, expected), { ok: true }, label);
      assert.equal(gitRaw(dir, 'show', ':a.txt').toString(), content, label);
    }
  }
});

test('names with a tab, quote, backslash, newline or accent arrive as they are named', async () => {
  const dir = repo();
  const names = ['say "hi".txt', 'tab\there.txt', 'back\\slash.txt', 'new\nline.txt', 'é.txt', 'sub dir/plain.txt'];
  names.forEach((name, i) => write(dir, name, `${i}\n`));
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'odd names');
  await m.gitOpen(dir);
  const detail = await m.gitCommitDetail('HEAD');
  assert.deepEqual(detail.files.map((f) => f.path).sort(), [...names].sort());
  assert.ok(detail.files.every((f) => f.status === 'added' && f.additions === 1));

  git(dir, 'mv', 'say "hi".txt', 'said "hi".txt');
  git(dir, 'commit', '-q', '-m', 'renamed');
  assert.deepEqual((await m.gitCommitDetail('HEAD')).files,
    [{ additions: 0, deletions: 0, path: 'say "hi".txt => said "hi".txt', status: 'renamed' }]);

  for (const name of names) write(dir, name, 'changed\n');
  assert.deepEqual((await m.gitStatus()).unstaged.map((c) => c.path).sort(), [...names].sort());
});

test('a name that is not UTF-8 is shown in one form that stages, diffs, unstages and discards that very file', async () => {
  const dir = repo();
  // The byte 0xFF beside a name holding a real U+FFFD: both would read "bad\ufffd.txt" if the
  // bytes were decoded with replacement, and the first would match nothing.
  const badFile = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from('bad\xff.txt', 'latin1')]);
  fs.writeFileSync(badFile, 'bytes\n');
  write(dir, 'bad\ufffd.txt', 'replacement\n');
  const shown = 'bad\udcff.txt';
  await m.gitOpen(dir);
  const status = await m.gitStatus();
  assert.deepEqual(status.unstaged.map((c) => [c.path, c.absolutePath]),
    [['bad\ufffd.txt', path.join(dir, 'bad\ufffd.txt')], [shown, path.join(dir, shown)]]);

  assert.deepEqual(await m.gitStage([shown]), { ok: true });
  assert.deepEqual((await m.gitStatus()).staged.map((c) => c.path), [shown]);
  assert.equal(gitRaw(dir, 'diff', '--cached', '--name-only', '-z').toString('latin1'), 'bad\xff.txt\0');
  assert.match(await m.gitDiffPatch(shown, true), /^\+bytes$/m);
  assert.deepEqual(await m.gitUnstage([shown]), { ok: true });
  assert.deepEqual((await m.gitStatus()).staged, []);

  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'names');
  fs.writeFileSync(badFile, 'changed\n');
  assert.deepEqual((await m.gitStatus()).unstaged.map((c) => c.path), [shown]);
  assert.match(await m.gitDiffPatch(shown, false), /^\+changed$/m);
  assert.deepEqual(await m.gitDiscard([shown]), { ok: true });
  assert.equal(fs.readFileSync(badFile, 'utf8'), 'bytes\n');
  assert.equal(read(dir, 'bad\ufffd.txt'), 'replacement\n');

  // Texts that no name is shown as are refused before git runs, never sent as another name.
  for (const p of ['lone\ud800.txt', 'bad\udc41.txt', '\udcc3\udca9.txt']) {
    assert.throws(() => m.gitStage([p]), { code: 'InvalidArg' }, JSON.stringify(p));
    assert.throws(() => m.gitDiffPatch(p, false), { code: 'InvalidArg' }, JSON.stringify(p));
  }
});

// File contents through git: bytes that are not UTF-8 cross in the one form names take and come
// back to the very bytes when the host stages them, and a file past the output cap is never
// handed over cut as if it were whole.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { m, git, gitRaw, repo, removeBase } from './git_fixture.mjs';

after(removeBase);

const bytes = (...list) => Buffer.from(list);
const writeBytes = (dir, file, data) => fs.writeFileSync(path.join(dir, file), data);
const indexBytes = (dir, file) => gitRaw(dir, 'cat-file', 'blob', `:${file}`);

// Each file's bytes and what the host is shown of them. The second holds the three bytes the
// module writes a shown byte with inside its own texts; the last is UTF-8 with a real U+FFFD,
// which stays as it is.
const CONTENTS = [
  ['Latin-1', 'latin1.txt', Buffer.from('caf\xe9\nna\xefve\n', 'latin1'), 'caf\udce9\nna\udcefve\n'],
  ['ED B2 80', 'shown.txt', bytes(0x61, 0xed, 0xb2, 0x80, 0x62, 0x0a), 'a\udced\udcb2\udc80b\n'],
  ['Windows-1252', 'cp1252.txt', bytes(0x93, 0x71, 0x94, 0x0a), '\udc93q\udc94\n'],
  ['GBK', 'gbk.txt', bytes(0xc4, 0xe3, 0xba, 0xc3, 0x0a), '\udcc4\udce3\udcba\udcc3\n'],
  ['UTF-8', 'utf8.txt', Buffer.from('café \ufffd\n'), 'café \ufffd\n'],
];

test('contents cross in the byte-keeping form, and a hunk or a composed text stages their very bytes', async () => {
  const dir = repo();
  const start = Buffer.from('start\n');
  for (const [, file] of CONTENTS) writeBytes(dir, file, start);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'plain');
  await m.gitOpen(dir);
  // A hunk staged as a host stages one: the patch gitDiffPatch gave, applied to the index.
  const stageHunk = async (label, file, data) => {
    writeBytes(dir, file, data);
    assert.deepEqual(await m.gitApplyPatch(await m.gitDiffPatch(file, false), false, true), { ok: true }, label);
    assert.deepEqual(indexBytes(dir, file), data, label);
  };
  for (const [label, file, data, shown] of CONTENTS) {
    // The lines added hold the bytes; then lines around the change hold them too.
    await stageHunk(label, file, Buffer.concat([start, data]));
    git(dir, 'commit', '-q', '-m', label);
    assert.equal(await m.gitShowFile('HEAD', file), `start\n${shown}`, label);
    assert.match(await m.gitDiffPatch(file, true), /^$/, label);
    await stageHunk(label, file, Buffer.concat([start, data, Buffer.from('and '), data]));
    assert.deepEqual(await m.gitApplyPatch(await m.gitDiffPatch(file, true), true, true), { ok: true }, label);
    assert.deepEqual(indexBytes(dir, file), Buffer.concat([start, data]), label);

    // The staged text as shown, plus one line: every other byte stays.
    const staged = await m.gitShowFile('', file);
    assert.deepEqual(await m.gitStageContent(file, `${staged}one more\n`, staged), { ok: true }, label);
    assert.deepEqual(indexBytes(dir, file), Buffer.concat([start, data, Buffer.from('one more\n')]), label);
    // The staged-version check compares bytes: the lossy reading of them is another version.
    const lossy = `${staged}one more\n`.replace(/[\udc80-\udcff]/g, '\ufffd');
    if (lossy !== `${staged}one more\n`) {
      assert.deepEqual(await m.gitStageContent(file, 'x\n', lossy),
        { ok: false, error: 'The staged version of this file changed. Look at the diff again.' }, label);
    }
  }
});

test('a file at a commit and the stages of a conflict keep their bytes', async () => {
  const dir = repo();
  const version = (text) => Buffer.from(text, 'latin1');
  writeBytes(dir, 'm.txt', version('base \xe9\n'));
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'base');
  git(dir, 'checkout', '-q', '-b', 'topic');
  writeBytes(dir, 'm.txt', version('theirs \xff\n'));
  git(dir, 'commit', '-q', '-am', 'theirs');
  git(dir, 'checkout', '-q', 'main');
  writeBytes(dir, 'm.txt', version('ours \xfe\n'));
  git(dir, 'commit', '-q', '-am', 'ours');
  await m.gitOpen(dir);
  assert.deepEqual(await m.gitFileAtCommit('HEAD', 'm.txt'), { after: 'ours \udcfe\n', before: 'base \udce9\n' });
  assert.equal((await m.gitMerge('topic')).ok, false);
  assert.deepEqual(await m.gitConflictStages('m.txt'),
    { base: 'base \udce9\n', ours: 'ours \udcfe\n', theirs: 'theirs \udcff\n' });
});

test('a content text that stands for no bytes is refused before git runs', async () => {
  const dir = repo();
  await m.gitOpen(dir);
  for (const text of ['lone \ud800\n', 'bad \udc41\n', '\udcc3\udca9\n']) {
    assert.throws(() => m.gitStageContent('a.txt', text, 'one\n'), { code: 'InvalidArg' }, JSON.stringify(text));
    assert.throws(() => m.gitStageContent('a.txt', 'x\n', text), { code: 'InvalidArg' }, JSON.stringify(text));
  }
  assert.equal(indexBytes(dir, 'a.txt').toString(), 'one\n');
});

// Index entries whose staged version is no file's contents: the check that the host still knows
// the staged version cannot pass for "nothing staged" there.
const UNREADABLE = [
  ['a submodule', (dir) => {
    git(dir, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', repo('lib'), 'lib');
    return 'lib';
  }],
  ['a blob missing from the store', (dir) => {
    writeBytes(dir, 'gone.txt', 'gone\n');
    git(dir, 'add', 'gone.txt');
    const blob = git(dir, 'rev-parse', ':gone.txt');
    fs.rmSync(path.join(dir, '.git', 'objects', blob.slice(0, 2), blob.slice(2)));
    return 'gone.txt';
  }],
];

test('contents are never staged over an entry whose staged version cannot be read', async () => {
  for (const [label, make] of UNREADABLE) {
    const dir = repo();
    const file = make(dir);
    const entry = git(dir, 'ls-files', '--stage', '--', file);
    await m.gitOpen(dir);
    for (const expected of [null, '']) {
      assert.equal((await m.gitStageContent(file, 'x\n', expected)).ok, false, label);
    }
    assert.equal(git(dir, 'ls-files', '--stage', '--', file), entry, label);
  }
});

const CAP = 8 * 1024 * 1024;
const tooLarge = { code: 'GenericFailure', message: /larger than 8 MiB/ };

test('a file past the 8 MiB output cap is never handed over cut', async () => {
  const dir = repo();
  const line = `${'x'.repeat(63)}\n`;
  const whole = line.repeat(CAP / line.length);  // exactly the cap
  const over = `${whole}${line.repeat(16 * 1024)}`;  // 9 MiB
  fs.writeFileSync(path.join(dir, 'whole.txt'), whole);
  fs.writeFileSync(path.join(dir, 'over.txt'), over);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'large');
  // One conflicted file whose three stages are these blobs.
  const blob = (file) => git(dir, 'rev-parse', `HEAD:${file}`);
  const stages = (file) => [1, 2, 3].map((n) => `100644 ${blob(file)} ${n}\tconflict-${file}\n`).join('');
  for (const file of ['whole.txt', 'over.txt']) {
    execFileSync('git', ['update-index', '--index-info'], { cwd: dir, input: stages(file) });
  }
  await m.gitOpen(dir);

  assert.equal((await m.gitShowFile('HEAD', 'whole.txt')).length, CAP);
  assert.deepEqual(await m.gitConflictStages('conflict-whole.txt'), { base: whole, ours: whole, theirs: whole });
  await assert.rejects(m.gitShowFile('HEAD', 'over.txt'), tooLarge);
  await assert.rejects(m.gitShowFile('', 'over.txt'), tooLarge);
  await assert.rejects(m.gitFileAtCommit('HEAD', 'over.txt'), tooLarge);
  await assert.rejects(m.gitConflictStages('conflict-over.txt'), tooLarge);

  // A patch past the cap is refused the same way; a cut one would stage part of the change.
  fs.writeFileSync(path.join(dir, 'over.txt'), over.replaceAll('x', 'y'));
  await assert.rejects(m.gitDiffPatch('over.txt', false), tooLarge);

  // Staging from the text a cut read gave: the check never passes, and the index keeps the file.
  const staged = blob('over.txt');
  const cut = over.slice(0, CAP);
  const refused = await m.gitStageContent('over.txt', `${cut}tail\n`, cut);
  assert.equal(refused.ok, false);
  assert.match(refused.error, /larger than 8 MiB/);
  assert.equal(git(dir, 'rev-parse', ':over.txt'), staged);
});

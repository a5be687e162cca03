// The file functions through the built module: roots, reads, saves, creates, renames, pastes,
// listings and stamps on real temporary trees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { untilIndexed } from './fixtures/search-index.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

let base;
let app;
let outside;
const at = (...parts) => path.join(app, ...parts);

before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-files-')));
  app = path.join(base, 'app');
  outside = path.join(base, 'outside');
  fs.mkdirSync(app);
  fs.mkdirSync(outside);
});
after(() => fs.rmSync(base, { recursive: true, force: true }));

// Whole milliseconds from the exact nanoseconds: a float's floor can land one millisecond off.
const wholeMs = (p) => Number(fs.statSync(p, { bigint: true }).mtimeNs / 1000000n);

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');

test('nothing is allowed before any root is set', () => {
  assert.equal(m.isAllowed('/'), false);
  assert.equal(m.isAllowed(app), false);
});

test('arguments of the wrong type throw before any work starts', () => {
  const cases = [
    [() => m.readFile(1), 'StringExpected'],
    [() => m.readFile('x', 'yes'), 'BooleanExpected'],
    [() => m.saveFile('x'), 'StringExpected'],
    [() => m.paste([at('a')], app), 'BooleanExpected'],
    [() => m.paste('a', app, false), 'ArrayExpected'],
    [() => m.fileStamps([1]), 'StringExpected'],
    [() => m.setRoots(app), 'ArrayExpected'],
    [() => m.isAllowed(), 'StringExpected'],
  ];
  for (const [call, code] of cases) assert.throws(call, { code }, call.toString());
});

test('roots bound every path, through links and ".." too', () => {
  m.setRoots([app, app + '/']);
  fs.symlinkSync(outside, at('escape'));
  const cases = [
    [app, true],
    [at('src', 'new', 'file.ts'), true],
    [app + 'le/x', false],
    [at('..', 'outside', 'x'), false],
    [at('escape', 'x'), false],
    [outside, false],
  ];
  for (const [p, allowed] of cases) assert.equal(m.isAllowed(p), allowed, p);
  m.addRoot(outside);
  assert.equal(m.isAllowed(at('escape', 'x')), true);
  m.setRoots([app]);
  assert.equal(m.isAllowed(outside), false);
  fs.unlinkSync(at('escape'));
});

test('readFile gives text, media or a message, leaving absent fields out', async () => {
  m.setRoots([app]);
  fs.writeFileSync(at('main.ts'), 'let a = 1;\n');
  fs.writeFileSync(at('shot.png'), PNG);
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  fs.mkdirSync(at('folder'));

  assert.deepEqual(await m.readFile(at('main.ts')), { path: at('main.ts'), content: 'let a = 1;\n', languageId: 'typescript' });
  assert.deepEqual(await m.readFile(at('main.ts'), null), await m.readFile(at('main.ts'), false));

  const media = await m.readFile(at('shot.png'));
  assert.deepEqual(media, {
    path: at('shot.png'), content: '', languageId: 'plaintext',
    media: { kind: 'image', mime: 'image/png', size: PNG.length, version: wholeMs(at('shot.png')) },
  });
  assert.deepEqual(Object.keys(media.media), ['kind', 'mime', 'size', 'version']);

  const failures = [
    [at('shot.png'), true, 'Binary file.'],
    [path.join(outside, 'secret.txt'), false, 'This file is outside the open workspace.'],
    [at('folder'), false, 'Not a file.'],
    [at('missing.txt'), false, 'Could not read file.'],
  ];
  for (const [p, asText, error] of failures) {
    assert.deepEqual(await m.readFile(p, asText), { path: p, content: '', languageId: 'plaintext', error }, p);
  }
});

test('saves of one file land, and settle, in the order they were asked for', async () => {
  m.setRoots([app]);
  fs.mkdirSync(at('ordered'));
  const file = at('ordered', 'doc.txt');
  const other = at('ordered', 'other.txt');
  const texts = Array.from({ length: 40 }, (_, i) => `version ${i}\n`.repeat(2000));
  const settled = [];
  const results = await Promise.all(
    texts.flatMap((t, i) => [
      m.saveFile(file, t).then((r) => (settled.push(i), r)),
      m.saveFile(other, t),
    ]),
  );
  for (const r of results) assert.deepEqual(r, { ok: true });
  assert.deepEqual(settled, texts.map((_, i) => i));
  assert.equal(fs.readFileSync(file, 'utf8'), texts.at(-1));
  // No temporary file is left beside it.
  assert.deepEqual(fs.readdirSync(at('ordered')).sort(), ['doc.txt', 'other.txt']);
});

// As `git checkout` does to a file the editor saves: another program unlinks it and makes it
// again, over and over. A save that finds it gone makes it, as for any missing file.
test('saves racing a program that unlinks the file and makes it again all land whole', async () => {
  m.setRoots([app]);
  fs.mkdirSync(at('checkout'));
  const file = at('checkout', 'doc.txt');
  const stop = path.join(base, 'checkout-stop');
  const made = 'from checkout\n';
  const loop = `
    const fs = require('node:fs');
    const [file, stop, made] = process.argv.slice(1);
    process.stdout.write('go');
    while (!fs.existsSync(stop)) {
      try { fs.unlinkSync(file); } catch {}
      fs.writeFileSync(file, made);
    }`;
  const checkout = spawn(process.execPath, ['-e', loop, file, stop, made], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await once(checkout.stdout, 'data');
    const texts = Array.from({ length: 16 }, (_, i) => String.fromCharCode(97 + i).repeat(3000 + i * 101));
    const failed = [];
    for (let i = 0; i < 320; i++) {
      const outcome = await m.saveFile(file, texts[i % texts.length]);
      if (!outcome.ok) failed.push(outcome.error);
    }
    assert.deepEqual(failed, []);
  } finally {
    fs.writeFileSync(stop, '');
    if (checkout.exitCode === null) await once(checkout, 'exit');
  }
  const last = fs.readFileSync(file, 'utf8');
  assert.ok(last === made || /^([a-p])\1*$/.test(last), `${last.length} bytes, starting "${last.slice(0, 8)}"`);
  assert.deepEqual(fs.readdirSync(at('checkout')), ['doc.txt']);
});

test('a save keeps the file mode and writes through a link', async () => {
  m.setRoots([app]);
  fs.writeFileSync(at('run.sh'), '#!/bin/sh\n', { mode: 0o750 });
  fs.chmodSync(at('run.sh'), 0o750);
  fs.symlinkSync('run.sh', at('alias.sh'));
  assert.deepEqual(await m.saveFile(at('alias.sh'), '#!/bin/sh\necho hi\n'), { ok: true });
  assert.equal(fs.readFileSync(at('run.sh'), 'utf8'), '#!/bin/sh\necho hi\n');
  assert.equal(fs.statSync(at('run.sh')).mode & 0o777, 0o750);
  assert.ok(fs.lstatSync(at('alias.sh')).isSymbolicLink());
});

test('saves that cannot land report why', async () => {
  m.setRoots([app]);
  fs.symlinkSync(path.join(outside, 'planted.txt'), at('planted'));
  const cases = [
    [path.join(outside, 'x.txt'), 'That path is outside the open workspace.'],
    [at('planted'), 'That path is outside the open workspace.'],
    [at('no', 'parent.txt'), 'No such file or directory (os error 2)'],
  ];
  for (const [p, error] of cases) assert.deepEqual(await m.saveFile(p, 'x'), { ok: false, error }, p);
  assert.equal(fs.existsSync(path.join(outside, 'planted.txt')), false);
});

test('createFile, createDirectory and rename resolve a SaveResult', async () => {
  m.setRoots([app]);
  const cases = [
    [() => m.createFile(at('made', 'deep', 'a.txt')), { ok: true }],
    [() => m.createFile(at('made', 'deep', 'a.txt')), { ok: false, error: 'A file with that name already exists.' }],
    [() => m.createDirectory(at('made', 'deep', 'a.txt')), { ok: false, error: 'A folder with that name already exists.' }],
    [() => m.createDirectory(at('made', 'x', 'y')), { ok: false, error: 'No such file or directory (os error 2)' }],
    [() => m.createDirectory(at('made', 'x')), { ok: true }],
    [() => m.rename(at('made', 'deep', 'a.txt'), at('made', 'x')), { ok: false, error: 'Something with that name already exists.' }],
    [() => m.rename(at('made', 'deep', 'a.txt'), at('made', 'b.txt')), { ok: true }],
    [() => m.rename(at('made', 'b.txt'), path.join(outside, 'b.txt')), { ok: false, error: 'That path is outside the open workspace.' }],
  ];
  for (const [call, expected] of cases) assert.deepEqual(await call(), expected, call.toString());
  assert.ok(fs.existsSync(at('made', 'b.txt')));
});

test('paste copies under free names and stops a move at its first failure', async () => {
  m.setRoots([app]);
  const dir = at('paste');
  fs.mkdirSync(path.join(dir, 'dest'), { recursive: true });
  for (const n of ['notes.txt', '.env.local', 'archive.tar.gz']) fs.writeFileSync(path.join(dir, n), n);
  const copy = await m.paste(['notes.txt', 'notes.txt', '.env.local', 'archive.tar.gz'].map((n) => path.join(dir, n)), dir, false);
  assert.deepEqual(copy, {
    ok: true,
    created: ['notes copy.txt', 'notes copy 2.txt', '.env.local copy', 'archive.tar copy.gz'].map((n) => path.join(dir, n)),
  });

  fs.writeFileSync(path.join(outside, 'far.txt'), 'far');
  const move = await m.paste([path.join(dir, 'notes.txt'), path.join(outside, 'far.txt'), path.join(dir, '.env.local')],
    path.join(dir, 'dest'), true);
  assert.deepEqual(move, {
    ok: false,
    created: [path.join(dir, 'dest', 'notes.txt')],
    error: 'far.txt is outside the open workspace, so it cannot be moved.',
  });
  assert.ok(fs.existsSync(path.join(dir, '.env.local')));

  const intoItself = await m.paste([dir], path.join(dir, 'dest'), false);
  assert.deepEqual(intoItself, { ok: false, created: [], error: 'Cannot paste paste into itself.' });
});

test('listDirectory puts folders first in natural order and flags noise', async () => {
  m.setRoots([app]);
  const dir = at('listing');
  for (const d of ['src', 'build', '.git']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  for (const f of ['b.txt', 'a10.txt', 'B.txt', 'a2.txt']) fs.writeFileSync(path.join(dir, f), '');
  const entries = await m.listDirectory(dir);
  assert.deepEqual(entries.map((e) => [e.name, e.isDirectory, e.isHidden]), [
    ['.git', true, true], ['build', true, true], ['src', true, false],
    ['a2.txt', false, false], ['a10.txt', false, false], ['B.txt', false, false], ['b.txt', false, false],
  ]);
  assert.deepEqual(entries[0], { name: '.git', path: path.join(dir, '.git'), isDirectory: true, isHidden: true });
  assert.deepEqual(await m.listDirectory(outside), []);
  assert.deepEqual(await m.listDirectory(at('listing', 'b.txt')), []);
});

test('names beyond ASCII cross intact, and bytes that are no UTF-8 are shown as U+DC80 + (byte - 0x80)', async () => {
  m.setRoots([app]);
  const dir = at('ünicode');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'é.txt'), 'x');
  fs.writeFileSync(path.join(dir, 'plain.txt'), 'x');
  fs.writeFileSync(Buffer.concat([Buffer.from(dir + '/'), Buffer.from([0x62, 0xff, 0x2e, 0x74])]), 'x');
  const entries = await m.listDirectory(dir);
  assert.deepEqual(entries.map((e) => [e.name, e.path]), [
    ['b\uDCFF.t', path.join(dir, 'b\uDCFF.t')],
    ['plain.txt', path.join(dir, 'plain.txt')],
    ['é.txt', path.join(dir, 'é.txt')],
  ]);
  const stamps = await m.fileStamps([path.join(dir, 'é.txt'), path.join(dir, 'plain.txt')]);
  assert.deepEqual(stamps.map((s) => [s.path, s.exists]), [[path.join(dir, 'é.txt'), true], [path.join(dir, 'plain.txt'), true]]);
});

test('fileStamps gives one stamp per path, modifiedMs left out when unknown', async () => {
  m.setRoots([app]);
  fs.writeFileSync(at('stamped.txt'), '12345');
  fs.writeFileSync(at('ancient.txt'), 'old');
  fs.utimesSync(at('ancient.txt'), new Date('1960-01-01T00:00:00Z'), new Date('1960-01-01T00:00:00Z'));
  const stamps = await m.fileStamps([at('stamped.txt'), at('missing'), path.join(outside, 'far.txt'), at('stamped.txt'), at('ancient.txt')]);
  assert.deepEqual(stamps[0], { path: at('stamped.txt'), exists: true, len: 5, modifiedMs: wholeMs(at('stamped.txt')) });
  assert.deepEqual(stamps[1], { path: at('missing'), exists: false, len: 0 });
  assert.deepEqual(stamps[2], { path: path.join(outside, 'far.txt'), exists: false, len: 0 });
  assert.deepEqual(stamps[3], stamps[0]);
  // A time before 1970 is no time at all.
  assert.deepEqual(stamps[4], { path: at('ancient.txt'), exists: true, len: 3 });
  assert.deepEqual(await m.fileStamps([]), []);
});

test('every change reaches the warm search index, also when it fails', async () => {
  m.setRoots([app]);
  const dir = at('hooked');
  fs.mkdirSync(path.join(dir, 'dest'), { recursive: true });
  fs.writeFileSync(path.join(outside, 'stray.txt'), 'stray');
  // Same size and time: the index reads such a file again only when a change is reported.
  const stamp = new Date('2020-01-01T00:00:00Z');
  const write = (name, text) => {
    fs.writeFileSync(path.join(dir, name), text);
    fs.utimesSync(path.join(dir, name), stamp, stamp);
  };
  const names = ['saved', 'existing', 'from', 'to', 'unmoved', 'control'];
  for (const n of names) write(`${n}.txt`, `old-${n}\n`);
  const options = (query) => ({ query, caseSensitive: true, wholeWord: false, regex: false, fileMask: '' });
  const found = async (query) => JSON.parse(await m.searchText([dir], options(query))).results.map((r) => r.relative).sort();
  assert.deepEqual(await found('old-'), names.map((n) => `${n}.txt`).sort());
  await untilIndexed(m, dir);

  for (const n of names) write(`${n}.txt`, `new-${n}\n`);
  const cases = [
    [() => m.saveFile(path.join(dir, 'saved.txt'), 'new-saved\n'), { ok: true }],
    [() => m.createFile(path.join(dir, 'existing.txt')), { ok: false, error: 'A file with that name already exists.' }],
    [() => m.rename(path.join(dir, 'from.txt'), path.join(dir, 'to.txt')), { ok: false, error: 'Something with that name already exists.' }],
    [() => m.paste([path.join(outside, 'stray.txt'), path.join(dir, 'unmoved.txt')], path.join(dir, 'dest'), true),
      { ok: false, created: [], error: 'stray.txt is outside the open workspace, so it cannot be moved.' }],
  ];
  for (const [call, expected] of cases) assert.deepEqual(await call(), expected, call.toString());
  fs.utimesSync(path.join(dir, 'saved.txt'), stamp, stamp);
  // The control file changed the same way but nothing reported it.
  assert.deepEqual(await found('new-'), ['existing.txt', 'from.txt', 'saved.txt', 'to.txt', 'unmoved.txt']);
});

test('saves still in flight when their worker is terminated do not take the process down', () => {
  const dir = path.join(base, 'terminated');
  fs.mkdirSync(dir);
  const source = `
    import { Worker } from 'node:worker_threads';
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const m = require(workerData.module);
      m.setRoots([workerData.dir]);
      for (let i = 0; i < 40; i++) m.saveFile(workerData.dir + '/f' + (i % 8) + '.txt', 'x'.repeat(4096)).catch(() => {});
      parentPort.postMessage('saving');
    \`;
    for (let round = 0; round < 30; round++) {
      const workers = await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve) => {
        const w = new Worker(body, { eval: true, execArgv: [], workerData: { module: process.env.TOVRAN_NODE, dir: process.env.DIR } });
        w.once('message', () => resolve(w));
      })));
      await new Promise((resolve) => setTimeout(resolve, round % 4));
      await Promise.all(workers.map((w) => w.terminate()));
    }
    console.log('done');
  `;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', source], {
    env: { ...process.env, DIR: dir }, encoding: 'utf8', timeout: 120000,
  });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'done');
});


// The file functions against a tree that changes while they run, a disk that refuses, and files
// whose identity matters: nothing read or written outside the roots, no old content lost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const helper = process.env.TOVRAN_FS_HELPER;

let base;
let app;
let outside;
const at = (...parts) => path.join(app, ...parts);

before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-hostile-')));
  app = path.join(base, 'app');
  outside = path.join(base, 'outside');
  fs.mkdirSync(app);
  fs.mkdirSync(outside);
});
after(() => fs.rmSync(base, { recursive: true, force: true }));

const listTree = (dir) => fs.readdirSync(dir, { recursive: true }).sort();

test('a folder exchanged with a link to outside in a loop never lets a call read or write outside', async () => {
  m.setRoots([app]);
  const INSIDE = 'inside text\n';
  const OUTSIDE = 'outside secret, longer than the inside text\n';
  fs.mkdirSync(at('d'));
  fs.writeFileSync(at('d', 'secret.txt'), INSIDE);
  fs.writeFileSync(at('d', 'inside-marker'), '');
  fs.writeFileSync(at('source.txt'), 'pasted\n');
  fs.writeFileSync(path.join(outside, 'secret.txt'), OUTSIDE);
  fs.writeFileSync(path.join(outside, 'outside-marker'), '');
  // Media are described, not read: their size must come from the file that was checked as well.
  fs.writeFileSync(at('d', 'shot.png'), 'p'.repeat(10));
  fs.writeFileSync(path.join(outside, 'shot.png'), 'p'.repeat(99));
  fs.symlinkSync(outside, at('l'));
  const before = listTree(outside);

  const exchanger = spawn(helper, ['exchange', at('d'), at('l'), '3000'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let swaps = '';
  exchanger.stdout.on('data', (chunk) => (swaps += chunk));
  const done = new Promise((resolve) => exchanger.on('exit', resolve));
  let running = true;
  done.then(() => (running = false));

  const seen = { reads: [], listings: [], stamps: [], media: [] };
  for (let round = 0; running; round++) {
    const d = (name) => at('d', name);
    const calls = [
      m.readFile(d('secret.txt')).then((r) => seen.reads.push(r.content)),
      m.readFile(d('shot.png')).then((r) => seen.media.push(r.media?.size)),
      m.listDirectory(at('d')).then((entries) => seen.listings.push(entries.map((e) => e.name))),
      m.fileStamps([d('secret.txt')]).then(([s]) => seen.stamps.push(s.len)),
      m.saveFile(d('secret.txt'), INSIDE),
      m.saveFile(d(`saved-${round}.txt`), 'saved\n'),
      m.createFile(d(`made-${round}`, 'file.txt')),
      m.createDirectory(d(`dir-${round}`)),
      m.rename(d(`saved-${round - 1}.txt`), d(`renamed-${round}.txt`)),
      m.paste([at('source.txt')], at('d'), false),
    ];
    await Promise.all(calls);
  }
  assert.equal(await done, 0);
  assert.ok(Number(swaps) > 100, `only ${swaps} exchanges`);

  assert.ok(seen.reads.length > 0);
  assert.deepEqual(seen.reads.filter((c) => c === OUTSIDE), []);
  assert.deepEqual(seen.listings.filter((names) => names.includes('outside-marker')), []);
  assert.deepEqual(seen.stamps.filter((len) => len === OUTSIDE.length), []);
  assert.deepEqual(seen.media.filter((size) => size === 99), []);
  assert.deepEqual(listTree(outside), before);
  assert.equal(fs.readFileSync(path.join(outside, 'secret.txt'), 'utf8'), OUTSIDE);
});

test('a trailing "/" on a file path keeps its meaning: not a folder', async () => {
  m.setRoots([app]);
  fs.mkdirSync(at('slash'));
  const file = at('slash', 'a.ts');
  fs.writeFileSync(file, 'old\n');
  const notFolder = 'Not a directory (os error 20)';

  assert.deepEqual(await m.readFile(file + '/'), { path: file + '/', content: '', languageId: 'plaintext', error: 'Could not read file.' });
  const [stamp, folderStamp] = await m.fileStamps([file + '/', at('slash') + '/']);
  assert.deepEqual(stamp, { path: file + '/', exists: false, len: 0 });
  assert.equal(folderStamp.exists, true);

  const cases = [
    [() => m.saveFile(file + '/', 'new\n'), { ok: false, error: notFolder }],
    [() => m.createFile(at('slash', 'b.ts') + '/'), { ok: false, error: notFolder }],
    [() => m.createFile(file + '/'), { ok: false, error: 'A file with that name already exists.' }],
    [() => m.createDirectory(at('slash', 'c') + '/'), { ok: true }],
  ];
  for (const [call, expected] of cases) assert.deepEqual(await call(), expected, call.toString());
  assert.equal(fs.readFileSync(file, 'utf8'), 'old\n');
  assert.deepEqual(fs.readdirSync(at('slash')).sort(), ['a.ts', 'c']);
  assert.deepEqual((await m.listDirectory(at('slash') + '/')).map((e) => e.path), [at('slash', 'c'), file]);
});

test('a path holding a NUL names no file: the file named before the NUL is neither read nor written', async () => {
  m.setRoots([app]);
  fs.mkdirSync(at('nul'));
  const file = at('nul', 'notes.txt');
  fs.writeFileSync(file, 'old\n');
  const outsideWorkspace = { ok: false, error: 'That path is outside the open workspace.' };

  const cases = [
    [() => m.saveFile(`${file}\0.bak`, 'new\n'), outsideWorkspace],
    [() => m.saveFile(`${at('nul')}\0/notes.txt`, 'new\n'), outsideWorkspace],
    [() => m.createFile(`${file}\0x`), outsideWorkspace],
    [async () => (await m.readFile(`${file}\0.bak`)).content, ''],
    [() => m.listDirectory(`${at('nul')}\0/x`), []],
    [async () => (await m.fileStamps([`${file}\0x`]))[0].exists, false],
    [() => m.isAllowed(`${file}\0x`), false],
  ];
  for (const [call, expected] of cases) assert.deepEqual(await call(), expected, call.toString());
  assert.equal(fs.readFileSync(file, 'utf8'), 'old\n');
  assert.deepEqual(fs.readdirSync(at('nul')), ['notes.txt']);

  // A root cut at its NUL would open the folder named before it to every call.
  for (const call of [() => m.addRoot(`${outside}\0/x`), () => m.setRoots([app, `${outside}\0/x`])]) {
    assert.throws(call, { code: 'InvalidArg' }, call.toString());
  }
  assert.equal(m.isAllowed(path.join(outside, 'secret.txt')), false);
  assert.throws(() => m.watchStart(`${at('nul')}\0/x`), /NUL/);
});

// Runs a save in a child process that may not add entries to the folder (so the file is written
// in place) and may not grow any file past 1 MiB.
function saveUnderLimit(folder, file, size) {
  const asNobody = process.getuid() === 0 ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
  const script = `
    const m = require(${JSON.stringify(process.env.TOVRAN_NODE)});
    m.setRoots([${JSON.stringify(folder)}]);
    m.saveFile(${JSON.stringify(file)}, 'n'.repeat(${size})).then((r) => process.stdout.write(JSON.stringify(r)));`;
  const [program, ...args] = [...asNobody, 'prlimit', '--fsize=1048576', process.execPath, '-e', script];
  return spawnSync(program, args, { encoding: 'utf8' });
}

test('a save written in place that fails part way leaves the old content', (t) => {
  const folder = path.join(base, 'readonly');
  fs.mkdirSync(folder);
  const file = path.join(folder, 'big.txt');
  const old = 'o'.repeat(12_000);
  fs.writeFileSync(file, old);
  fs.chmodSync(base, 0o755);
  if (process.getuid() === 0) {
    fs.chownSync(file, 65534, 65534);
  } else {
    fs.chmodSync(folder, 0o555);
  }
  const small = saveUnderLimit(folder, file, 5000);
  if (small.error || small.stdout === '') t.skip(`no child with a file-size limit here: ${small.stderr}`);
  assert.deepEqual(JSON.parse(small.stdout), { ok: true });
  assert.equal(fs.readFileSync(file, 'utf8'), 'n'.repeat(5000));

  fs.writeFileSync(file, old);
  const big = saveUnderLimit(folder, file, 2 << 20);
  assert.deepEqual(JSON.parse(big.stdout), { ok: false, error: 'File too large (os error 27)' });
  const kept = fs.readFileSync(file, 'utf8');
  assert.ok(kept === old, `the file holds ${kept.length} bytes, starting "${kept.slice(0, 8)}"`);
  // In place: no temporary was ever made.
  assert.deepEqual(fs.readdirSync(folder), ['big.txt']);
  fs.chmodSync(folder, 0o755);
});

test('a save keeps the file itself: its other names and its extended attributes', async (t) => {
  m.setRoots([app]);
  fs.mkdirSync(at('identity'));
  const file = at('identity', 'doc.txt');
  const other = at('identity', 'hard-link.txt');
  fs.writeFileSync(file, 'old text that is longer than the new\n');
  fs.linkSync(file, other);
  const inode = fs.statSync(file).ino;
  assert.deepEqual(await m.saveFile(file, 'new\n'), { ok: true });
  assert.equal(fs.readFileSync(other, 'utf8'), 'new\n');
  assert.equal(fs.statSync(file).ino, inode);

  const tagged = at('identity', 'tagged.txt');
  fs.writeFileSync(tagged, 'old\n');
  // user.* tags and an access list (owner rw, user 1000 r, group r, mask r, others r).
  const acl = '02000000' + '01000600ffffffff' + '02000400e8030000' + '04000400ffffffff' + '10000400ffffffff' + '20000400ffffffff';
  const attributes = [['user.origin', Buffer.from('downloaded').toString('hex')], ['system.posix_acl_access', acl]];
  for (const [name, hex] of attributes) {
    const set = spawnSync(helper, ['setxattr', tagged, name, hex], { encoding: 'utf8' });
    if (set.stderr.includes('not supported')) return t.skip('no extended attributes on this file system');
    assert.equal(set.status, 0, set.stderr);
  }
  assert.deepEqual(await m.saveFile(tagged, 'new\n'), { ok: true });
  assert.equal(fs.readFileSync(tagged, 'utf8'), 'new\n');
  for (const [name, hex] of attributes) {
    assert.equal(spawnSync(helper, ['getxattr', tagged, name], { encoding: 'utf8' }).stdout.trim(), hex, name);
  }
});

test('a later save removes the temporaries of killed saves, never one a running save holds', async (t) => {
  m.setRoots([app]);
  const folder = at('leftovers');
  fs.mkdirSync(folder);
  const killed = path.join(folder, '.tovran-save-4242-7');
  const running = path.join(folder, '.tovran-save-4243-8');
  if (spawnSync('flock', ['--version']).error) return t.skip('no flock(1) here');
  fs.writeFileSync(killed, 'half a save');
  fs.writeFileSync(running, 'a save in progress');
  // flock(1) holds the same kind of lock a running save holds on its temporary.
  const holder = spawn('flock', [running, 'sleep', '30'], { stdio: 'ignore' });
  t.after(() => holder.kill());
  // Wait until the lock is surely taken: flock -n fails while it is held.
  for (let i = 0; i < 200 && spawnSync('flock', ['-n', running, 'true']).status === 0; i++) {
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.deepEqual(await m.saveFile(path.join(folder, 'doc.txt'), 'text\n'), { ok: true });
  assert.deepEqual(fs.readdirSync(folder).sort(), ['.tovran-save-4243-8', 'doc.txt']);
});

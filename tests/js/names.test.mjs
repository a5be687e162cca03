// Names that are not UTF-8 cross in one form through every family: valid UTF-8 as it is, each other
// byte as U+DC80 + (byte - 0x80). What one function shows, another takes back to the same file.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { m, git, repo, fresh, removeBase } from './git_fixture.mjs';

after(removeBase);

// The name table: bytes on disk, the name JS is shown, and a content that tells the files apart.
const NAMES = [
  { bytes: [0x62, 0x61, 0x64, 0xff], rest: '.txt', shown: 'bad\udcff.txt', content: 'byte ff\n' },
  { bytes: [0x62, 0x61, 0x64, 0xef, 0xbf, 0xbd], rest: '.txt', shown: 'bad\ufffd.txt', content: 'real replacement\n' },
  { bytes: [0x6d, 0x69, 0x78, 0xc3, 0xa9, 0xfe, 0x80], rest: '.txt', shown: 'mix\u00e9\udcfe\udc80.txt', content: 'mixed\n' },
  { bytes: [0x64, 0x69, 0x72, 0xe9], rest: '/inner.txt', shown: 'dir\udce9/inner.txt', content: 'in a folder\n' },
];

const onDisk = (dir, name) => Buffer.concat([Buffer.from(`${dir}/`), Buffer.from(name.bytes), Buffer.from(name.rest)]);

// A repository holding the table's files, uncommitted.
function tableRepo() {
  const dir = repo();
  for (const name of NAMES) {
    const file = onDisk(dir, name);
    fs.mkdirSync(path.dirname(file.toString('latin1')) === dir ? dir : Buffer.concat([Buffer.from(`${dir}/`), Buffer.from(name.bytes)]),
      { recursive: true });
    fs.writeFileSync(file, name.content);
  }
  return dir;
}

// Every entry name of a folder as bytes, sorted: what a save must leave alone.
const entries = (dir) => fs.readdirSync(dir, { encoding: 'buffer' }).map((b) => b.toString('latin1')).sort();

test('files: listed, read and saved under the shown name, which is the very file', async () => {
  const dir = tableRepo();
  m.setRoots([dir]);
  const listed = await m.listDirectory(dir);
  // Names alike but for their bytes that are not UTF-8 follow in byte order.
  assert.deepEqual(listed.filter((e) => !['.git', 'a.txt'].includes(e.name)).map((e) => [e.name, e.path, e.isDirectory]), [
    ['dir\udce9', `${dir}/dir\udce9`, true],
    ['bad\ufffd.txt', `${dir}/bad\ufffd.txt`, false],
    ['bad\udcff.txt', `${dir}/bad\udcff.txt`, false],
    ['mix\u00e9\udcfe\udc80.txt', `${dir}/mix\u00e9\udcfe\udc80.txt`, false],
  ]);
  assert.deepEqual((await m.listDirectory(`${dir}/dir\udce9`)).map((e) => e.path), [`${dir}/dir\udce9/inner.txt`]);

  const before = entries(dir);
  for (const name of NAMES) {
    const shown = `${dir}/${name.shown}`;
    const read = await m.readFile(shown);
    assert.deepEqual([read.path, read.content, read.error], [shown, name.content, undefined], name.shown);
    assert.deepEqual(await m.saveFile(shown, `saved ${name.content}`), { ok: true }, name.shown);
    assert.equal(fs.readFileSync(onDisk(dir, name), 'utf8'), `saved ${name.content}`, name.shown);
  }
  assert.deepEqual(entries(dir), before, 'no sibling was made');
  const stamps = await m.fileStamps(NAMES.map((n) => `${dir}/${n.shown}`));
  assert.deepEqual(stamps.map((s) => [s.path, s.exists]), NAMES.map((n) => [`${dir}/${n.shown}`, true]));

  // A paste keeps the source's own name, beside a file named with a real U+FFFD.
  fs.mkdirSync(`${dir}/into`);
  fs.writeFileSync(`${dir}/into/bad\ufffd.txt`, 'already here\n');
  const sources = [`${dir}/bad\udcff.txt`, `${dir}/dir\udce9`];
  for (const copy of ['', ' copy']) {
    const pasted = await m.paste(sources, `${dir}/into`, false);
    assert.deepEqual(pasted, { ok: true, created: [`${dir}/into/bad\udcff${copy}.txt`, `${dir}/into/dir\udce9${copy}`] });
  }
  assert.deepEqual(entries(`${dir}/into`),
    ['bad\xef\xbf\xbd.txt', 'bad\xff copy.txt', 'bad\xff.txt', 'dir\xe9', 'dir\xe9 copy'].sort());
});

test('git: status, commit detail and file-at-commit name each file once, and lead back to it', async () => {
  const dir = tableRepo();
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'table');
  m.setRoots([dir]);
  await m.gitOpen(dir);

  const detail = await m.gitCommitDetail('HEAD');
  assert.deepEqual(detail.files.map((f) => f.path).sort(), NAMES.map((n) => n.shown).sort());
  for (const name of NAMES) {
    assert.deepEqual(await m.gitFileAtCommit('HEAD', name.shown), { before: '', after: name.content }, name.shown);
  }

  for (const name of NAMES) fs.writeFileSync(onDisk(dir, name), `changed ${name.content}`);
  const unstaged = (await m.gitStatus()).unstaged;
  assert.deepEqual(unstaged.map((c) => c.path).sort(), NAMES.map((n) => n.shown).sort());
  const before = entries(dir);
  for (const change of unstaged) {
    const name = NAMES.find((n) => n.shown === change.path);
    assert.equal(change.absolutePath, `${dir}/${name.shown}`);
    assert.equal((await m.readFile(change.absolutePath)).content, `changed ${name.content}`, name.shown);
    assert.deepEqual(await m.saveFile(change.absolutePath, 'from status\n'), { ok: true });
    assert.equal(fs.readFileSync(onDisk(dir, name), 'utf8'), 'from status\n', name.shown);
  }
  assert.deepEqual(entries(dir), before, 'no sibling was made');

  // A rename inside a folder that is not UTF-8 shows both names in that form.
  git(dir, 'checkout', '-q', '--', '.');
  const at = (...parts) => Buffer.concat([Buffer.from(`${dir}/`), ...parts.map((p) => Buffer.from(p, 'latin1'))]);
  fs.mkdirSync(at('sub\xff'));
  fs.writeFileSync(at('sub\xff/inner\xff.txt'), 'moving\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'inner');
  fs.renameSync(at('sub\xff/inner\xff.txt'), at('sub\xff/moved\xff.txt'));
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'moved');
  assert.deepEqual((await m.gitCommitDetail('HEAD')).files,
    [{ additions: 0, deletions: 0, path: 'sub\udcff/{inner\udcff.txt => moved\udcff.txt}', status: 'renamed' }]);
  assert.deepEqual(await m.gitFileAtCommit('HEAD', 'sub\udcff/moved\udcff.txt'), { before: '', after: 'moving\n' });
});

test('a watcher reports a change under its shown name, and searches find files under theirs', async () => {
  const dir = tableRepo();
  m.setRoots([dir]);
  const id = m.watchStart(dir);
  try {
    await new Promise((r) => setTimeout(r, 100));
    fs.writeFileSync(onDisk(dir, NAMES[0]), 'touched\n');
    let seen = [];
    for (let i = 0; i < 20 && !seen.includes(`${dir}/${NAMES[0].shown}`); i++) {
      const batch = await m.watchNext(id, 500);
      if (batch) seen = seen.concat(batch.paths);
    }
    assert.ok(seen.includes(`${dir}/${NAMES[0].shown}`), JSON.stringify(seen));
  } finally {
    m.watchStop(id);
  }

  const files = await m.searchFiles([dir], 'txt', 10);
  assert.deepEqual(files.filter((f) => f.name !== 'a.txt').map((f) => [f.path, f.name, f.relative]).sort(),
    NAMES.map((n) => [`${dir}/${n.shown}`, n.shown.split('/').pop(), n.shown]).sort());
  const named = await m.findFilesNamed([dir], ['bad\udcff.txt', 'bad\ufffd.txt', 'inner.txt']);
  assert.deepEqual(named.map((list) => list.map((f) => f.path)),
    [[`${dir}/bad\udcff.txt`], [`${dir}/bad\ufffd.txt`], [`${dir}/dir\udce9/inner.txt`]]);

  const text = JSON.parse(await m.searchText([dir], { query: 'mixed', caseSensitive: true, wholeWord: false, regex: false, fileMask: '' }));
  assert.deepEqual(text.results.map((r) => [r.path, r.name, r.relative]), [[`${dir}/${NAMES[2].shown}`, NAMES[2].shown, NAMES[2].shown]]);
});

// A folder of the base named by its bytes, with files written into it.
function folder(bytes, files) {
  const dir = fresh('names');
  const at = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from(bytes)]);
  fs.mkdirSync(at, { recursive: true });
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(Buffer.concat([at, Buffer.from(`/${name}`)]), content);
  return dir;
}

async function taskRun(id, args, cwd, matchers = []) {
  assert.equal(m.taskStart(id, '/bin/sh', ['-c', ...args], cwd, null, matchers).ok, true);
  const out = { output: '', problems: [] };
  for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
    const b = await m.taskNext(100);
    if (!b) continue;
    out.output += b.output.filter((c) => c.taskId === id).map((c) => c.chunk).join('');
    out.problems.push(...b.problems.filter((p) => p.taskId === id));
    if (b.exits.some((e) => e.taskId === id)) return out;
  }
  assert.fail(`task ${id} did not end`);
}

test('detection: a project in a folder that is not UTF-8 is shown, set back as the workspace and used', async () => {
  // Beside it, a folder named with a real U+FFFD whose project has other scripts.
  const dir = folder([0x70, 0xff], { 'package.json': '{"name":"byte","scripts":{"build":"x"}}', 'marker': 'byte ff\n' });
  fs.mkdirSync(`${dir}/p\ufffd`);
  fs.writeFileSync(`${dir}/p\ufffd/package.json`, '{"name":"real","scripts":{"lint":"x"}}');

  for (const [shown, name, script] of [[`${dir}/p\udcff`, 'byte', 'build'], [`${dir}/p\ufffd`, 'real', 'lint']]) {
    const projects = await m.detectWorkspace(shown, 0);
    assert.deepEqual(projects.map((p) => p && [p.rootPath, p.name]), [[shown, name]], shown);
    assert.deepEqual(await m.detectProjectAs(shown, 'node').then((l) => l.map((p) => p.rootPath)), [shown]);
    m.setWorkspace(projects);
    // The tasks come from the project file read below the root set: the folder's own bytes.
    const tasks = (await m.workspaceTasks()).filter((t) => t.providerId === 'node');
    assert.deepEqual(tasks.map((t) => [t.name, t.cwd]), [[script, shown]], shown);
  }

  m.setWorkspace(await m.detectWorkspace(`${dir}/p\udcff`, 0));
  const [task] = (await m.workspaceTasks()).filter((t) => t.providerId === 'node');
  assert.equal((await taskRun('names-cwd', ['cat marker'], task.cwd)).output, 'byte ff\n');

  for (const rootPath of ['p\ud800', '\udcc3\udca9']) {
    assert.throws(() => m.setWorkspace([{ id: 'x', rootPath: `${dir}/${rootPath}`, name: 'x', matches: [] }]),
      { code: 'InvalidArg', message: /rootPath|root_path/ }, rootPath);
  }
});

test('tasks: a problem names a file that is not UTF-8 by its shown name, resolved in a folder that is not either', async () => {
  const dir = folder([0x74, 0xe9], {});
  const cwd = `${dir}/t\udce9`;
  const out = await taskRun('names-problem', ["printf 'bad\\377.go:3:5: broken \\377\\n'"], cwd, ['tovran.go']);
  assert.deepEqual(out.problems.map((p) => [p.file, p.line, p.column, p.message]), [[`${cwd}/bad\udcff.go`, 3, 5, 'broken \ufffd']]);
  // The output itself stays text: the stray byte shows as U+FFFD.
  assert.equal(out.output, 'bad\ufffd.go:3:5: broken \ufffd\n');
});

test('language servers: a root that is not UTF-8 starts its server there and names its events', async () => {
  const dir = folder([0x6c, 0xff], {});
  const root = `${dir}/l\udcff`;
  const fake = path.resolve(import.meta.dirname, '../lsp-fake/fake-server.mjs');
  // The server's program, too, is found under a name that is not UTF-8.
  fs.symlinkSync(process.execPath, Buffer.from(`${dir}/node\xff`, 'latin1'));
  m.lspSetProgram('gopls', `${dir}/node\udcff`, [fake]);
  try {
    const status = await m.lspEnsure(root, 'go');
    assert.equal(status.state, 'running', JSON.stringify(status));
    const uri = m.lspUriFor(root);
    assert.ok(uri.endsWith('/l%FF'), uri);
    assert.equal(m.lspPathFor(uri), root);
    const [init] = await m.lspRequest(root, 'go', 'fake/received', null);
    assert.equal(init.params.rootUri, uri);
    // Other JSON values hold texts, not names: a lone surrogate reaches the server as U+FFFD.
    assert.deepEqual(await m.lspRequest(root, 'go', 'fake/echo', { text: 'a\udcff' }), { text: 'a\ufffd' });
    await m.lspRequest(root, 'go', 'fake/notify', { count: 1, method: 'names/said', params: {} });
    let event = null;
    for (let i = 0; i < 20 && !event; i++) {
      const e = await m.lspNextEvent(500);
      if (e?.method === 'names/said') event = e;
    }
    assert.equal(event?.root, root);
  } finally {
    await m.lspStopAll();
  }
});

test('a text that stands for no bytes is refused before any work, by every function that takes a name', () => {
  const dir = repo();
  m.setRoots([dir]);
  // A lone high surrogate; a low one below U+DC80; shown bytes that read as "é" written another way.
  for (const bad of ['lone\ud800', 'low\udc41', '\udcc3\udca9']) {
    const p = `${dir}/${bad}`;
    for (const [what, call] of [
      ['listDirectory', () => m.listDirectory(p)],
      ['readFile', () => m.readFile(p)],
      ['saveFile', () => m.saveFile(p, 'x')],
      ['createFile', () => m.createFile(p)],
      ['rename', () => m.rename(`${dir}/a`, p)],
      ['fileStamps', () => m.fileStamps([p])],
      ['isAllowed', () => m.isAllowed(p)],
      ['watchStart', () => m.watchStart(p)],
      ['searchFiles', () => m.searchFiles([p], 'x')],
      ['findFilesNamed', () => m.findFilesNamed([dir], [bad])],
      ['gitOpen', () => m.gitOpen(p)],
      ['gitFileAtCommit', () => m.gitFileAtCommit('HEAD', bad)],
      ['detectWorkspace', () => m.detectWorkspace(p)],
      ['setWorkspace', () => m.setWorkspace([{ id: 'x', rootPath: p, name: 'x', matches: [] }])],
      ['taskStart', () => m.taskStart('refused', '/bin/true', [], p)],
      ['lspEnsure', () => m.lspEnsure(p, 'go')],
      ['lspUriFor', () => m.lspUriFor(p)],
      ['lspSetProgram', () => m.lspSetProgram('gopls', p, [])],
    ]) {
      assert.throws(call, { code: 'InvalidArg' }, `${what} ${JSON.stringify(bad)}`);
    }
  }
  assert.deepEqual(entries(dir), ['.git', 'a.txt'], 'nothing was made');
});

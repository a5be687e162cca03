// Paths the module reads from git and from folder listings keep their bytes: a repository root, a
// worktree or a project below a root whose name is not UTF-8 comes back under the name that leads
// to that very folder, beside its U+FFFD twin, which keeps its own work. Long names read at a
// revision, and search roots that name no folder are refused.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { m, git, repo, fresh, commit, removeBase } from './git_fixture.mjs';

after(removeBase);

// Names are written as latin1 strings of their bytes; `shown` is the name JS is given.
const at = (dir, latin1) => Buffer.from(`${dir}/${latin1}`, 'latin1');
const entries = (dir) => fs.readdirSync(dir, { encoding: 'buffer' }).map((b) => b.toString('latin1')).sort();
const readAt = (dir, latin1) => fs.readFileSync(at(dir, latin1), 'utf8');
// A command run by the shell in `dir`, its arguments' bytes written as octal escapes for printf %b:
// the only way to hand git a name that is not UTF-8 from here.
const octal = (latin1) => [...latin1].map((c) => (c.charCodeAt(0) >= 0x80 ? `\\0${c.charCodeAt(0).toString(8)}` : c)).join('');
const shell = (dir, script, ...latin1) =>
  execFileSync('/bin/sh', ['-c', script, 'sh', ...latin1.map(octal)], { cwd: dir, encoding: 'utf8' });

// Folder names alike but for bytes that are not UTF-8, with the name each is shown under.
const FOLDERS = [
  { bytes: 'r\xff', shown: 'r\udcff' },
  { bytes: 'r\xef\xbf\xbd', shown: 'r\ufffd' },
  { bytes: 'r\xed\xb2\x80', shown: 'r\udced\udcb2\udc80' },
  { bytes: 'r\x80 ', shown: 'r\udc80 ' },
];

test('gitOpen: a repository in a folder that is not UTF-8 is that very one, and its twin keeps its change', async () => {
  const base = fresh('roots');
  fs.mkdirSync(base);
  for (const folder of FOLDERS) {
    const made = repo();
    fs.mkdirSync(`${made}/sub`);
    fs.writeFileSync(`${made}/a.txt`, `changed in ${folder.shown}\n`);
    fs.renameSync(made, at(base, folder.bytes));
  }
  const changed = (folder) => readAt(base, `${folder.bytes}/a.txt`) !== 'one\n';

  const roots = [];
  for (const folder of FOLDERS) {
    const root = `${base}/${folder.shown}`;
    for (const opened of [root, `${root}/sub`, `${root}/sub/`]) {
      assert.equal(await m.gitOpen(opened), root, JSON.stringify(opened));
    }
    assert.equal(m.gitRoot(), root);
    const status = await m.gitStatus();
    assert.equal(status.root, root);
    assert.deepEqual(status.unstaged.map((c) => [c.path, c.absolutePath]), [['a.txt', `${root}/a.txt`]], folder.shown);
    assert.equal((await m.gitShowFile('HEAD', 'a.txt')), 'one\n');
    assert.equal(m.gitContains(`${root}/a.txt`), true);

    // The discard restores this folder's file alone: each twin opened later still has its change.
    assert.deepEqual(await m.gitDiscard(['a.txt']), { ok: true }, folder.shown);
    assert.deepEqual(FOLDERS.map(changed), FOLDERS.map((f) => !roots.includes(f.shown) && f !== folder), folder.shown);
    roots.push(folder.shown);
  }
  assert.deepEqual(entries(base), FOLDERS.map((f) => f.bytes).sort(), 'no folder was made');

  // gitInit opens the repository it made, there and nowhere else.
  const made = `${base}/i\udcfe`;
  fs.mkdirSync(at(base, 'i\xfe'));
  assert.equal(await m.gitInit(made), made);
  assert.ok(fs.existsSync(at(base, 'i\xfe/.git')));
  assert.deepEqual(entries(base), [...FOLDERS.map((f) => f.bytes), 'i\xfe'].sort());
});

test('worktrees in folders that are not UTF-8: listed, checked, marked active and discarded each as itself', async () => {
  const dir = repo();
  const base = fresh('worktrees');
  fs.mkdirSync(base);
  // [folder bytes, shown, branch or null for a detached one, untracked files it holds]
  const TREES = [
    ['wt\x80', 'wt\udc80', 'eighty', 1],
    ['wt\x81', 'wt\udc81', null, 2],
    ['wt\xef\xbf\xbd', 'wt\ufffd', 'twin', 3],
  ];
  for (const [bytes, , branch, files] of TREES) {
    const where = `${base}/${bytes}`;
    if (branch) shell(dir, 'git worktree add -q -b "$2" "$(printf %b "$1")"', where, branch);
    else shell(dir, 'git worktree add -q --detach "$(printf %b "$1")"', where);
    for (let i = 0; i < files; i++) fs.writeFileSync(at(base, `${bytes}/new-${i}.txt`), 'x\n');
  }
  await m.gitOpen(dir);
  const shownPath = (shown) => `${base}/${shown}`;

  const listed = await m.gitWorktrees();
  assert.deepEqual(listed.map((w) => w.path).sort(), [dir, ...TREES.map(([, shown]) => shownPath(shown))].sort());
  assert.equal(new Set(listed.map((w) => w.path)).size, listed.length, 'two folders never share a name');

  for (const [, shown, branch, files] of TREES) {
    const check = await m.gitWorktreeCheck(shownPath(shown));
    assert.deepEqual([check.path, check.branch ?? null, check.changed], [shownPath(shown), branch, files], shown);
    // The row marked active is the one whose folder holds the path, and only that one.
    const rows = await m.gitWorktreeRows(`${shownPath(shown)}/deeper`);
    assert.deepEqual(rows.filter((r) => r.active).map((r) => [r.path, r.name, r.summary.changed]),
      [[shownPath(shown), branch ?? shown, files]], shown);
    // A path holding a NUL names no folder, though the kernel would read it as this one.
    for (const cut of [`${shownPath(shown)}\u0000x`, `${shownPath(shown)}\u0000/deeper`]) {
      const none = await m.gitWorktreeCheck(cut);
      assert.deepEqual([none.path, none.branch, none.changed, none.safe], [cut, undefined, 0, false], JSON.stringify(cut));
      assert.deepEqual((await m.gitWorktreeCheckIn(dir, cut)).branch, undefined, JSON.stringify(cut));
      assert.deepEqual((await m.gitWorktreeRows(cut)).filter((r) => r.active), [], JSON.stringify(cut));
    }
  }
  assert.equal(m.gitWorktreeDefaultRoot(`${base}/r\udcff`), `${base}/r\udcff-worktrees`);

  // Discarding the first removes that folder alone.
  assert.deepEqual(await m.gitWorktreeDiscard(shownPath('wt\udc80'), true), { ok: true });
  assert.deepEqual(entries(base), ['wt\x81', 'wt\xef\xbf\xbd']);
  assert.equal((await m.gitWorktreeCheck(shownPath('wt\udc80'))).branch, undefined, 'a folder that is gone is no worktree');
  assert.deepEqual((await m.gitWorktrees()).map((w) => w.path).sort(), [dir, shownPath('wt\udc81'), shownPath('wt\ufffd')].sort());
  assert.deepEqual(fs.readdirSync(at(base, 'wt\xef\xbf\xbd')).sort(), ['.git', 'a.txt', 'new-0.txt', 'new-1.txt', 'new-2.txt']);
});

test('detection below a root lists and joins child folders as bytes: each project once, under its own name', async () => {
  // [folder bytes, shown, project name in package.json]
  const PROJECTS = [
    ['p\x80', 'p\udc80', 'eighty'],
    ['p\xed\xb2\x80', 'p\udced\udcb2\udc80', 'surrogate'],
    ['p\xef\xbf\xbd', 'p\ufffd', 'real'],
  ];
  for (const present of [PROJECTS, PROJECTS.slice(0, 2)]) {
    const base = fresh('detect');
    fs.mkdirSync(base);
    for (const [bytes, , name] of present) {
      fs.mkdirSync(at(base, bytes));
      fs.writeFileSync(at(base, `${bytes}/package.json`), JSON.stringify({ name, scripts: { build: 'x' } }));
    }
    const found = await m.detectWorkspace(base, 1);
    const want = present.map(([, shown, name]) => [`${base}/${shown}`, name]);
    assert.deepEqual(found.map((p) => [p.rootPath, p.name]).sort(), want.sort(), `${present.length} folders`);
    assert.equal(new Set(found.map((p) => p.id)).size, found.length, 'each project keeps an id of its own');
    for (const project of found) {
      const again = await m.detectProjectAs(project.rootPath, 'node');
      assert.deepEqual(again.map((p) => [p.rootPath, p.name, p.id]), [[project.rootPath, project.name, project.id]]);
    }
    assert.deepEqual(entries(base), present.map(([bytes]) => bytes).sort(), 'nothing was made');
  }

  // A project named by its folder alone shows the folder's name as names are shown.
  const base = fresh('detect');
  fs.mkdirSync(base);
  for (const bytes of ['q\x80', 'q\x81']) {
    fs.mkdirSync(at(base, bytes));
    fs.writeFileSync(at(base, `${bytes}/Cargo.toml`), '[workspace]\n');
  }
  const found = await m.detectWorkspace(base, 1);
  assert.deepEqual(found.map((p) => [p.rootPath, p.name]).sort(), [[`${base}/q\udc80`, 'q\udc80'], [`${base}/q\udc81`, 'q\udc81']]);
});

test('a file at a revision is read by its long name, which git would otherwise try as a file name', async () => {
  const dir = repo();
  // [name bytes, shown]: the revision and the name together pass the 255 bytes of a file name.
  const NAMES = [
    ['x'.repeat(251), 'x'.repeat(251)],
    ['y'.repeat(215), 'y'.repeat(215)],
    [`${'z'.repeat(240)}\xff\xfe`, `${'z'.repeat(240)}\udcff\udcfe`],
    [`long/${'w'.repeat(250)}`, `long/${'w'.repeat(250)}`],
    ['short\xff', 'short\udcff'],
    // Names git would read as an index stage or a message search after the empty revision.
    ['1:x', '1:x'],
    ['2:x\xff', '2:x\udcff'],
  ];
  fs.mkdirSync(`${dir}/long`);
  for (const [bytes] of NAMES) fs.writeFileSync(at(dir, bytes), `first ${bytes.length}\n`);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'long');
  const first = git(dir, 'rev-parse', 'HEAD');
  for (const [bytes] of NAMES) fs.writeFileSync(at(dir, bytes), `second ${bytes.length}\n`);
  git(dir, 'commit', '-q', '-am', 'again');
  const second = git(dir, 'rev-parse', 'HEAD');
  for (const [bytes] of NAMES) fs.writeFileSync(at(dir, bytes), `staged ${bytes.length}\n`);
  git(dir, 'add', '-A');
  await m.gitOpen(dir);

  for (const [bytes, shown] of NAMES) {
    const n = bytes.length;
    assert.deepEqual(await m.gitFileAtCommit(second, shown), { before: `first ${n}\n`, after: `second ${n}\n` }, shown);
    assert.deepEqual(await m.gitFileAtCommit(first, shown), { before: '', after: `first ${n}\n` }, shown);
    assert.equal(await m.gitShowFile('HEAD', shown), `second ${n}\n`, shown);
    assert.equal(await m.gitShowFile('HEAD~1', shown), `first ${n}\n`, shown);
    assert.equal(await m.gitShowFile('', shown), `staged ${n}\n`, shown);
    // The staged version, which a partial stage compares with before it writes.
    assert.deepEqual(await m.gitStageContent(shown, `partly ${n}\n`, `staged ${n}\n`), { ok: true }, shown);
    assert.equal(shell(dir, 'git cat-file blob ":0:$(printf %b "$1")"', bytes), `partly ${n}\n`, shown);
  }
  // A name that is no file at that revision, or names a folder, reads as none; so does a revision
  // that would move where git splits "<rev>:<path>" and name another file ("HEAD:long" and
  // "x"[...] would read "long:x"[...] at HEAD, were there one).
  fs.writeFileSync(`${dir}/long:x`, 'colon\n');
  fs.writeFileSync(`${dir}/:x`, 'leading colon\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'colons');
  for (const [rev, name] of [['HEAD', 'missing.txt'], ['HEAD', 'long'], [first, 'a.txt\u0000x'], ['-p', 'a.txt'],
    ['--batch', 'a.txt'], ['HEAD:long', 'x'], ['HEAD:', 'x'], [':', 'x'], [':/colons', 'x'], ['HEAD@{', '0}:x'],
    [':4', 'a.txt']]) {
    assert.equal(await m.gitShowFile(rev, name), null, `${rev}:${name}`);
  }
  assert.deepEqual(await m.gitFileAtCommit('HEAD:long', 'x'), { before: '', after: '' });
  assert.deepEqual(await m.gitFileAtCommit(first, 'missing.txt'), { before: '', after: '' });
  // Colons inside braces are the revision's own, and an index stage reads the index.
  assert.equal(await m.gitShowFile('HEAD^{/colon[s]:?}', ':x'), 'leading colon\n');
  assert.equal(await m.gitShowFile(':0', 'long:x'), 'colon\n');
});

test('a search root or a touched path holding a NUL is refused: it names no folder', async () => {
  const base = fresh('search');
  for (const folder of ['inside', 'outside']) {
    fs.mkdirSync(`${base}/${folder}/sub`, { recursive: true });
    fs.writeFileSync(`${base}/${folder}/sub/needle.txt`, 'needle\n');
  }
  const text = { query: 'needle', caseSensitive: true, wholeWord: false, regex: false, fileMask: '' };
  const inside = `${base}/inside`;
  for (const root of [`${base}/outside\u0000x`, `${inside}/sub\u0000/x`, `${base}/\u0000`]) {
    for (const [what, call] of [
      ['searchText', () => m.searchText([inside, root], text)],
      ['searchFiles', () => m.searchFiles([root], 'needle')],
      ['findFilesNamed', () => m.findFilesNamed([root], ['needle.txt'])],
      ['searchWarm', () => m.searchWarm([inside, root])],
      ['searchTouched', () => m.searchTouched([`${root}/needle.txt`])],
    ]) {
      assert.throws(call, { code: 'InvalidArg', message: /NUL/ }, `${what} ${JSON.stringify(root)}`);
    }
  }
  // The same roots without the NUL still search.
  assert.deepEqual((await m.findFilesNamed([inside], ['needle.txt'])).map((l) => l.map((f) => f.path)),
    [[`${inside}/sub/needle.txt`]]);
});

test('a patch names its file whatever core.quotePath says: applying it changes that file, never its twin', async () => {
  for (const quotePath of ['false', 'true']) {
    for (const staged of [false, true]) {
      const dir = repo();
      const TWINS = [['n\xff', 'n\udcff'], ['n\xef\xbf\xbd', 'n\ufffd'], ['n\xc3', 'n\udcc3']];
      for (const [bytes] of TWINS) fs.writeFileSync(at(dir, bytes), 'one\n');
      git(dir, 'add', '-A');
      git(dir, 'commit', '-q', '-m', 'twins');
      git(dir, 'config', 'core.quotePath', quotePath);
      for (const [bytes] of TWINS) fs.writeFileSync(at(dir, bytes), 'two\n');
      if (staged) git(dir, 'add', '-A');
      await m.gitOpen(dir);
      for (const [i, [bytes, shown]] of TWINS.entries()) {
        const what = `${shown} quotePath=${quotePath} staged=${staged}`;
        const patch = await m.gitDiffPatch(shown, staged);
        assert.match(patch, /^-one\n\+two\n/m, what);
        // Taking the change back restores this file alone.
        assert.deepEqual(await m.gitApplyPatch(patch, true, staged), { ok: true }, what);
        const left = staged ? (await m.gitStatus()).staged : (await m.gitStatus()).unstaged;
        assert.deepEqual(left.map((c) => c.path).sort(), TWINS.slice(i + 1).map(([, s]) => s).sort(), what);
        if (!staged) assert.deepEqual(TWINS.map(([b]) => readAt(dir, b)), TWINS.map((_, j) => (j <= i ? 'one\n' : 'two\n')), what);
      }
    }
  }

  // A patch the host writes names a file as the module shows it.
  const dir = repo();
  const TWINS = [['n\xff', 'n\udcff'], ['n\xef\xbf\xbd', 'n\ufffd'], ['n\xed\xb2\x80', 'n\udced\udcb2\udc80']];
  for (const [bytes] of TWINS) fs.writeFileSync(at(dir, bytes), 'one\n');
  await m.gitOpen(dir);
  const written = (shown) => `--- a/${shown}\n+++ b/${shown}\n@@ -1 +1 @@\n-one\n+two\n`;
  for (const [i, [, shown]] of TWINS.entries()) {
    assert.deepEqual(await m.gitApplyPatch(written(shown), false, false), { ok: true }, shown);
    assert.deepEqual(TWINS.map(([b]) => readAt(dir, b)), TWINS.map((_, j) => (j <= i ? 'two\n' : 'one\n')), shown);
  }
  assert.throws(() => m.gitApplyPatch(written('n\ud800'), false, false), { code: 'InvalidArg' });
});

test('a file or folder at the root named like a revision leaves the reads and resets of that revision alone', async () => {
  const dir = repo();
  git(dir, 'branch', 'docs');
  const second = commit(dir, 'second', 'b.txt', 'b\n');
  const first = git(dir, 'rev-parse', 'HEAD~1');
  fs.mkdirSync(`${dir}/docs`);
  for (const name of ['docs/x.txt', 'HEAD', 'main', second, 'HEAD~1', 'docs..main']) fs.writeFileSync(`${dir}/${name}`, 'x\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'named like revisions');
  const head = git(dir, 'rev-parse', 'HEAD');
  await m.gitOpen(dir);
  const subjects = (commits) => commits.map((c) => c.subject);

  assert.deepEqual(subjects(await m.gitLog(10, 'main')), ['named like revisions', 'second', 'first']);
  assert.deepEqual(subjects(await m.gitLog(10, 'HEAD~1')), ['second', 'first']);
  assert.deepEqual(subjects(await m.gitLogGraph(10, 'docs')), ['first']);
  assert.deepEqual(await m.gitSubjects('docs..main'), ['second', 'named like revisions']);
  assert.deepEqual((await m.gitCommitDetail(second)).files.map((f) => f.path), ['b.txt']);
  assert.deepEqual(subjects(await m.gitFirstPush(10)), ['named like revisions', 'second', 'first']);
  assert.equal(await m.gitUnmergedCommits('main'), 2);

  fs.writeFileSync(`${dir}/a.txt`, 'changed\n');
  assert.deepEqual(await m.gitReset('hard', 'HEAD'), { ok: true, output: `HEAD is now at ${head.slice(0, 7)} named like revisions` });
  assert.equal(readAt(dir, 'a.txt'), 'one\n');
  assert.equal((await m.gitSquash('HEAD~1', 'squashed')).ok, true);
  assert.deepEqual(subjects(await m.gitLog(10, 'HEAD')), ['squashed', 'second', 'first']);
  assert.equal(git(dir, 'rev-parse', 'HEAD~1'), second);
  assert.equal(git(dir, 'rev-parse', 'HEAD~2'), first);
});

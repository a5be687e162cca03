// The search functions through the built module, over real temporary trees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { sanitized } from './fixtures/peer-env.mjs';
import { untilIndexed } from './fixtures/search-index.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

let base;
before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-search-')));
});
after(() => fs.rmSync(base, { recursive: true, force: true }));

// A fresh tree per test: the holder keeps one index per process, so tests never share roots.
function tree(name, files) {
  const root = path.join(base, name);
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
  fs.mkdirSync(root, { recursive: true });
  return root;
}

const options = (query, extra = {}) => ({ query, caseSensitive: false, wholeWord: false, regex: false, fileMask: '', ...extra });

test('searchText resolves with one compact JSON text in the host order', async () => {
  const root = tree('order', { 'b.txt': 'say "hi"\n', 'a/c.ts': 'x\n\tHI there\n' });
  const text = await m.searchText([root], options('hi'));
  assert.equal(typeof text, 'string');
  assert.ok(!/\s"|":\s/.test(text.replace(/"text":"[^"]*"/g, '')), text);
  const outcome = JSON.parse(text);
  assert.deepEqual(Object.keys(outcome), ['results', 'fileCount', 'matchCount', 'filesScanned', 'truncated', 'elapsedMs']);
  assert.deepEqual(outcome.results.map((r) => r.relative), ['a/c.ts', 'b.txt']);
  assert.deepEqual(Object.keys(outcome.results[0]), ['path', 'name', 'relative', 'matches']);
  assert.deepEqual(outcome.results[0].matches, [{ line: 2, column: 2, length: 2, text: 'HI there', start: 0 }]);
  assert.equal(outcome.results[0].path, path.join(root, 'a/c.ts'));
  assert.equal(outcome.fileCount, 2);
  assert.equal(outcome.matchCount, 2);
  assert.equal(outcome.truncated, false);
  assert.equal(typeof outcome.elapsedMs, 'number');

  const refused = await m.searchText([root], options('(open', { regex: true }));
  assert.match(refused, /"truncated":false,"error":"[^"]+","elapsedMs":/);
  assert.deepEqual(Object.keys(JSON.parse(refused)), ['results', 'fileCount', 'matchCount', 'filesScanned', 'truncated', 'error', 'elapsedMs']);
});

test('a many-match outcome crosses whole, and the next, shorter one carries nothing of it', async () => {
  // Lines of varying widths with two- and three-byte characters, so that the text's pieces end
  // inside and beside them; a second tree is ASCII but for one line in the middle.
  const line = (i) => `${'é'.repeat(i % 5)}caf✓ ${i}${'x'.repeat(i % 13)}`;
  const lines = Array.from({ length: 3000 }, (_, i) => line(i));
  const root = tree('many', { 'a.txt': lines.slice(0, 1500).join('\n'), 'b/c.txt': lines.slice(1500).join('\n') });
  const mostly = Array.from({ length: 3000 }, (_, i) => (i === 1500 ? `caf ✓${i}` : `caf ${i}`));
  const plain = tree('many-ascii', { 'p.txt': mostly.join('\n') });
  for (const [where, query, expected] of [[root, 'caf✓', lines], [plain, 'caf', mostly], [root, 'caf✓ 2999', null]]) {
    const text = await m.searchText([where], options(query));
    assert.ok(text.length > 0);
    const outcome = JSON.parse(text);
    assert.equal(JSON.stringify(outcome), text);  // compact, nothing added or lost at a joint
    const texts = outcome.results.flatMap((r) => r.matches.map((x) => x.text));
    if (expected) assert.deepEqual(texts, expected);
    if (expected === lines) {
      assert.deepEqual(outcome.results[1].matches[1], { line: 2, column: 1501 % 5 + 1, length: 4, text: line(1501), start: 1501 % 5 });
    }
    assert.equal(outcome.matchCount, query === 'caf✓ 2999' ? 1 : 3000);
  }
});

test('option and argument errors throw before any promise exists', () => {
  const root = tree('errors', { 'a.txt': 'a' });
  const cases = [
    [() => m.searchText([root], { query: 'a', caseSensitive: false, wholeWord: false, regex: false }), { code: 'InvalidArg', message: 'Missing field `fileMask`' }],
    [() => m.searchText([root], options('a', { caseSensitive: 'no' })), { message: /on TextSearchOptions\.caseSensitive$/ }],
    [() => m.searchText([root], options('a', { maxResults: 'many' })), { message: /on TextSearchOptions\.maxResults$/ }],
    [() => m.searchText(root, options('a')), { code: 'ArrayExpected' }],
    [() => m.searchText([root]), { code: 'ObjectExpected' }],
    [() => m.searchFiles([root]), { code: 'StringExpected' }],
    [() => m.searchFiles([root], 'a', 'ten'), { code: 'NumberExpected' }],
    [() => m.findFilesNamed([root], 'a.txt'), { code: 'ArrayExpected' }],
    [() => m.searchWarm([1]), { code: 'StringExpected' }],
    [() => m.searchTouched('a'), { code: 'ArrayExpected' }],
  ];
  for (const [call, expected] of cases) assert.throws(call, expected);
});

test('maxResults null means no limit', async () => {
  const root = tree('limits', { 'a.txt': 'x', 'b.txt': 'x', 'c.txt': 'x' });
  const all = JSON.parse(await m.searchText([root], options('x', { maxResults: null })));
  assert.equal(all.fileCount, 3);
  const one = JSON.parse(await m.searchText([root], options('x', { maxResults: 1 })));
  assert.equal(one.fileCount, 1);
  assert.equal(one.truncated, true);
});

test('a new searchText supersedes the running one, which resolves empty and truncated', async () => {
  // The second call has to come while the first still runs. A JS thread held up between the two
  // calls on a loaded machine lets the first end before it: that one must then be whole, never a
  // part that looks complete, and a fresh tree gives the second call another chance.
  let superseded = false;
  for (let attempt = 0; attempt < 3 && !superseded; attempt++) {
    const files = {};
    for (let i = 0; i < 4000; i++) files[`d${i % 40}/f${i}.txt`] = `needle ${i}\n`;
    const big = tree(`supersede-${attempt}`, files);
    const first = m.searchText([big], options('needle'));
    const second = m.searchText([big], options('needle'));
    const [a, b] = (await Promise.all([first, second])).map((t) => JSON.parse(t));
    assert.equal(b.fileCount, 4000);
    assert.equal(b.truncated, false);
    if (a.truncated) {
      // Whether it was still waiting for the index or already searching it, it gives nothing.
      assert.deepEqual([a.results, a.fileCount, a.matchCount], [[], 0, 0]);
      superseded = true;
    } else {
      assert.equal(a.fileCount, 4000);
    }
  }
  assert.ok(superseded, 'the first search ended whole in every try');
});

test('a call that fails its argument checks cancels no running search', async () => {
  const files = {};
  for (let i = 0; i < 3000; i++) files[`d${i % 30}/f${i}.txt`] = `needle ${i}\n`;
  const big = tree('no-supersede', files);
  const running = m.searchText([big], options('needle'));
  assert.throws(() => m.searchText([big], { query: 'needle' }), { code: 'InvalidArg' });
  const outcome = JSON.parse(await running);
  assert.equal(outcome.fileCount, 3000);
  assert.equal(outcome.truncated, false);
});

test('searchFiles ranks names and cuts at 40 by default; FileMatch has three members', async () => {
  const files = { 'main.ts': '', 'Main.java': '', 'domain.ts': '' };
  for (let i = 0; i < 45; i++) files[`many/item-${i}.c`] = '';
  const root = tree('names', files);
  const ranked = await m.searchFiles([root], ' Main ');
  assert.deepEqual(ranked.map((f) => f.relative), ['main.ts', 'Main.java', 'domain.ts']);
  assert.deepEqual(Object.keys(ranked[0]), ['path', 'name', 'relative']);
  assert.deepEqual(ranked[0], { path: path.join(root, 'main.ts'), name: 'main.ts', relative: 'main.ts' });
  assert.equal((await m.searchFiles([root], 'item')).length, 40);
  assert.equal((await m.searchFiles([root], 'item', 3)).length, 3);
});

test('findFilesNamed answers the first 64 names, 5 per name by default', async () => {
  const files = {};
  for (let i = 0; i < 7; i++) files[`d${i}/same.txt`] = '';
  const root = tree('exact', files);
  const names = ['same.txt', ...Array.from({ length: 69 }, (_, i) => `n${i}`)];
  const found = await m.findFilesNamed([root], names);
  assert.equal(found.length, 64);
  assert.equal(found[0].length, 5);
  assert.deepEqual(found[1], []);
  assert.equal((await m.findFilesNamed([root], ['same.txt'], 2))[0].length, 2);
});

test('two searchWarm calls make one build: a change reported between them still counts', async () => {
  const root = tree('warm', { 'f.txt': 'before-marker\n', 'g.txt': 'other\n' });
  const file = path.join(root, 'f.txt');
  const stamp = new Date('2020-01-01T00:00:00Z');
  fs.utimesSync(file, stamp, stamp);
  assert.equal(m.searchWarm([root]), undefined);
  assert.equal(m.searchTouched([file]), undefined);
  m.searchWarm([root]);  // a second build would drop the change reported above
  await sleep(500);
  // Same size and time: only the reported change makes the index read the file again.
  fs.writeFileSync(file, 'after--marker\n');
  fs.utimesSync(file, stamp, stamp);
  const outcome = JSON.parse(await m.searchText([root], options('after--marker')));
  assert.deepEqual(outcome.results.map((r) => r.relative), ['f.txt']);
});

test('the index answers like a walk while files change', async () => {
  const root = tree('fresh', { 'a.txt': 'alpha\n', 'node_modules/m.js': 'alpha\n' });
  const first = JSON.parse(await m.searchText([root], options('alpha')));
  assert.deepEqual(first.results.map((r) => r.relative), ['a.txt']);
  fs.writeFileSync(path.join(root, 'b.txt'), 'alphabet\n');
  m.searchTouched([path.join(root, 'b.txt')]);
  const second = JSON.parse(await m.searchText([root], options('alphab')));
  assert.deepEqual(second.results.map((r) => r.relative), ['b.txt']);
  assert.deepEqual((await m.searchFiles([root], 'b.t')).map((f) => f.name), ['b.txt']);
});

// A rule file saved through saveFile, or reported as a watcher reports a write, rules the very
// next search over the index; one written and never reported is found with the re-check that
// follows the half-second window, when the search looks at the disk again.
test('a changed ignore file reaches the very next search over the index once saved or reported', async () => {
  const files = { '.gitignore': '', 'keep.md': 'needle\n', 'sub/keep.md': 'needle\n' };
  for (let i = 0; i < 12; i++) {
    files[`t${i}.txt`] = 'needle\n';
    files[`sub/s${i}.txt`] = 'needle\n';
  }
  const root = tree('rules', files);
  assert.equal(spawnSync('git', ['init', '-q'], { cwd: root }).status, 0);
  m.setRoots([root]);
  const all = Object.keys(files).filter((f) => !f.endsWith('.gitignore')).sort();
  const found = async () => JSON.parse(await m.searchText([root], options('needle'))).results.map((r) => r.relative).sort();
  const without = (pattern) => all.filter((f) => !pattern.test(f));
  await untilIndexed(m, root);
  assert.deepEqual(await found(), all);

  const rules = path.join(root, '.gitignore');
  const nested = path.join(root, 'sub', '.gitignore');
  const exclude = path.join(root, '.git', 'info', 'exclude');
  const excludeBefore = fs.readFileSync(exclude, 'utf8');
  // The same nested file as a host reaches it through a link to its folder from outside the root.
  const linked = path.join(base, 'rules-sub-link', '.gitignore');
  fs.symlinkSync(path.join(root, 'sub'), path.dirname(linked));
  // As the watcher reports what another program did.
  const reported = (file, change) => () => { change(); m.searchTouched([file]); };
  const steps = [
    ['saveFile adds a rule', () => m.saveFile(rules, '*.txt\n'), /\.txt$/],
    ['saveFile takes it out again', () => m.saveFile(rules, ''), null],
    ['a reported write adds a rule', reported(rules, () => fs.writeFileSync(rules, '*.txt\n')), /\.txt$/],
    ['a reported write takes it out again', reported(rules, () => fs.writeFileSync(rules, '')), null],
    ['saveFile makes a nested file', () => m.saveFile(nested, '*.txt\n'), /^sub\/.*\.txt$/],
    ['the nested file goes, reported', reported(nested, () => fs.rmSync(nested)), null],
    ['a nested file is written and reported', reported(nested, () => fs.writeFileSync(nested, '*.txt\n')), /^sub\/.*\.txt$/],
    ['the nested file goes again', reported(nested, () => fs.rmSync(nested)), null],
    ['saveFile through a link to its folder makes the nested file', () => m.saveFile(linked, '*.txt\n'), /^sub\/.*\.txt$/],
    ['the nested file goes, reported through the link', reported(linked, () => fs.rmSync(nested)), null],
    ['info/exclude gains a rule', reported(exclude, () => fs.writeFileSync(exclude, `${excludeBefore}t1*.txt\n`)), /^t1\d*\.txt$/],
    ['info/exclude loses it', reported(exclude, () => fs.writeFileSync(exclude, excludeBefore)), null],
  ];
  for (const [name, change, hidden] of steps) {
    const outcome = await change();
    if (outcome) assert.deepEqual(outcome, { ok: true }, name);
    assert.deepEqual(await found(), hidden ? without(hidden) : all, name);
  }
  // File-name searches take the same index.
  assert.deepEqual(await m.saveFile(rules, '*.txt\n'), { ok: true });
  assert.deepEqual((await m.searchFiles([root], 'txt')).map((f) => f.relative), []);

  // Never reported: a search once the window has passed sees it; until then each search uses the
  // index as it is.
  fs.writeFileSync(rules, '');
  let answer;
  for (let i = 0; i < 200 && (answer = await found()).length !== all.length; i++) await sleep(50);
  assert.deepEqual(answer, all);
  assert.equal((await m.searchFiles([root], 's1.txt', 100)).some((f) => f.relative === 'sub/s1.txt'), true);
});

test('the first searchText walks for its answer while the index builds; later searches use the index', async () => {
  const files = { 'f.txt': 'v0000-marker\n' };
  for (let i = 0; i < 200; i++) files[`d${i % 10}/g${i}.txt`] = `other ${i}\n`;
  const root = tree('first', files);
  const file = path.join(root, 'f.txt');
  const stamp = new Date('2020-01-01T00:00:00Z');
  fs.utimesSync(file, stamp, stamp);
  const first = JSON.parse(await m.searchText([root], options('v0000-marker')));
  assert.deepEqual(first.results.map((r) => r.relative), ['f.txt']);
  assert.equal(first.filesScanned, 201);
  // Rewritten with the same size and time and never reported: a walk reads the new text, only an
  // index still holds an older one. So the first miss shows that the index answered.
  let served = false;
  for (let i = 1; i < 1200 && !served; i++) {
    const text = `v${String(i).padStart(4, '0')}-marker`;
    fs.writeFileSync(file, `${text}\n`);
    fs.utimesSync(file, stamp, stamp);
    const outcome = JSON.parse(await m.searchText([root], options(text)));
    served = outcome.fileCount === 0;
    if (!served) await sleep(50);
  }
  assert.ok(served, 'no search was answered by the index');
  // Once reported, the change reaches the index.
  m.searchTouched([file]);
  const text = fs.readFileSync(file, 'utf8').trim();
  assert.equal(JSON.parse(await m.searchText([root], options(text))).fileCount, 1);
});

// Runs `body` in a child of its own, with at most 128 descriptors: descriptors are used up to the
// limit there, which the rest of this suite needs. `starve()` takes every free descriptor, `free()`
// gives them back, `search()` resolves a parsed searchText for "needle" under ROOT, `say(value)`
// prints a line; the child's lines come back.
function starved(root, body) {
  const source = `
    import fs from 'node:fs';
    import { createRequire } from 'node:module';
    const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
    const held = [];
    const starve = () => { try { for (;;) held.push(fs.openSync('/dev/null', 'r')); } catch {} };
    const free = () => { for (const fd of held.splice(0)) fs.closeSync(fd); };
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const options = { query: 'needle', caseSensitive: true, wholeWord: false, regex: false, fileMask: '' };
    const search = async () => JSON.parse(await m.searchText([process.env.ROOT], options));
    const say = (value) => console.log(JSON.stringify(value));
    ${body}
  `;
  const r = spawnSync('/bin/sh', ['-c', 'ulimit -n 128 && exec "$0" --input-type=module -e "$1"', process.execPath, source], {
    env: { ...process.env, ROOT: root }, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim().split('\n').map((line) => JSON.parse(line));
}

// Skipped sanitized: the sanitizer runtime probes memory through a pipe, and with no descriptor
// free it reports each such probe as a fault of its own.
test('a search while no descriptor is free says it may be incomplete, and the index built meanwhile never hides files once they are free', { skip: sanitized }, () => {
  const root = tree('no-descriptors', { 'deep/f.txt': 'needle\n' });
  const [starvedOutcome, found] = starved(root, `
    starve();
    // Its walk cannot open the root, and it starts a build that cannot either.
    const outcome = await search();
    say({ fileCount: outcome.fileCount, truncated: outcome.truncated });
    await sleep(1500);  // the build ends meanwhile
    free();
    say((await search()).results.map((r) => r.relative));
  `);
  assert.deepEqual(starvedOutcome, { fileCount: 0, truncated: true });
  assert.deepEqual(found, ['deep/f.txt']);
});

test('a refresh that cannot read metadata for want of descriptors keeps the files it knew', { skip: sanitized }, () => {
  const root = tree('no-descriptors-refresh', { 'deep/f.txt': 'needle\n', 'deep/g.txt': 'other\n' });
  const [warm, found] = starved(root, `
    m.searchWarm([process.env.ROOT]);
    await sleep(800);  // built, past the re-check window, not yet due for a re-listing
    say((await search()).results.map((r) => r.relative));
    await sleep(700);
    starve();
    await search();  // refreshes the index while no folder can be opened
    free();
    say((await search()).results.map((r) => r.relative));
  `);
  assert.deepEqual(warm, ['deep/f.txt']);
  assert.deepEqual(found, ['deep/f.txt']);
});

// Switching roots while builds run, in a child of its own (the holder is one per process): 40
// searchWarm calls and then 15 searchText calls 20 ms apart, alternating between a tree of 2,000
// files and a one-file one. The child samples its own threads (all of them, and those of builds,
// which carry the build thread's name) and descriptors from /proc every 5 ms. One build runs at a
// time, with a thread per processor at most for its walk or its reading; every build asked for in
// turn used to run to its end beside the others (a search keeps them paused, holding their walks'
// threads and folders).
test('switching roots back and forth keeps one build running: threads and descriptors stay bounded', async () => {
  const files = {};
  for (let d = 0; d < 40; d++) for (let f = 0; f < 50; f++) files[`d${d}/f${f}.txt`] = `line ${f} needle\n`.repeat(20);
  const large = tree('switch-large', files);
  const small = tree('switch-small', { 'a.txt': 'needle\n' });
  const source = `
    import fs from 'node:fs';
    import os from 'node:os';
    import { createRequire } from 'node:module';
    const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
    const roots = JSON.parse(process.env.ROOTS);
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const count = (dir) => fs.readdirSync(dir).length;
    const building = () => fs.readdirSync('/proc/self/task').filter((tid) => {
      try { return fs.readFileSync('/proc/self/task/' + tid + '/comm', 'utf8').trim() === 'tovran-build'; } catch { return false; }
    }).length;
    const options = { query: 'needle', caseSensitive: true, wholeWord: false, regex: false, fileMask: '' };
    // searchText calls in flight now, and the most there have been since the loop began.
    const calls = { now: 0, most: 0 };
    async function peak(loop) {
      await sleep(200);
      const start = { threads: count('/proc/self/task'), fds: count('/proc/self/fd') };
      const most = { ...start, building: 0 };
      const samples = [];
      const timer = setInterval(() => {
        const sample = { threads: count('/proc/self/task'), fds: count('/proc/self/fd'), building: building(), calls: { ...calls } };
        samples.push(sample);
        for (const key of ['threads', 'fds', 'building']) most[key] = Math.max(most[key], sample[key]);
      }, 5);
      const answers = await loop();
      await sleep(300);
      clearInterval(timer);
      return { start, most, samples, answers };
    }
    const warm = await peak(async () => {
      for (let i = 0; i < 40; i++) { m.searchWarm([roots[i % 2]]); await sleep(20); }
    });
    const text = await peak(async () => {
      const made = [];
      for (let i = 0; i < 15; i++) {
        calls.most = Math.max(calls.most, ++calls.now);
        made.push(m.searchText([roots[i % 2]], options).finally(() => calls.now--));
        await sleep(20);
      }
      return (await Promise.all(made)).map((t) => {
        const { fileCount, truncated } = JSON.parse(t);
        return { fileCount, truncated };
      });
    });
    console.log(JSON.stringify({ cpus: os.availableParallelism(), warm, text }));
  `;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', source], {
    env: { ...process.env, ROOTS: JSON.stringify([large, small]) }, encoding: 'utf8', timeout: 120000,
  });
  assert.equal(r.status, 0, r.stderr);
  const { cpus, warm, text } = JSON.parse(r.stdout);
  const report = JSON.stringify({ cpus, warm: { start: warm.start, most: warm.most }, text: { start: text.start, most: text.most } });
  for (const loop of [warm, text]) {
    // The build thread and its helpers, a joined helper perhaps still listed as the next starts.
    assert.ok(loop.most.building >= 1 && loop.most.building <= 2 * cpus + 2, report);
  }
  assert.ok(warm.most.threads <= warm.start.threads + 8 + 2 * cpus, report);
  assert.ok(warm.most.fds <= warm.start.fds + 8 + 4 * cpus, report);
  // Beside the build, each searchText call in flight holds a thread of the module's pool and its
  // walk's threads and folders, and may leave parked search threads behind (kept for 30 s): so
  // the bound follows the calls the sample saw in flight, and the most there had been, of which
  // more overlap the slower the machine.
  for (const sample of text.samples) {
    const seen = JSON.stringify({ cpus, start: text.start, sample });
    assert.ok(sample.threads - sample.building <= text.start.threads + 8 + 2 * cpus * sample.calls.most, seen);
    assert.ok(sample.fds <= text.start.fds + 16 + 4 * cpus + 4 * cpus * sample.calls.now, seen);
  }
  // Each call answers as before, from a walk or the index: whole, or cut short by the next call.
  text.answers.forEach((answer, i) => {
    if (!answer.truncated) assert.equal(answer.fileCount, i % 2 ? 1 : 2000, `call ${i}`);
  });
  assert.equal(text.answers.at(-1).truncated, false);
});

// Project detection through the built module: the folder test, workspace detection and detection
// of one folder as one kind, on small real trees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

let base;
const at = (...parts) => path.join(base, ...parts);
const write = (rel, text = '') => {
  fs.mkdirSync(path.dirname(at(rel)), { recursive: true });
  fs.writeFileSync(at(rel), text);
};

before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-detect-')));
  // A workspace holding an Android app and a Node folder, with nothing of its own but a readme.
  write('ws/README.md', '# workspace\n');
  write('ws/shop/settings.gradle.kts', 'rootProject.name = "Shop"\ninclude(":app")\n');
  write('ws/shop/app/build.gradle.kts', 'plugins { id("com.android.application") }\n');
  write('ws/shop/gradlew', '#!/bin/sh\n');
  write('ws/shop/app/src/main/AndroidManifest.xml', '<manifest/>\n');
  write('ws/web/package.json', '{"name": "web"}\n');
  write('ws/node_modules/dep/package.json', '{"name": "dep"}\n');
  write('ws/a/b/deep/package.json', '{"name": "deep"}\n');
  fs.mkdirSync(at('empty'));
  write('one/file.txt', 'x');
  write('both/pubspec.yaml', 'name: both\nflutter:\n');
  write('both/package.json', '{"name": "both"}\n');
  // Build files that would block or never end: a FIFO and a link to /dev/zero.
  write('hostile/settings.gradle', "include ':app' // com.android.application\n");
  execFileSync('mkfifo', [at('hostile/build.gradle.kts')]);
  fs.symlinkSync('/dev/zero', at('hostile/build.gradle'));
  fs.symlinkSync(at('ws'), at('link-to-ws'));
});
after(() => fs.rmSync(base, { recursive: true, force: true }));

test('arguments of the wrong type throw before any work starts', () => {
  const cases = [
    [() => m.isDirectory(1), 'StringExpected'],
    [() => m.isDirectory(), 'StringExpected'],
    [() => m.detectWorkspace(null), 'StringExpected'],
    [() => m.detectWorkspace(at('ws'), '2'), 'NumberExpected'],
    [() => m.detectProjectAs(at('ws')), 'StringExpected'],
    [() => m.detectProjectAs(at('ws'), 1), 'StringExpected'],
  ];
  for (const [call, code] of cases) assert.throws(call, { code }, call.toString());
});

test('isDirectory follows links and reads every failure as false', () => {
  assert.equal(m.isDirectory(at('ws')), true);
  assert.equal(m.isDirectory(at('link-to-ws')), true);
  assert.equal(m.isDirectory(at('one/file.txt')), false);
  assert.equal(m.isDirectory(at('missing')), false);
  assert.equal(m.isDirectory(at('hostile/build.gradle.kts')), false);
  assert.equal(m.isDirectory(`${at('ws')}\0/etc`), false);
  assert.equal(m.isDirectory(''), false);
});

test('a workspace with an Android app and a Node folder gives both, depth first by name', async () => {
  const projects = await m.detectWorkspace(at('ws'));
  assert.deepEqual(projects.map((p) => [p.rootPath, p.name, p.primary.providerId]), [
    [at('ws/shop'), 'Shop', 'android'],
    [at('ws/web'), 'web', 'node'],
  ]);
  const shop = projects[0];
  assert.deepEqual(Object.keys(shop), ['id', 'matches', 'name', 'primary', 'rootPath']);
  assert.match(shop.id, /^[0-9a-f]{16}$/);
  assert.deepEqual(shop.primary, shop.matches[0]);
  assert.deepEqual(shop.primary, {
    confidence: 1,
    markers: ['settings.gradle.kts', 'gradlew', 'app/src/main/AndroidManifest.xml'],
    metadata: { evidence: 'app/src/main/AndroidManifest.xml', hasGradleWrapper: true },
    name: 'Shop',
    providerId: 'android',
  });
});

test('maxDepth left out, undefined or null means 2; 0 examines only the root', async () => {
  const two = await m.detectWorkspace(at('ws'), 2);
  for (const depth of [[], [undefined], [null]]) assert.deepEqual(await m.detectWorkspace(at('ws'), ...depth), two);
  // Three levels down is out of reach by default.
  assert.ok(!two.some((p) => p.name === 'deep'));
  const deeper = await m.detectWorkspace(at('ws'), 3);
  assert.ok(deeper.some((p) => p.name === 'deep'));

  const root = await m.detectWorkspace(at('ws'), 0);
  assert.deepEqual(root.map((p) => [p.rootPath, p.primary.providerId]), [[at('ws'), 'generic']]);
  assert.equal(root[0].primary.confidence, 0.10000000149011612);
  assert.deepEqual(await m.detectWorkspace(at('empty'), 0), []);
  assert.deepEqual(await m.detectWorkspace(at('missing')), []);
});

test('detectProjectAs: one provider by its exact id, the root as given', async () => {
  process.chdir(at('ws'));
  const rel = 'shop';
  const [asGiven] = await m.detectProjectAs(rel, 'android');
  assert.equal(asGiven.rootPath, rel);
  assert.deepEqual(asGiven.matches.map((x) => x.providerId), ['android']);
  const [walked] = await m.detectWorkspace(rel, 0);
  assert.equal(walked.rootPath, at('ws/shop'));
  assert.equal(walked.id, asGiven.id);

  assert.deepEqual(await m.detectProjectAs(at('ws/shop'), 'Android'), []);
  assert.deepEqual(await m.detectProjectAs(at('ws/web'), 'Node'), []);
  assert.deepEqual(await m.detectProjectAs(at('ws/shop'), 'kotlin'), []);
  assert.deepEqual(await m.detectProjectAs(at('ws/web'), 'android'), []);
  assert.deepEqual(await m.detectProjectAs(at('empty'), 'generic'), []);
  const [one] = await m.detectProjectAs(at('one'), 'generic');
  assert.deepEqual(one.matches.map((x) => [x.providerId, x.confidence]), [['generic', 0.10000000149011612]]);
  assert.deepEqual(await m.detectProjectAs(`${at('ws/shop')}\0x`, 'android'), []);
});

test('matches are ordered by confidence, then provider id: Flutter before Node', async () => {
  const [project] = await m.detectWorkspace(at('both'), 0);
  assert.deepEqual(project.matches.map((x) => x.providerId), ['flutter', 'node', 'generic']);
  assert.equal(project.primary.providerId, 'flutter');
});

test('a FIFO and a link to /dev/zero as build files neither block nor count', async () => {
  const [project] = await m.detectProjectAs(at('hostile'), 'android');
  assert.deepEqual(project.primary.markers, ['settings.gradle', 'build.gradle', 'build.gradle.kts']);
  assert.equal(project.primary.metadata.evidence, 'settings.gradle');
  const all = await m.detectWorkspace(at('hostile'));
  assert.equal(all[0].primary.providerId, 'android');
});

// npm reads "npm run -s" and "npm run --version" as options of its own: nothing runs, npm exits 0.
test('package scripts whose names npm would read as its options get no task; every listed task runs its own script', async () => {
  const dir = at('scripts');
  write('scripts/package.json', JSON.stringify({
    name: 'scripts',
    scripts: { '-s': 'echo ran:-s', '--version': 'echo ran:--version', hello: 'echo ran:hello' },
  }));
  write('scripts/package-lock.json', '{}\n');
  const projects = await m.detectProjectAs(dir, 'node');
  assert.deepEqual([...projects[0].primary.metadata.scripts].sort(), ['--version', '-s', 'hello']);
  m.setWorkspace(projects);
  const tasks = (await m.workspaceTasks()).filter((t) => t.providerId === 'node');
  assert.deepEqual(tasks.map((t) => [t.name, t.command, t.args]), [['hello', 'npm', ['run', 'hello']]]);

  for (const task of tasks) {
    const env = { npm_config_update_notifier: 'false', npm_config_fund: 'false' };
    assert.equal(m.taskStart(`script-${task.name}`, task.command, task.args, task.cwd, env).ok, true);
    let printed = '';
    for (let exited = false, deadline = Date.now() + 60000; !exited && Date.now() < deadline;) {
      const b = await m.taskNext(200);
      if (!b) continue;
      printed += b.output.filter((c) => c.taskId === `script-${task.name}`).map((c) => c.chunk).join('');
      exited = b.exits.some((e) => e.taskId === `script-${task.name}`);
    }
    assert.match(printed, new RegExp(`^ran:${task.name}$`, 'm'), printed);
  }
});

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeFakes, tool } from './fixtures/fake-tools.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const here = dirname(fileURLToPath(import.meta.url));
const tiny = join(here, 'fixtures', 'tiny-android');
const fakes = makeFakes('tovran-toolchain-');
const tmp = () => realpathSync(mkdtempSync(join(fakes.base, 'case-')));

const sorted = (o) => Object.keys(o).every((k, i, a) => i === 0 || a[i - 1] < k);
const androidMatch = (metadata = { hasGradleWrapper: true }) => ({ providerId: 'android', confidence: 0.9, markers: ['settings.gradle'], metadata });
const nodeMatch = { providerId: 'node', confidence: 0.8, markers: ['package.json'], metadata: { packageManager: 'npm', scripts: ['lint'] } };
const project = (rootPath, matches, extra = {}) => ({ id: `p:${rootPath}`, rootPath, name: 'tiny', matches, ...extra });
const androidVariant = {
  id: 'android::app:freeDebug', name: ':app freeDebug', providerId: 'android', module: ':app', buildType: 'debug',
  flavor: 'free', runnable: true, metadata: { variantName: 'freeDebug', moduleDirectory: 'app' },
};

before(() => {
  fakes.reset();
  m.invalidateToolchains();
});
after(() => rmSync(fakes.base, { recursive: true, force: true }));

const wrapperTask = (cwd, arg, name, group) => ({
  args: [arg], command: './gradlew', cwd, description: `./gradlew ${arg}`, env: {}, fromProjectContent: true,
  group, id: `android:gradle:${arg}`, name, problemMatchers: ['tovran.gradle'], providerId: 'android',
});
const wrapperTasks = (cwd) => [
  wrapperTask(cwd, 'assembleDebug', 'Build Debug', 'build'),
  wrapperTask(cwd, 'assembleRelease', 'Build Release', 'build'),
  wrapperTask(cwd, 'installDebug', 'Install Debug', 'run'),
  wrapperTask(cwd, 'test', 'Unit Tests', 'test'),
  wrapperTask(cwd, 'connectedAndroidTest', 'Instrumented Tests', 'test'),
  wrapperTask(cwd, 'clean', 'Clean', 'clean'),
];
const lintTask = (cwd) => ({
  args: ['run', 'lint'], command: 'npm', cwd, description: 'npm run lint', env: {}, fromProjectContent: true,
  group: 'other', id: 'node:script:lint', name: 'lint', problemMatchers: [], providerId: 'node',
});
const freeDebugTasks = (cwd) => [
  wrapperTask(cwd, 'assembleFreeDebug', 'Build freeDebug', 'build'),
  wrapperTask(cwd, 'installFreeDebug', 'Install freeDebug', 'run'),
  wrapperTask(cwd, ':app:test', 'Unit Tests', 'test'),
  wrapperTask(cwd, ':app:connectedAndroidTest', 'Instrumented Tests', 'test'),
  wrapperTask(cwd, 'clean', 'Clean', 'clean'),
];

test('workspaceTasks: wrapper tasks, then the selected Android variant\'s tasks last; setWorkspace drops the variant', async () => {
  m.setWorkspace([project(tiny, [androidMatch(), nodeMatch])]);
  const plain = await m.workspaceTasks();
  assert.deepEqual(plain, [...wrapperTasks(tiny), lintTask(tiny)]);
  assert.ok(plain.every(sorted), 'members in ascending key order');

  m.setVariant(androidVariant);
  assert.deepEqual(await m.workspaceTasks(), [lintTask(tiny), ...freeDebugTasks(tiny)]);

  m.setVariant({ ...androidVariant, providerId: 'apple', scheme: 'Tiny' });
  assert.deepEqual(await m.workspaceTasks(), plain, 'an Apple variant leaves the Android tasks alone');

  m.setVariant(androidVariant);
  m.setWorkspace([project(tiny, [androidMatch(), nodeMatch])]);
  assert.deepEqual(await m.workspaceTasks(), plain, 'a new workspace starts without a variant');

  for (const clear of [() => m.setVariant(null), () => m.setVariant(), () => m.setVariant(undefined)]) {
    m.setVariant(androidVariant);
    clear();
    assert.deepEqual(await m.workspaceTasks(), plain);
  }

  // No wrapper, or a project list without Android tasks: the variant changes nothing.
  m.setWorkspace([project(tiny, [androidMatch({ hasGradleWrapper: false }), nodeMatch])]);
  m.setVariant(androidVariant);
  assert.deepEqual(await m.workspaceTasks(), [lintTask(tiny)]);
  m.setWorkspace([]);
  assert.deepEqual(await m.workspaceTasks(), []);
});

test('keys may come camelCase or snake_case; root_path wins a clash; metadata keeps its case', async () => {
  const elsewhere = tmp();
  const cases = [
    { name: 'camel', p: project(tiny, [androidMatch()]), cwd: tiny },
    { name: 'snake', p: { id: 'x', root_path: tiny, name: 'tiny', matches: [{ provider_id: 'android', confidence: 1, markers: [], metadata: { hasGradleWrapper: true } }] }, cwd: tiny },
    { name: 'positional', p: ['x', tiny, 'tiny', [androidMatch()]], cwd: tiny },
    { name: 'clash, snake last', p: { id: 'x', rootPath: elsewhere, root_path: tiny, name: 'tiny', matches: [androidMatch()] }, cwd: tiny },
    { name: 'clash, camel last', p: { id: 'x', root_path: tiny, rootPath: elsewhere, name: 'tiny', matches: [androidMatch()] }, cwd: tiny },
    { name: 'unknown keys ignored', p: { ...project(tiny, [androidMatch()]), colour: 'red' }, cwd: tiny },
    // A re-cased "has_gradle_wrapper" would not be found: no tasks at all.
    { name: 'metadata case kept', p: project(tiny, [androidMatch({ has_gradle_wrapper: true })]), cwd: null },
  ];
  for (const c of cases) {
    m.setWorkspace([c.p]);
    assert.deepEqual(await m.workspaceTasks(), c.cwd ? wrapperTasks(c.cwd) : [], c.name);
  }

  // The variant's metadata keeps "variantName" (re-cased it would fall back to the name).
  m.setWorkspace([project(tiny, [androidMatch()])]);
  m.setVariant({ id: 'v', name: 'Other Name', provider_id: 'android', module: ':app', runnable: true, metadata: { variantName: 'freeDebug' } });
  assert.deepEqual(await m.workspaceTasks(), freeDebugTasks(tiny));
  const positional = ['v', 'freeDebug', 'android', ':app', null, null, null, null, true, {}];
  m.setVariant(positional);
  assert.deepEqual(await m.workspaceTasks(), freeDebugTasks(tiny), 'positional variant');
});

test('setWorkspace and setVariant reject bad values with InvalidArg and keep the state', async () => {
  m.setWorkspace([project(tiny, [androidMatch(), nodeMatch])]);
  m.setVariant(androidVariant);
  const kept = await m.workspaceTasks();
  assert.deepEqual(kept, [lintTask(tiny), ...freeDebugTasks(tiny)]);

  const { rootPath, ...noRoot } = project(tiny, []);
  const { runnable, ...notRunnable } = androidVariant;
  const { metadata, ...noMetadata } = androidVariant;
  const bad = [
    ['setWorkspace', 'not a project list: ', {}],
    ['setWorkspace', 'not a project list: ', 'projects'],
    ['setWorkspace', 'not a project list: ', null],
    ['setWorkspace', 'not a project list: ', [noRoot]],
    ['setWorkspace', 'not a project list: ', [['x', tiny, 'tiny']]],
    ['setWorkspace', 'not a project list: ', [project(tiny, [{ providerId: 'android' }])]],
    ['setWorkspace', 'not a project list: ', [project(tiny, [androidMatch()]), 7]],
    ['setWorkspace', 'not a project list: ', [{ ...project(tiny, []), id: 5 }]],
    ['setWorkspace', 'not a project list: ', [project(`${tiny}/settings.gradle\0`, [androidMatch()])]],
    ['setWorkspace', 'not a project list: ', [project(tiny, [androidMatch()]), project(`${tiny}\0/elsewhere`, [nodeMatch])]],
    ['setWorkspace', 'not a project list: ', [{ id: 'a', root_path: `${tiny}/settings.gradle\0`, name: 'a', matches: [androidMatch()] }]],
    ['setVariant', 'not a variant: ', notRunnable],
    ['setVariant', 'not a variant: ', noMetadata],
    ['setVariant', 'not a variant: ', { ...androidVariant, runnable: 'yes' }],
    ['setVariant', 'not a variant: ', { ...androidVariant, flavor: 3 }],
    ['setVariant', 'not a variant: ', 5],
    ['setVariant', 'not a variant: ', ['v', 'n', 'android']],
  ];
  for (const [fn, prefix, value] of bad) {
    assert.throws(() => m[fn](value), (e) => e.code === 'InvalidArg' && e.message.startsWith(prefix) && e.message.length > prefix.length,
      `${fn}(${JSON.stringify(value)})`);
    assert.deepEqual(await m.workspaceTasks(), kept, `${fn}(${JSON.stringify(value)}) changed the state`);
  }
  assert.throws(() => m.setVariant(notRunnable), { message: /^not a variant: .*runnable/ });

  // Optional variant members may be left out.
  const { module, buildType, flavor, ...bare } = androidVariant;
  m.setVariant(bare);
  assert.deepEqual((await m.workspaceTasks()).map((t) => t.args[0]).slice(1),
    ['assembleFreeDebug', 'installFreeDebug', 'test', 'connectedAndroidTest', 'clean']);
  m.setWorkspace([]);
});

test('an empty matches list is accepted and never indexed', async () => {
  m.setWorkspace([project(tiny, []), project(tiny, [androidMatch()])]);
  m.setVariant(androidVariant);
  assert.deepEqual(await m.workspaceTasks(), freeDebugTasks(tiny));
  assert.ok((await m.workspaceVariants()).length > 0);
  m.setWorkspace([project(tiny, [])]);
  m.setVariant(androidVariant);
  assert.deepEqual(await m.workspaceTasks(), []);
  assert.deepEqual(await m.workspaceVariants(), []);
  assert.deepEqual(await m.workspaceToolchains(), []);
  m.setWorkspace([]);
});

test('toolchainInstalled and toolchainInstallation: the fake SDK, cached until invalidated', async () => {
  m.invalidateToolchains();
  fakes.reset();
  const want = {
    rootPath: fakes.sdk, source: 'environment', toolchainId: 'android',
    tools: { adb: fakes.adb, emulator: fakes.emulator }, version: '35.0.2',
  };
  const found = await m.toolchainInstallation('android');
  assert.deepEqual(found, want);
  assert.deepEqual(Object.keys(found), Object.keys(want));
  assert.equal(await m.toolchainInstalled('android'), true);
  assert.equal(fakes.calls('adb').length, 1, 'one detection for both calls');

  for (const id of ['unknown', 'apple', '']) {
    assert.equal(await m.toolchainInstalled(id), false, id);
    assert.equal(await m.toolchainInstallation(id), null, id);
  }
  assert.throws(() => m.toolchainInstalled(7), { code: 'StringExpected' });

  // A second SDK that goes away: still reported until the cache is dropped.
  const gone = join(fakes.base, 'gone-sdk');
  mkdirSync(join(gone, 'platform-tools'), { recursive: true });
  tool(join(gone, 'platform-tools', 'adb'), fakes.state);
  const homeSdk = join(fakes.home, 'Android', 'Sdk');
  mkdirSync(join(homeSdk, 'platform-tools'), { recursive: true });
  tool(join(homeSdk, 'platform-tools', 'adb'), fakes.state);
  try {
    process.env.ANDROID_SDK_ROOT = gone;
    m.invalidateToolchains();
    assert.equal((await m.toolchainInstallation('android')).rootPath, gone);
    rmSync(gone, { recursive: true });
    assert.deepEqual(await m.toolchainInstallation('android'), {
      rootPath: gone, source: 'environment', toolchainId: 'android', tools: { adb: join(gone, 'platform-tools', 'adb') }, version: '35.0.2',
    });
    assert.equal(await m.toolchainInstalled('android'), true);
    m.invalidateToolchains();
    assert.deepEqual(await m.toolchainInstallation('android'), {
      rootPath: homeSdk, source: 'well-known', toolchainId: 'android', tools: { adb: join(homeSdk, 'platform-tools', 'adb') }, version: '35.0.2',
    });
    // setWorkspace forgets detections too.
    process.env.ANDROID_SDK_ROOT = fakes.sdk;
    assert.equal((await m.toolchainInstallation('android')).rootPath, homeSdk);
    m.setWorkspace([]);
    assert.equal((await m.toolchainInstallation('android')).rootPath, fakes.sdk);
  } finally {
    process.env.ANDROID_SDK_ROOT = fakes.sdk;
    rmSync(join(fakes.home, 'Android'), { recursive: true, force: true });
    m.invalidateToolchains();
  }
});

test('workspaceToolchains: every match counts, ids sorted and distinct, findings of the installed ones', async () => {
  fakes.reset();
  m.setWorkspace([
    project(tiny, [androidMatch()]),
    project(join(tiny, 'app'), [{ providerId: 'flutter', confidence: 1, markers: [], metadata: {} }, androidMatch()]),
    project(tmp(), [nodeMatch, { providerId: 'python', confidence: 0.1, markers: [], metadata: {} }]),
  ]);
  const list = await m.workspaceToolchains();
  assert.deepEqual(list.map((t) => t.id), ['android', 'node']);
  assert.deepEqual(list[0], {
    id: 'android', installed: true, name: 'Android SDK',
    problems: [{ message: 'Android command-line tools are not installed.', remedy: 'Install the "Android SDK Command-line Tools" package.', severity: 'info' }],
    rootPath: fakes.sdk, source: 'environment', version: '35.0.2',
  });
  assert.equal(list[1].name, 'Node.js');
  assert.equal(typeof list[1].installed, 'boolean');
  const nodeKeys = list[1].installed ? ['id', 'installed', 'name', 'problems', 'rootPath', 'source', 'version'] : ['id', 'installed', 'name', 'problems'];
  assert.deepEqual(Object.keys(list[1]).filter((k) => k !== 'version'), nodeKeys.filter((k) => k !== 'version'));
  assert.ok(list.every(sorted));

  // The flutter-first project gives no variants: only the best match counts there.
  m.setWorkspace([project(tiny, [{ providerId: 'flutter', confidence: 1, markers: [], metadata: {} }, androidMatch()])]);
  assert.deepEqual((await m.workspaceToolchains()).map((t) => t.id), ['android']);
  assert.deepEqual(await m.workspaceVariants(), []);
  m.setWorkspace([]);
  assert.deepEqual(await m.workspaceToolchains(), []);
});

test('workspaceVariants reads the Gradle build of each Android project', async () => {
  m.setWorkspace([project(tiny, [androidMatch()]), project(tmp(), [nodeMatch])]);
  m.setVariant(androidVariant);
  const variants = await m.workspaceVariants();
  const v = (buildType) => ({
    buildType, id: `android:::${buildType}`.replace(':::', '::app:'), metadata: { applicationId: 'com.example.tiny', moduleDirectory: 'app', variantName: buildType },
    module: ':app', name: buildType, providerId: 'android', runnable: true,
  });
  assert.deepEqual(variants, [v('debug'), v('release')]);
  assert.ok(variants.every((x) => sorted(x) && !('flavor' in x) && !('scheme' in x)));
  m.setWorkspace([project(tmp(), [androidMatch()])]);
  assert.deepEqual(await m.workspaceVariants(), [], 'a folder without a build');
  m.setWorkspace([]);
  assert.deepEqual(await m.workspaceVariants(), []);
});

test('workspaceVariants: an app through a catalog alias of its own naming, its id past the suffix', async () => {
  const root = tmp();
  mkdirSync(join(root, 'gradle'));
  mkdirSync(join(root, 'app'));
  writeFileSync(join(root, 'settings.gradle.kts'), 'include(":app")\n');
  writeFileSync(join(root, 'gradle', 'libs.versions.toml'), '[plugins]\nandroid_app = { id = "com.android.application" }\n');
  writeFileSync(join(root, 'app', 'build.gradle.kts'), 'plugins { alias(libs.plugins.android.app) }\nandroid {\n'
    + '  buildTypes { debug { applicationIdSuffix = ".debug" } }\n  defaultConfig { applicationId = "com.shop" }\n}\n');
  m.setWorkspace([project(root, [androidMatch()])]);
  const variants = await m.workspaceVariants();
  m.setWorkspace([]);
  assert.deepEqual(variants.map((v) => [v.name, v.metadata.applicationId]), [['debug', 'com.shop'], ['release', 'com.shop']]);
});

const listing = [
  'List of devices attached',
  '0123456789ABCDEF       device usb:1-1 product:panther model:Pixel_7 device:panther transport_id:1',
  'emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 device:emu64x transport_id:2',
  'emulator-5556          offline transport_id:3',
  'R5CT1234               unauthorized usb:1-2 transport_id:4',
  '',
].join('\n');

function answerDevices() {
  fakes.answer('adb', ['devices', '-l'], { out: listing });
  fakes.answer('adb', ['-s', '0123456789ABCDEF', 'shell', 'getprop'], {
    out: '[ro.product.model]: [Pixel 7]\n[ro.build.version.release]: [14]\n[ro.build.version.sdk]: [34]\n',
  });
  fakes.answer('adb', ['-s', 'emulator-5554', 'emu', 'avd', 'name'], { out: 'Pixel_7_API_34\r\nOK\r\n' });
  fakes.answer('adb', ['-s', 'emulator-5556', 'emu', 'avd', 'name'], { out: 'Tablet_API_33\nOK\n' });
  fakes.answer('emulator', ['-list-avds'], { out: 'Pixel_7_API_34\nTablet_API_33\nWear_API_30\n' });
}

// A serial is bytes adb printed; the listing shows it in the form every name takes, which the run
// steps take back to those bytes.
test('a device whose serial is not UTF-8 is listed under its shown serial', async () => {
  fakes.reset();
  const bytes = Buffer.from([0x52, 0x35, 0xff, 0x58]);
  fakes.answer('adb', ['devices', '-l'], {
    out: Buffer.concat([Buffer.from('List of devices attached\n'), bytes, Buffer.from('  device usb:1-1 model:Odd transport_id:7\n')]),
  });
  const running = await m.runningDevices();
  assert.deepEqual(running.map((d) => [d.id, d.metadata.serial, d.name]), [['R5\udcffX', 'R5\udcffX', 'Odd']]);
});

test('workspaceDevices lists what the fake adb reports; runningDevices keeps the online ones', async () => {
  fakes.reset();
  answerDevices();
  m.setWorkspace([project(tiny, [androidMatch()])]);
  const all = await m.workspaceDevices();
  for (const d of all) {
    assert.ok(sorted(d), JSON.stringify(d));
    assert.deepEqual(Object.keys(d).filter((k) => k !== 'description'), ['id', 'kind', 'metadata', 'name', 'providerId', 'state']);
    assert.equal(d.providerId, 'android');
  }
  assert.deepEqual(all.map((d) => [d.id, d.kind, d.state, d.name, d.description]), [
    ['0123456789ABCDEF', 'device', 'online', 'Pixel 7', 'Android 14 (API 34)'],
    ['R5CT1234', 'device', 'offline', 'R5CT1234', 'Unauthorized. Accept the debugging prompt on the device'],
    ['avd:Pixel_7_API_34', 'emulator', 'online', 'Pixel 7 API 34', undefined],
    ['avd:Tablet_API_33', 'emulator', 'booting', 'Tablet API 33', undefined],
    ['avd:Wear_API_30', 'emulator', 'offline', 'Wear API 30', undefined],
  ]);
  assert.deepEqual(all[2].metadata, {
    adbState: 'device', avdName: 'Pixel_7_API_34', device: 'emu64x', model: 'sdk_gphone64_x86_64',
    product: 'sdk_gphone64_x86_64', serial: 'emulator-5554', transport_id: '2',
  }, 'metadata keys exactly as found');
  assert.equal(all[0].metadata['ro.build.version.sdk'], '34');

  const running = await m.runningDevices();
  assert.deepEqual(running, all.filter((d) => d.state === 'online'));
  assert.equal(running.length, 2);

  // runningDevices does not depend on the workspace; workspaceDevices does.
  m.setWorkspace([]);
  assert.deepEqual(await m.workspaceDevices(), []);
  assert.deepEqual(await m.runningDevices(), running);
  m.setWorkspace([project(tmp(), [nodeMatch])]);
  assert.deepEqual(await m.workspaceDevices(), []);
  assert.equal(fakes.calls('xcrun').length, 0, 'no Apple tool runs on this host');
});

test('a device listing asks each serial once and offers at most 256 devices', async () => {
  const runs = (args) => fakes.calls('adb').filter((c) => c.args.join(' ') === args).length;
  fakes.reset();
  answerDevices();
  const once = await m.runningDevices();

  // The same four devices printed 400 times over are still four devices and four questions.
  const [header, ...lines] = listing.trim().split('\n');
  fakes.answer('adb', ['devices', '-l'], { out: [header, ...Array(400).fill(lines).flat(), ''].join('\n') });
  const before = fakes.calls('adb').length;
  assert.deepEqual(await m.runningDevices(), once);
  assert.equal(fakes.calls('adb').length - before, 4, JSON.stringify(fakes.calls('adb').slice(before)));
  for (const args of ['-s 0123456789ABCDEF shell getprop', '-s emulator-5554 emu avd name', '-s emulator-5556 emu avd name'])
    assert.equal(runs(args), 2, `${args}: once per listing`);
  assert.equal(runs('-s R5CT1234 shell getprop'), 0, 'an unauthorized device is not asked');

  // A thousand distinct devices: the first 256 serials are listed, and only the online ones among
  // them are asked.
  fakes.reset();
  const serials = Array.from({ length: 1000 }, (_, i) => `D${String(i).padStart(4, '0')}`);
  const state = (i) => (i % 100 ? 'offline' : 'device');
  fakes.answer('adb', ['devices', '-l'], { out: ['List of devices attached', ...serials.map((s, i) => `${s} ${state(i)}`), ''].join('\n') });
  m.setWorkspace([project(tiny, [androidMatch()])]);
  const many = await m.workspaceDevices();
  m.setWorkspace([]);
  assert.deepEqual(many.map((d) => d.id).sort(), serials.slice(0, 256));
  assert.deepEqual(fakes.calls('adb').filter((c) => c.args[0] === '-s').map((c) => c.args[1]), ['D0000', 'D0100', 'D0200']);
});

test('setup checks: exact shapes for a project and an empty folder', async () => {
  fakes.reset();
  m.invalidateToolchains();
  const empty = tmp();
  const apple = await m.appleSetup(empty);
  assert.deepEqual(apple, { runtimes: [], issues: [] });
  assert.deepEqual(Object.keys(apple), ['runtimes', 'issues']);
  assert.deepEqual(fakes.calls().filter((c) => c.tool !== 'adb'), [], 'appleSetup ran no tool');

  const flutter = await m.flutterSetup(empty);
  assert.deepEqual(flutter, { flutterApp: false, issues: [] });
  assert.deepEqual(Object.keys(flutter), ['flutterApp', 'issues']);
  assert.deepEqual(await m.flutterSetup(join(tiny, 'settings.gradle')), { flutterApp: false, issues: [] }, 'a file is no error');

  const bare = await m.androidSetup(empty);
  assert.deepEqual(Object.keys(bare).slice(0, 4), ['installTo', 'compileSdks', 'unreadCompileSdks', 'issues']);
  assert.deepEqual([bare.compileSdks, bare.unreadCompileSdks, bare.issues, bare.gradleRoot], [[], 0, [], undefined]);
  assert.equal(typeof bare.installTo, 'string');

  const android = await m.androidSetup(tiny);
  assert.deepEqual(Object.keys(android).slice(0, 4), ['installTo', 'compileSdks', 'unreadCompileSdks', 'issues']);
  assert.deepEqual(android.compileSdks, ['34']);
  assert.equal(android.unreadCompileSdks, 0);
  assert.equal(android.gradleRoot, tiny);
  assert.equal(android.sdk, fakes.sdk);
  const order = ['installTo', 'compileSdks', 'unreadCompileSdks', 'issues', 'gradleRoot', 'sdk', 'sdkSource'];
  assert.deepEqual(Object.keys(android), order.filter((k) => k in android));
  for (const issue of android.issues) {
    assert.deepEqual(Object.keys(issue), ['code', 'message', 'packages', 'sdkDir'].filter((k) => k in issue));
    assert.ok(Array.isArray(issue.packages));
  }
  assert.ok(android.issues.some((i) => i.packages.includes('platforms/android-34')), JSON.stringify(android.issues));
});

// Public projects break a long compileSdk after "=" or with a Groovy continuation; a level read
// there names its missing platform, and nothing is counted unread.
test('androidSetup reads a compileSdk whose value is on the next line', async () => {
  const dir = tmp();
  writeFileSync(join(dir, 'settings.gradle.kts'), 'include(":app", ":lib")\n');
  mkdirSync(join(dir, 'gradle'));
  writeFileSync(join(dir, 'gradle', 'libs.versions.toml'), '[versions]\ncompileSdk = "35"\n');
  mkdirSync(join(dir, 'app'));
  writeFileSync(join(dir, 'app', 'build.gradle.kts'),
    'plugins { id("com.android.application") }\nandroid {\n  compileSdk =\n    libs.versions.compileSdk.get().toInt()\n}\n');
  mkdirSync(join(dir, 'lib'));
  writeFileSync(join(dir, 'lib', 'build.gradle'), "plugins { id 'com.android.library' }\nandroid {\n  compileSdk \\\n    33\n}\n");
  fakes.reset();
  m.invalidateToolchains();
  const got = await m.androidSetup(dir);
  assert.deepEqual([got.compileSdks, got.unreadCompileSdks], [['33', '35'], 0]);
  for (const level of ['33', '35'])
    assert.ok(got.issues.some((i) => i.packages.includes(`platforms/android-${level}`)), JSON.stringify(got.issues));
});

test('bootSimulator without Xcode starts nothing; shutdownSimulator runs the fake xcrun', async () => {
  fakes.reset();
  for (const boot of [m.bootSimulator, m.bootSimulatorHidden]) {
    const r = await boot('AAAA-1111');
    assert.deepEqual(r, { ok: false, error: 'Xcode is not installed.' });
    assert.deepEqual(Object.keys(r), ['ok', 'error']);
  }
  assert.deepEqual(fakes.calls().filter((c) => c.tool !== 'adb'), []);

  const cases = [
    { answer: {}, want: { ok: true } },
    { answer: { code: 149, err: 'Unable to shutdown device in current state: Shutdown\n' }, want: { ok: true } },
    { answer: { code: 148, err: '\n  No device matching BBBB  \nmore\n' }, want: { ok: false, error: 'No device matching BBBB' } },
    { answer: { code: 1 }, want: { ok: false, error: 'The simulator could not be shut down.' } },
  ];
  for (const c of cases) {
    fakes.reset();
    fakes.answer('xcrun', ['simctl', 'shutdown', 'BBBB'], c.answer);
    const r = await m.shutdownSimulator('BBBB');
    assert.deepEqual(r, c.want, JSON.stringify(c.answer));
    assert.deepEqual(Object.keys(r), Object.keys(c.want));
    assert.deepEqual(fakes.calls('xcrun').map((x) => x.args), [['simctl', 'shutdown', 'BBBB']]);
  }
});

test('stopEmulator runs adb emu kill and reports its first line', async () => {
  const cases = [
    { answer: {}, want: { ok: true } },
    { answer: { code: 1, err: '\nerror: could not connect to TCP port 5554\n', out: 'ignored\n' }, want: { ok: false, error: 'error: could not connect to TCP port 5554' } },
    { answer: { code: 1, out: '  KO: bad  \n' }, want: { ok: false, error: 'KO: bad' } },
    { answer: { code: 1 }, want: { ok: false, error: 'adb could not stop emulator-5554.' } },
  ];
  for (const c of cases) {
    fakes.reset();
    fakes.answer('adb', ['-s', 'emulator-5554', 'emu', 'kill'], c.answer);
    assert.deepEqual(await m.stopEmulator('emulator-5554'), c.want, JSON.stringify(c.answer));
    assert.deepEqual(fakes.calls('adb').filter((x) => x.args[0] !== 'version').map((x) => x.args), [['-s', 'emulator-5554', 'emu', 'kill']]);
  }
});

test('androidEmulatorLaunch gives the SDK emulator\'s command line and runs nothing', async () => {
  fakes.reset();
  const launch = await m.androidEmulatorLaunch('Pixel 7 API 34');
  assert.deepEqual(launch, { command: fakes.emulator, args: ['-avd', 'Pixel 7 API 34'], cwd: join(fakes.sdk, 'emulator') });
  assert.deepEqual(Object.keys(launch), ['command', 'args', 'cwd']);
  assert.deepEqual(await m.androidEmulatorLaunch('-wipe-data'), { command: fakes.emulator, args: ['-avd', '-wipe-data'], cwd: join(fakes.sdk, 'emulator') });
  assert.deepEqual(fakes.calls('emulator'), []);

  // An SDK without the emulator: null.
  const bare = join(fakes.base, 'bare-sdk');
  mkdirSync(join(bare, 'platform-tools'), { recursive: true });
  tool(join(bare, 'platform-tools', 'adb'), fakes.state);
  try {
    process.env.ANDROID_SDK_ROOT = bare;
    m.invalidateToolchains();
    assert.equal(await m.androidEmulatorLaunch('Pixel'), null);
  } finally {
    process.env.ANDROID_SDK_ROOT = fakes.sdk;
    m.invalidateToolchains();
  }
});

test('a NUL byte in a device id never reaches a command cut short', async () => {
  fakes.reset();
  const results = [];
  for (const call of [() => m.stopEmulator('emulator-5554\0x'), () => m.shutdownSimulator('SIM-1\0x')]) {
    try { results.push(await call()); } catch (e) { results.push(e.code); }
  }
  assert.deepEqual(fakes.calls().filter((c) => c.args[0] !== 'version'), [], 'no command ran with a cut argument');
  assert.ok(results.every((r) => r === 'InvalidArg' || r.ok === false), JSON.stringify(results));
});

test('a NUL byte in a setup root gives the no-project answer, runs nothing and reads nothing', async () => {
  const dir = tmp();
  mkdirSync(join(dir, 'Tiny.xcodeproj'));
  writeFileSync(join(dir, 'Tiny.xcodeproj', 'project.pbxproj'), 'IPHONEOS_DEPLOYMENT_TARGET = 16.0;\n');
  writeFileSync(join(dir, 'pubspec.yaml'), 'name: tiny\ndependencies:\n  flutter:\n    sdk: flutter\n');
  const flutterRoot = join(fakes.base, 'flutter-sdk');
  mkdirSync(join(flutterRoot, 'bin'), { recursive: true });
  tool(join(flutterRoot, 'bin', 'flutter'), fakes.state);
  process.env.FLUTTER_ROOT = flutterRoot;
  try {
    const cases = [
      ['appleSetup', { runtimes: [], issues: [] }, ['xcode-select', 'xcrun', 'xcodebuild']],
      ['flutterSetup', { flutterApp: false, issues: [] }, ['flutter']],
    ];
    for (const [fn, none, tools] of cases) {
      const ran = () => fakes.calls().filter((c) => tools.includes(c.tool));
      fakes.reset();
      const whole = await m[fn](dir);
      assert.notDeepEqual(whole, none, `${fn}: the folder itself is a project`);
      assert.ok(ran().length > 0, `${fn}: the folder itself runs its tools`);
      for (const root of [`${dir}\0/elsewhere`, `${dir}/\0`, `\0${dir}`]) {
        fakes.reset();
        assert.deepEqual(await m[fn](root), none, `${fn}(${JSON.stringify(root)})`);
        assert.deepEqual(ran(), [], `${fn}(${JSON.stringify(root)}) ran nothing`);
      }
    }
  } finally {
    delete process.env.FLUTTER_ROOT;
  }

  // A file named before the NUL would be read as the settings script, local.properties and the
  // build script. Its access time, set before its change time, moves at the first read.
  const notes = join(dir, 'notes.txt');
  writeFileSync(notes, `sdk.dir=${fakes.sdk}\nandroid { compileSdk 99 }\n`);
  const unread = () => {
    utimesSync(notes, new Date(1000), new Date());
    return () => statSync(notes).atimeMs === 1000;
  };
  const stillUnread = unread();
  readFileSync(notes);
  const timesReads = !stillUnread(); // not on a file system mounted without access times
  const none = await m.androidSetup(tmp());
  assert.equal(none.gradleRoot, undefined);
  for (const root of [`${notes}\0`, `${notes}\0/x`, `${dir}\0/elsewhere`, `\0${notes}`]) {
    const untouched = unread();
    assert.deepEqual(await m.androidSetup(root), none, `androidSetup(${JSON.stringify(root)})`);
    if (timesReads) assert.ok(untouched(), `androidSetup(${JSON.stringify(root)}) read nothing`);
  }
});

// Run in a child, so a crash would fail this test rather than the whole suite.
test('a value nested 100,000 deep or holding itself is refused, not a crash', () => {
  const script = `
    const m = require(process.env.TOVRAN_NODE);
    let deep = {}; for (let i = 0; i < 100000; i++) deep = { a: deep };
    const self = {}; self.self = self;
    const out = [];
    for (const metadata of [deep, self]) {
      const match = { providerId: 'node', confidence: 1, markers: [], metadata };
      for (const call of [() => m.setWorkspace([{ id: 'a', rootPath: '/tmp', name: 'a', matches: [match] }]),
                          () => m.setVariant({ id: 'v', name: 'v', providerId: 'node', runnable: true, metadata })]) {
        try { call(); out.push('accepted'); } catch (e) { out.push(e.code); }
      }
    }
    console.log(JSON.stringify(out));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.signal, null, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), ['InvalidArg', 'InvalidArg', 'InvalidArg', 'InvalidArg']);
});

test('arguments of the wrong type throw before any work', () => {
  for (const [fn, args] of [['appleSetup', [1]], ['androidSetup', [null]], ['bootSimulator', [{}]], ['stopEmulator', []], ['androidEmulatorLaunch', [3]]])
    assert.throws(() => m[fn](...args), { code: 'StringExpected' }, fn);
});

test('appleSetup on an Xcode project: its properties in order, issues with only what they carry', async () => {
  const dir = tmp();
  mkdirSync(join(dir, 'Tiny.xcodeproj'));
  writeFileSync(join(dir, 'Tiny.xcodeproj', 'project.pbxproj'), 'IPHONEOS_DEPLOYMENT_TARGET = 16.0;\nSDKROOT = iphoneos;\n');
  const developer = '/Applications/Xcode.app/Contents/Developer';
  const runtimes = {
    runtimes: [{
      identifier: 'com.apple.CoreSimulator.SimRuntime.iOS-17-2', name: 'iOS 17.2', version: '17.2', isAvailable: true, platform: 'iOS',
      supportedDeviceTypes: [{ identifier: 'com.apple.CoreSimulator.SimDeviceType.iPhone-15', name: 'iPhone 15', productFamily: 'iPhone' }],
    }],
  };
  const project = { root: dir, container: 'Tiny.xcodeproj' };
  const cases = [
    {
      name: 'no Xcode', answers: [],
      want: { runtimes: [], issues: [{ code: 'no_xcode', message: 'Xcode is not installed. It comes from the App Store.' }], ...project, platform: 'iOS', deploymentTarget: '16.0' },
    },
    {
      name: 'no runtime', answers: [[['-p'], { out: `${developer}\n` }]],
      want: {
        runtimes: [], issues: [{ code: 'no_runtime', message: 'No iOS Simulator runtime is installed.', download: 'iOS' }],
        ...project, developerDir: developer, platform: 'iOS', deploymentTarget: '16.0',
      },
    },
    {
      name: 'no simulator',
      answers: [[['-p'], { out: `${developer}\n` }],
        [['simctl', 'list', 'runtimes', '--json'], { out: JSON.stringify(runtimes) }, 'xcrun'],
        [['simctl', 'list', 'devices', '--json'], { out: '{"devices":{}}' }, 'xcrun']],
      want: {
        runtimes: ['iOS 17.2'],
        issues: [{
          code: 'no_simulator', message: 'There is no iOS simulator to run on.',
          simulator: { name: 'iPhone 15', deviceType: 'com.apple.CoreSimulator.SimDeviceType.iPhone-15', runtime: 'com.apple.CoreSimulator.SimRuntime.iOS-17-2' },
        }],
        ...project, developerDir: developer, platform: 'iOS', deploymentTarget: '16.0',
      },
    },
  ];
  for (const c of cases) {
    fakes.reset();
    for (const [args, answer, name = 'xcode-select'] of c.answers) fakes.answer(name, args, answer);
    const got = await m.appleSetup(dir);
    assert.deepEqual(got, c.want, c.name);
    // Creation order is part of the shape, down to the nested records.
    assert.equal(JSON.stringify(got), JSON.stringify(c.want), c.name);
  }
});

test('androidSetup names where its SDK came from', async () => {
  const other = join(fakes.base, 'props-sdk');
  mkdirSync(join(other, 'platform-tools'), { recursive: true });
  tool(join(other, 'platform-tools', 'adb'), fakes.state);
  const withProps = tmp();
  writeFileSync(join(withProps, 'settings.gradle'), "include ':app', ':lib'\n");
  for (const [module, plugin, sdk] of [['app', 'application', 34], ['lib', 'library', 9]]) {
    mkdirSync(join(withProps, module));
    writeFileSync(join(withProps, module, 'build.gradle'), `plugins { id 'com.android.${plugin}' }\nandroid { compileSdk ${sdk} }\n`);
  }
  writeFileSync(join(withProps, 'local.properties'), `sdk.dir=${other}\n`);
  fakes.reset();
  m.invalidateToolchains();
  const env = await m.androidSetup(tiny);
  assert.deepEqual([env.sdk, env.sdkSource], [fakes.sdk, 'environment']);
  const props = await m.androidSetup(withProps);
  assert.deepEqual([props.sdk, props.sdkSource, props.gradleRoot], [other, 'local.properties', withProps]);
  assert.deepEqual(props.compileSdks, ['34', '9'], 'ascending text order');
});

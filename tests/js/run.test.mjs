import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import fsp from 'node:fs/promises';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { makeFakes } from './fixtures/fake-tools.mjs';
import { leftRunning, markName, runningMarked } from './fixtures/marked.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const fakes = makeFakes('tovran-run-');
const { adb } = fakes;
after(() => rmSync(fakes.base, { recursive: true, force: true }));
const id = 'com.example.tiny';
const quoted = `'${id}'`;
const serial = 'emulator-5554';
const resolveArgs = (pkg = quoted) => ['-s', serial, 'shell', 'cmd', 'package', 'resolve-activity', '--brief', '-a',
  'android.intent.action.MAIN', '-c', 'android.intent.category.LAUNCHER', pkg];
const amArgs = (component) => ['-s', serial, 'shell', 'am', 'start', '-n', component, '-a', 'android.intent.action.MAIN', '-c',
  'android.intent.category.LAUNCHER'];
const monkeyArgs = ['-s', serial, 'shell', 'monkey', '-p', quoted, '-c', 'android.intent.category.LAUNCHER', '1'];
const slow = { sh: 'exec sleep 30' };
const notStarted = `${id} could not be started on ${serial}. It may not be installed.`;

// Waits (generously) until the fake tool has logged a call that starts with these arguments.
async function started(tool, args) {
  const deadline = Date.now() + 30000;
  const same = (c) => args.every((a, i) => c.args[i] === a);
  while (Date.now() < deadline) {
    if (fakes.calls(tool).some(same)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`${tool} ${args.join(' ')} never ran: ${JSON.stringify(fakes.calls())}`);
}

// Pulls batches until `until` holds for the output chunks of these ids.
async function drain(ids, until) {
  const out = [];
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const b = await m.taskNext(100);
    if (b) out.push(...b.output.filter((c) => ids.includes(c.taskId)).map((c) => ({ ...c, exited: false })),
      ...b.exits.filter((e) => ids.includes(e.taskId)).map((e) => ({ taskId: e.taskId, exited: true })));
    if (until(out)) return out;
  }
  throw new Error(`gave up draining: ${JSON.stringify(out).slice(0, 500)}`);
}

test('build and install arguments', () => {
  const cases = [
    [m.androidBuildArguments, 'freeDebug', ['assembleFreeDebug']],
    [m.androidBuildArguments, '', ['assemble']],
    [m.androidBuildArguments, 'éclairDebug', ['assembleÉclairDebug']],
    [m.androidInstallArguments, 'debug', ['installDebug']],
    [m.androidInstallArguments, '', ['install']],
  ];
  for (const [fn, variant, want] of cases) assert.deepEqual(fn(variant), want, variant);
  assert.throws(() => m.androidBuildArguments(1), { code: 'StringExpected' });
  assert.throws(() => m.androidInstallApk(adb, serial, 7, id), { code: 'StringExpected' });
  assert.throws(() => m.appleInstallApp('U', '/a.app', 'yes'));
});

test('Android steps read the fake adb\'s answers', async () => {
  m.runBegin();
  const cases = [
    {
      name: 'install ok',
      answers: [[['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], { out: 'Performing Streamed Install\r\nSuccess\r\n' }]],
      call: () => m.androidInstallApk(adb, serial, '/tmp/app.apk', id), want: { ok: true },
      calls: [['-s', serial, 'install', '-r', '-t', '/tmp/app.apk']],
    },
    {
      name: 'install refused',
      answers: [[['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], { out: 'Performing Streamed Install\n', err: 'adb: failed to install /tmp/app.apk: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n', code: 1 }]],
      call: () => m.androidInstallApk(adb, serial, '/tmp/app.apk', id), want: { ok: false, error: `${serial} does not have enough free storage for the app.` },
    },
    {
      name: 'install "Success" beside a Failure',
      answers: [[['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], { out: 'Success\nFailure [SOMETHING]\n' }]],
      call: () => m.androidInstallApk(adb, serial, '/tmp/app.apk', id), want: { ok: false, error: `Installing ${id} on ${serial} failed: Failure [SOMETHING]` },
    },
    {
      name: 'launch through the resolved component, "$" escaped',
      answers: [
        [resolveArgs(), { out: 'priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\ncom.example.tiny/.Main$Inner\n' }],
        [amArgs('com.example.tiny/.Main\\$Inner'), { out: 'Starting: Intent { cmp=com.example.tiny/.Main$Inner }\n' }],
      ],
      call: () => m.androidLaunchApp(adb, serial, id), want: { ok: true, component: 'com.example.tiny/.Main$Inner' },
      calls: [resolveArgs(), amArgs('com.example.tiny/.Main\\$Inner')],
    },
    {
      name: 'launch through monkey when nothing resolves',
      answers: [[resolveArgs(), { code: 1 }], [monkeyArgs, { out: 'Events injected: 1\n' }]],
      call: () => m.androidLaunchApp(adb, serial, id), want: { ok: true }, calls: [resolveArgs(), monkeyArgs],
    },
    {
      name: 'launch without a launchable activity',
      answers: [[resolveArgs(), { code: 1 }], [monkeyArgs, { code: 252, err: '** No activities found to run, monkey aborted.\n' }]],
      call: () => m.androidLaunchApp(adb, serial, id), want: { ok: false, error: `${id} is installed on ${serial}, but it has no launchable activity.` },
    },
    {
      name: 'launch of an app that is not there',
      answers: [[resolveArgs(), { code: 1 }], [monkeyArgs, { code: 1 }]],
      call: () => m.androidLaunchApp(adb, serial, id), want: { ok: false, error: notStarted },
    },
    {
      name: 'pid', answers: [[['-s', serial, 'shell', 'pidof', '-s', quoted], { out: '4242 4243\n' }]],
      call: () => m.androidAppPid(adb, serial, id), want: '4242', calls: [['-s', serial, 'shell', 'pidof', '-s', quoted]],
    },
    {
      name: 'profile',
      answers: [[['-s', serial, 'shell', 'getprop'], { out: '[ro.product.cpu.abilist]: [arm64-v8a,armeabi-v7a]\n[ro.build.version.sdk]: [34]\n[ro.build.version.codename]: [VanillaIceCream]\n' }]],
      call: () => m.androidDeviceProfile(adb, serial), want: { abis: ['arm64-v8a', 'armeabi-v7a'], apiLevel: 34, codename: 'VanillaIceCream' },
    },
    {
      name: 'profile of a release build',
      answers: [[['-s', serial, 'shell', 'getprop'], { out: '[ro.product.cpu.abi]: [x86_64]\n[ro.build.version.sdk]: [33]\n[ro.build.version.codename]: [REL]\n' }]],
      call: () => m.androidDeviceProfile(adb, serial), want: { abis: ['x86_64'], apiLevel: 33 },
    },
    {
      name: 'profile when getprop fails',
      answers: [[['-s', serial, 'shell', 'getprop'], { code: 1, out: '[ro.build.version.sdk]: [33]\n' }]],
      call: () => m.androidDeviceProfile(adb, serial), want: { abis: [] },
    },
  ];
  for (const c of cases) {
    fakes.reset();
    for (const [args, answer] of c.answers) fakes.answer('adb', args, answer);
    const got = await c.call();
    assert.deepEqual(got, c.want, c.name);
    if (c.want && typeof c.want === 'object') assert.deepEqual(Object.keys(got), Object.keys(c.want), c.name);
    if (c.calls) assert.deepEqual(fakes.calls('adb').map((x) => x.args), c.calls, c.name);
  }
});

test('androidApkOutput picks the listing\'s APK for the first ABI that it has', async () => {
  const module = mkdtempSync(join(fakes.base, 'module-'));
  const dir = join(module, 'build', 'outputs', 'apk', 'free', 'debug');
  mkdirSync(dir, { recursive: true });
  const element = (abi, file) => ({ type: 'ONE_OF_MANY', filters: abi ? [{ filterType: 'ABI', value: abi }] : [], outputFile: file });
  writeFileSync(join(dir, 'output-metadata.json'), JSON.stringify({
    version: 3, applicationId: id, variantName: 'freeDebug',
    elements: [element('x86_64', 'app-x86_64.apk'), element('arm64-v8a', 'app-arm64.apk'), element(null, 'app-universal.apk'), element('mips', 'missing.apk')],
  }));
  for (const f of ['app-x86_64.apk', 'app-arm64.apk', 'app-universal.apk']) writeFileSync(join(dir, f), 'PK');
  m.runCancel(); // reads files only: the run token does not matter
  const cases = [
    [['mips', 'arm64-v8a', 'x86_64'], 'app-arm64.apk'],
    [['riscv64'], 'app-universal.apk'],
    [[], 'app-universal.apk'],
  ];
  for (const [abis, file] of cases) {
    const got = await m.androidApkOutput(module, 'FREEDEBUG', abis);
    assert.deepEqual(got, { applicationId: id, apk: join(dir, file) }, abis.join());
    assert.deepEqual(Object.keys(got), ['applicationId', 'apk']);
  }
  assert.equal(await m.androidApkOutput(join(module, 'nothing'), 'freeDebug', []), null);
  // The only listing serves any variant name.
  assert.deepEqual(await m.androidApkOutput(module, 'paidDebug', ['x86_64']), { applicationId: id, apk: join(dir, 'app-x86_64.apk') });
  m.runBegin();
});

test('androidWaitForDevice: ready, adopted by AVD name, refused, and the deadline texts', async () => {
  m.runBegin();
  const devices = (lines) => ({ out: `List of devices attached\n${lines.join('\n')}\n\n` });
  const booted = (s, v) => [['-s', s, 'shell', 'getprop', 'sys.boot_completed'], { out: `${v}\n` }];
  const cases = [
    { name: 'no device named', args: [null, null, null, 100000], want: { ok: false, error: 'Tovran does not know which device to wait for.' }, answers: [] },
    { name: 'booted', args: [serial, null, null, 60000], answers: [[['devices'], devices([`${serial}\tdevice`])], booted(serial, 1)], want: { ok: true, serial } },
    {
      name: 'adopted through its AVD name', args: [null, 'Pixel_7', null, 60000],
      answers: [[['devices'], devices(['R5CT1\tdevice', 'emulator-5556\tdevice', 'emulator-5558\toffline'])],
        [['-s', 'emulator-5556', 'emu', 'avd', 'name'], { out: 'Pixel_7\r\nOK\r\n' }], booted('emulator-5556', 1)],
      want: { ok: true, serial: 'emulator-5556' },
    },
    {
      name: 'unauthorised', args: ['R5CT1', null, null, 60000], answers: [[['devices'], devices(['R5CT1\tunauthorized'])]],
      want: { ok: false, error: 'The device has not authorised this computer. Accept the USB debugging prompt on it.' },
    },
    { name: 'timeout 0 with a serial', args: [serial, null, null, 0], answers: [], want: { ok: false, error: 'The device did not finish booting in time.' } },
    { name: 'timeout 0 with an AVD', args: [null, 'Pixel_7', null, 0], answers: [], want: { ok: false, error: 'The emulator did not start in time.' } },
    { name: 'AVD never shows up', args: [null, 'Pixel_7', undefined, 300], answers: [[['devices'], devices([])]], want: { ok: false, error: 'The emulator did not start in time.' } },
    {
      name: 'never finishes booting', args: [serial, null, undefined, 300], answers: [[['devices'], devices([`${serial}\tdevice`])], booted(serial, 0)],
      want: { ok: false, error: 'The device did not finish booting in time.' },
    },
  ];
  for (const c of cases) {
    fakes.reset();
    for (const [args, answer] of c.answers) fakes.answer('adb', args, answer);
    const got = await m.androidWaitForDevice(adb, ...c.args);
    assert.deepEqual(got, c.want, c.name);
    assert.deepEqual(Object.keys(got), Object.keys(c.want), c.name);
  }
  m.runCancel();
  assert.deepEqual(await m.androidWaitForDevice(adb), { ok: false, error: 'Tovran does not know which device to wait for.' }, 'whatever the token');
  m.runBegin();
});

// adb prints a serial as bytes, which need not be UTF-8: the host is shown it in the one form names
// take, and what it hands back reaches adb as those bytes, whether it named the device or adb did.
test('a serial that is not UTF-8 comes back shown as its bytes and reaches adb as them; app paths reach tools so', async () => {
  m.runBegin();
  const shown = 'emulator-55\udcff4';
  const bytes = Buffer.concat([Buffer.from('emulator-55'), Buffer.from([0xff]), Buffer.from('4')]);
  const listed = (state) => ({ out: Buffer.concat([Buffer.from('List of devices attached\n'), bytes, Buffer.from(`\t${state}\n`)]) });
  for (const [name, args] of [['named', [shown, null]], ['adopted through its AVD name', [null, 'Pixel_7']]]) {
    fakes.reset();
    fakes.answer('adb', ['devices'], listed('device'));
    fakes.answer('adb', ['-s', shown, 'emu', 'avd', 'name'], { out: 'Pixel_7\nOK\n' });
    fakes.answer('adb', ['-s', shown, 'shell', 'getprop', 'sys.boot_completed'], { out: '1\n' });
    assert.deepEqual(await m.androidWaitForDevice(adb, ...args, null, 60000), { ok: true, serial: shown }, name);
  }
  fakes.answer('adb', ['-s', shown, 'shell', 'pidof', '-s', quoted], { out: '4242\n' });
  assert.equal(await m.androidAppPid(adb, shown, id), '4242');
  const log = readFileSync(join(fakes.state, 'log'));
  assert.ok(log.includes(Buffer.concat([Buffer.from('\x1f-s\x1f'), bytes, Buffer.from('\x1fshell\x1fpidof')])), log.toString('latin1'));
  assert.ok(!log.includes(Buffer.from('\ufffd')), 'no serial went to adb with U+FFFD');
  assert.throws(() => m.androidAppPid(adb, 'emulator-55\udc414', id), { code: 'InvalidArg' });

  // A built app's path reaches the installer as its bytes too.
  assert.deepEqual(await m.appleInstallApp('SIM-1', '/tmp/A\udcff.app', true), { ok: true });
  const install = Buffer.concat([Buffer.from('\x1finstall\x1fSIM-1\x1f/tmp/A'), Buffer.from([0xff]), Buffer.from('.app')]);
  assert.ok(readFileSync(join(fakes.state, 'log')).includes(install));
});

test('androidWaitForDevice sends its progress line as a "system" chunk of the task', async () => {
  m.runBegin();
  fakes.reset();
  fakes.answer('adb', ['devices'], { out: `List of devices attached\n${serial}\tdevice\n` });
  fakes.answer('adb', ['-s', serial, 'shell', 'getprop', 'sys.boot_completed'], { out: '0\n' });
  while (await m.taskNext(0)) { /* empty the queue */ }
  // Long enough for a few polls; the line is announced once per call however many there were.
  const got = await m.androidWaitForDevice(adb, serial, null, 'run-wait', 4500);
  assert.deepEqual(got, { ok: false, error: 'The device did not finish booting in time.' });
  const out = await drain(['run-wait'], (o) => o.length > 0);
  await new Promise((r) => setTimeout(r, 200));
  const more = await m.taskNext(0);
  assert.deepEqual([...out, ...(more ? more.output.filter((c) => c.taskId === 'run-wait') : [])],
    [{ taskId: 'run-wait', stream: 'system', chunk: `${serial} attached, waiting for Android to finish starting\n`, exited: false }]);
});

test('androidWaitForDevice returns while a flooding task fills the queue and nobody drains it', { timeout: 120000 }, async () => {
  m.runBegin();
  fakes.reset();
  fakes.answer('adb', ['devices'], { out: `List of devices attached\n${serial}\tdevice\n` });
  fakes.answer('adb', ['-s', serial, 'shell', 'getprop', 'sys.boot_completed'], { out: '0\n' });
  while (await m.taskNext(0)) { /* empty the queue */ }
  assert.equal(m.taskStart('flood', '/bin/sh', ['-c', 'i=0; while [ $i -lt 5000 ]; do echo $i; i=$((i+1)); done']).ok, true);
  const wait = Date.now() + 1500;
  while (Date.now() < wait) { /* let the queue fill without yielding to taskNext */ }
  // The pipe may hand the flood over in a few large reads; these lines fill the queue past its
  // 1,024 events whatever the reads were.
  for (let i = 0; i < 2000; i++) m.taskLog('flood-pad', `${i}\n`);
  // A wait stuck on the full queue would never return; after a generous guard, drain the queue
  // so the stuck worker lets the process end, and fail.
  let timer;
  const guard = new Promise((r) => { timer = setTimeout(() => r('stuck'), 60000); });
  const got = await Promise.race([m.androidWaitForDevice(adb, serial, null, 'flood-wait', 1500), guard]);
  clearTimeout(timer);
  if (got === 'stuck') while (await m.taskNext(200)) { /* unblock it */ }
  assert.deepEqual(got, { ok: false, error: 'The device did not finish booting in time.' });

  const text = (o, tid) => o.filter((c) => c.taskId === tid && !c.exited).map((c) => c.chunk).join('');
  const out = await drain(['flood', 'flood-wait', 'flood-pad'],
    (o) => o.some((c) => c.taskId === 'flood' && c.exited) && text(o, 'flood-wait') !== '' && text(o, 'flood-pad').endsWith('1999\n'));
  assert.equal(text(out, 'flood-wait'), `${serial} attached, waiting for Android to finish starting\n`);
  assert.equal(text(out, 'flood-pad'), Array.from({ length: 2000 }, (_, i) => `${i}\n`).join(''));
  assert.equal(text(out, 'flood'), Array.from({ length: 5000 }, (_, i) => `${i}\n`).join(''), 'the task lost nothing');
  assert.ok(out.filter((c) => c.taskId === 'flood-wait').every((c) => c.stream === 'system'));
});

test('runCancel stops the slow commands of the steps that hold the token', { timeout: 120000 }, async () => {
  m.runBegin();
  fakes.reset();
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], slow);
  fakes.answer('adb', ['devices'], slow);
  fakes.answer('xcrun', ['simctl', 'install', 'SIM-1', '/tmp/App.app'], slow);
  const install = m.androidInstallApk(adb, serial, '/tmp/app.apk', id);
  const waiting = m.androidWaitForDevice(adb, serial, null, null, 120000);
  const apple = m.appleInstallApp('SIM-1', '/tmp/App.app', true);
  await started('adb', ['-s', serial, 'install']);
  await started('adb', ['devices']);
  await started('xcrun', ['simctl', 'install']);
  m.runCancel();
  assert.deepEqual(await install, { ok: false, error: 'Cancelled.' });
  assert.deepEqual(await waiting, { ok: false, error: 'Cancelled.' });
  assert.deepEqual(await apple, { ok: false, error: 'The app could not be installed.' });
  m.runBegin();

  // The same for the lookups and the build settings.
  fakes.reset();
  fakes.answer('adb', ['-s', serial, 'shell', 'pidof', '-s', quoted], slow);
  fakes.answer('adb', ['-s', serial, 'shell', 'getprop'], slow);
  fakes.answer('xcodebuild', ['-scheme', 'Tiny', '-showBuildSettings', '-json'], slow);
  const pid = m.androidAppPid(adb, serial, id);
  const profile = m.androidDeviceProfile(adb, serial);
  const product = m.appleProductInfo(['-scheme', 'Tiny'], fakes.base);
  await started('adb', ['-s', serial, 'shell', 'pidof']);
  await started('adb', ['-s', serial, 'shell', 'getprop']);
  await started('xcodebuild', ['-scheme']);
  m.runCancel();
  assert.equal(await pid, null);
  assert.deepEqual(await profile, { abis: [] });
  assert.equal(await product, null);
  assert.equal(fakes.calls('adb').filter((c) => c.args.includes('pidof')).length, 1, 'no retry after the cancel');
  m.runBegin();
});

test('steps started between runCancel and runBegin end before running anything', async () => {
  fakes.reset();
  // Answers that would succeed: any command that did run would show in the results and the log.
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], { out: 'Success\n' });
  fakes.answer('adb', ['-s', serial, 'shell', 'pidof', '-s', quoted], { out: '77\n' });
  fakes.answer('adb', ['devices'], { out: `List of devices attached\n${serial}\tdevice\n` });
  fakes.answer('adb', ['-s', serial, 'shell', 'getprop', 'sys.boot_completed'], { out: '1\n' });
  fakes.answer('adb', ['-s', serial, 'shell', 'getprop'], { out: '[ro.product.cpu.abi]: [x86_64]\n[ro.build.version.sdk]: [34]\n' });
  fakes.answer('adb', resolveArgs(), { out: `${id}/.Main\n` });
  fakes.answer('xcrun', ['simctl', 'bootstatus', 'SIM-1', '-b'], {});
  m.runCancel();
  m.runCancel(); // twice changes nothing
  const cases = [
    ['install', () => m.androidInstallApk(adb, serial, '/tmp/app.apk', id), { ok: false, error: 'Cancelled.' }],
    ['pid', () => m.androidAppPid(adb, serial, id), null],
    ['wait', () => m.androidWaitForDevice(adb, serial, null, null, 60000), { ok: false, error: 'Cancelled.' }],
    ['profile', () => m.androidDeviceProfile(adb, serial), { abis: [] }],
    ['launch', () => m.androidLaunchApp(adb, serial, id), { ok: false, error: notStarted }],
    ['apple launch', () => m.appleLaunchApp('SIM-1', id, true), { ok: false, error: 'The launch was stopped.' }],
    ['apple install', () => m.appleInstallApp('DEV-1', '/tmp/App.app', false), { ok: false, error: 'The app could not be installed on the device. Check that it is unlocked and trusted.' }],
    ['apple prepare', () => m.applePrepareSimulator('SIM-1', true), { ok: false, error: 'The simulator did not finish booting.' }],
    ['apple product', () => m.appleProductInfo([], fakes.base), null],
  ];
  for (const [name, call, want] of cases) {
    const got = await call();
    assert.deepEqual(got, want, name);
    if (want) assert.deepEqual(Object.keys(got), Object.keys(want), name);
  }
  assert.deepEqual(fakes.calls().filter((c) => c.args[0] !== 'version'), [], 'no command ran');

  m.runBegin();
  assert.deepEqual(await m.androidInstallApk(adb, serial, '/tmp/app.apk', id), { ok: true });
  assert.equal(await m.androidAppPid(adb, serial, id), '77');
  assert.deepEqual(await m.androidWaitForDevice(adb, serial, null, null, 60000), { ok: true, serial });
});

test('two runBegin calls in a row: the steps of the first run outlive a later runCancel', { timeout: 120000 }, async () => {
  fakes.reset();
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/first.apk'], { sh: 'sleep 2', out: 'Success\n' });
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/second.apk'], slow);
  m.runBegin();
  const first = m.androidInstallApk(adb, serial, '/tmp/first.apk', id);
  await started('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/first.apk']);
  m.runBegin();
  const second = m.androidInstallApk(adb, serial, '/tmp/second.apk', id);
  await started('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/second.apk']);
  m.runCancel();
  assert.deepEqual(await second, { ok: false, error: 'Cancelled.' });
  assert.deepEqual(await first, { ok: true });
  m.runBegin();
});

test('Apple steps: simctl for simulators, devicectl for devices', async () => {
  m.runBegin();
  const cases = [
    ['install on a simulator', () => m.appleInstallApp('SIM-1', '/tmp/App.app', true), ['simctl', 'install', 'SIM-1', '/tmp/App.app']],
    ['install on a device', () => m.appleInstallApp('DEV-1', '/tmp/App.app', false), ['devicectl', 'device', 'install', 'app', '--device', 'DEV-1', '/tmp/App.app']],
    ['launch on a simulator', () => m.appleLaunchApp('SIM-1', id, true), ['simctl', 'launch', 'SIM-1', id]],
    ['launch on a device', () => m.appleLaunchApp('DEV-1', id, false), ['devicectl', 'device', 'process', 'launch', '--device', 'DEV-1', id]],
  ];
  for (const [name, call, args] of cases) {
    fakes.reset();
    fakes.answer('xcrun', args, {});
    const ok = await call();
    assert.deepEqual(ok, { ok: true }, name);
    assert.deepEqual(Object.keys(ok), ['ok']);
    assert.deepEqual(fakes.calls().map((c) => [c.tool, ...c.args]), [['xcrun', ...args]], name);
    if (!name.startsWith('launch on a simulator')) {
      fakes.answer('xcrun', args, { code: 1, err: '\nERROR: the device is locked\n' });
      assert.deepEqual(await call(), { ok: false, error: 'ERROR: the device is locked' }, name);
    }
  }
  fakes.reset();
  fakes.answer('xcrun', ['devicectl', 'device', 'install', 'app', '--device', 'DEV-1', '/tmp/App.app'], { code: 1 });
  assert.deepEqual(await m.appleInstallApp('DEV-1', '/tmp/App.app', false),
    { ok: false, error: 'The app could not be installed on the device. Check that it is unlocked and trusted.' });
});

test('applePrepareSimulator shows the Simulator app only after a good wait', async () => {
  m.runBegin();
  const cases = [
    { show: true, wait: {}, want: { ok: true }, opened: [['-a', 'Simulator']] },
    { show: false, wait: {}, want: { ok: true }, opened: [] },
    { show: true, wait: { code: 1, err: 'Invalid device: SIM-1\n' }, want: { ok: false, error: 'Invalid device: SIM-1' }, opened: [] },
    { show: true, wait: { code: 1 }, want: { ok: false, error: 'The simulator did not finish booting.' }, opened: [] },
    // The Simulator app's outcome does not count.
    { show: true, wait: {}, open: { code: 1 }, want: { ok: true }, opened: [['-a', 'Simulator'], ['-b', 'com.apple.dt.Devices']] },
  ];
  for (const c of cases) {
    fakes.reset();
    fakes.answer('xcrun', ['simctl', 'bootstatus', 'SIM-1', '-b'], c.wait);
    if (c.open) fakes.answer('open', ['-a', 'Simulator'], c.open);
    assert.deepEqual(await m.applePrepareSimulator('SIM-1', c.show), c.want, JSON.stringify(c));
    assert.deepEqual(fakes.calls('xcrun').map((x) => x.args), [['simctl', 'bootstatus', 'SIM-1', '-b']]);
    assert.deepEqual(fakes.calls('open').map((x) => x.args), c.opened, JSON.stringify(c));
  }
});

test('appleProductInfo skips a test bundle listed first and runs in the given folder', async () => {
  m.runBegin();
  const dir = mkdtempSync(join(fakes.base, 'xcode-'));
  const settings = (product, bundle) => ({ target: product, buildSettings: { TARGET_BUILD_DIR: '/build/Debug-iphonesimulator', FULL_PRODUCT_NAME: product, PRODUCT_BUNDLE_IDENTIFIER: bundle } });
  const args = ['-workspace', 'Tiny.xcworkspace', '-scheme', 'Tiny', '-configuration', 'Debug', '-destination', 'id=SIM-1'];
  fakes.reset();
  fakes.answer('xcodebuild', [...args, '-showBuildSettings', '-json'], {
    out: JSON.stringify([settings('TinyTests.xctest', 'com.example.tiny.tests'), settings('Tiny.app', id)]),
  });
  const info = await m.appleProductInfo(args, dir);
  assert.deepEqual(info, { appPath: '/build/Debug-iphonesimulator/Tiny.app', bundleId: id });
  assert.deepEqual(Object.keys(info), ['appPath', 'bundleId']);
  assert.deepEqual(fakes.calls('xcodebuild'), [{ tool: 'xcodebuild', args: [...args, '-showBuildSettings', '-json'], cwd: dir }]);

  const nothing = [
    { out: JSON.stringify([settings('TinyTests.xctest', 'com.example.tiny.tests')]) },
    { out: 'not json' },
    { out: JSON.stringify([settings('Tiny.app', id)]), code: 65 },
  ];
  for (const answer of nothing) {
    fakes.answer('xcodebuild', [...args, '-showBuildSettings', '-json'], answer);
    assert.equal(await m.appleProductInfo(args, dir), null, JSON.stringify(answer));
  }
});

test('a NUL byte in a step argument never reaches a command cut short', async () => {
  m.runBegin();
  fakes.reset();
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], { out: 'Success\n' });
  fakes.answer('xcrun', ['simctl', 'launch', 'SIM-1', id], {});
  const results = [];
  for (const call of [() => m.androidInstallApk(adb, `${serial}\0x`, '/tmp/app.apk', id), () => m.appleLaunchApp('SIM-1', `${id}\0x`, true)]) {
    try { results.push(await call()); } catch (e) { results.push(e.code); }
  }
  // The launch may still ask launchctl what runs (no value of the call in it); nothing ran with a
  // value cut at its NUL.
  const cut = fakes.calls().filter((c) => c.args.includes(serial) || c.args.includes(id));
  assert.deepEqual(cut, [], 'no command ran with a cut argument');
  assert.ok(results.every((r) => r === 'InvalidArg' || r.ok === false), JSON.stringify(results));
});

// A tool that hangs until the test lets it go (or its group gets SIGTERM, which it notes), and
// then answers as told. It ignores SIGPIPE: a host that exits may be gone before the tool runs its
// trap, and the shell's report of its killed `sleep` on a pipe nobody reads would end it first.
const hung = (name) => ({
  sh: `trap '' PIPE; trap 'echo ${name} >> "${fakes.state}/termed"; exit 143' TERM; echo ${name} >> "${fakes.state}/hung"
while [ ! -e "${fakes.state}/release" ]; do sleep 0.05; done`,
});
const release = () => writeFileSync(join(fakes.state, 'release'), '');
const hungNames = () => readFileSync(join(fakes.state, 'hung'), 'utf8').split('\n').filter(Boolean);
function answerHung() {
  fakes.reset();
  rmSync(join(fakes.state, 'release'), { force: true });
  writeFileSync(join(fakes.state, 'hung'), '');
  writeFileSync(join(fakes.state, 'termed'), '');
  for (const apk of ['a', 'b']) fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', `/tmp/${apk}.apk`], { ...hung(`install-${apk}`), out: 'Success\n' });
  fakes.answer('adb', ['devices'], { ...hung('devices'), out: `List of devices attached\n${serial}\tdevice\n` });
  fakes.answer('adb', ['-s', serial, 'shell', 'getprop', 'sys.boot_completed'], { out: '1\n' });
  fakes.answer('xcrun', ['simctl', 'install', 'SIM-1', '/tmp/App.app'], hung('simctl'));
}
async function until(what, check) {
  for (const deadline = Date.now() + 30000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 20))) if (check()) return;
  throw new Error(`${what} never happened`);
}

// The host's own file reads, DNS lookups and compression share its few worker threads: calls that
// wait on a device tool must hold none of them, however long the tool takes.
test('device calls waiting on a hung tool leave the host\'s worker threads to the host', { timeout: 120000 }, async () => {
  m.runBegin();
  answerHung();
  const calls = [
    ['install a', () => m.androidInstallApk(adb, serial, '/tmp/a.apk', id), { ok: true }],
    ['install b', () => m.androidInstallApk(adb, serial, '/tmp/b.apk', id), { ok: true }],
    ['wait', () => m.androidWaitForDevice(adb, serial, null, null, 120000), { ok: true, serial }],
    ['wait again', () => m.androidWaitForDevice(adb, serial, null, null, 120000), { ok: true, serial }],
    ['apple install', () => m.appleInstallApp('SIM-1', '/tmp/App.app', true), { ok: true }],
  ];
  const settled = [];
  const pending = calls.map(([name, call]) => call().then((v) => { settled.push(name); return v; }));
  let got, settledBefore;
  try {
    await until('the tools hanging', () => ['install-a', 'install-b', 'devices'].every((n) => hungNames().includes(n)));
    // Progress of the host's own work while every call waits: reads that would queue behind the
    // calls on the host's pool never come back before the tools are let go.
    const reads = (async () => {
      for (let i = 0; i < 20; i++) await fsp.readFile(join(fakes.state, 'log'));
      return 'read';
    })();
    let timer;
    const guard = new Promise((r) => { timer = setTimeout(() => r('stuck'), 60000); });
    got = await Promise.race([reads, guard]);
    clearTimeout(timer);
    settledBefore = [...settled];
  } finally {
    release();
  }
  const results = await Promise.all(pending);
  assert.equal(got, 'read', 'the host\'s reads waited for the device calls');
  assert.deepEqual(settledBefore, [], 'no call ended before its tool was let go');
  calls.forEach(([name, , want], i) => assert.deepEqual(results[i], want, name));
});

// A host may make any number of device calls while a tool hangs (polling a hung adb, say): they
// hold threads of their own, never those git, search and the language servers wait on.
test('device calls hung beyond the module\'s threads leave git its threads', { timeout: 120000 }, async () => {
  m.runBegin();
  fakes.reset();
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], { sh: 'exec sleep 120' });
  const installs = Array.from({ length: 70 }, () => m.androidInstallApk(adb, serial, '/tmp/app.apk', id));
  let got;
  try {
    await until('as many installs as the module has threads hanging',
      () => fakes.calls('adb').filter((c) => c.args.includes('install')).length >= 64);
    let timer;
    const guard = new Promise((r) => { timer = setTimeout(() => r('stuck'), 60000); });
    got = await Promise.race([m.gitOpen(fakes.base).then(() => 'answered'), guard]);
    clearTimeout(timer);
  } finally {
    m.runCancel();
  }
  const results = await Promise.all(installs);
  m.runBegin();
  assert.equal(got, 'answered', 'git waited for the device calls');
  assert.deepEqual(new Set(results.map((r) => r.error)), new Set(['Cancelled.']));
});

// Runs a script in a fresh node with the module as `m`, the fakes' environment and what the
// script names from here; gives its exit code, or 'stuck' when it has not ended after a generous
// guard (the tools are then let go, so it can end).
function nodeUntilExit(source) {
  const child = spawn(process.execPath, ['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    import { readFileSync } from 'node:fs';
    const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
    const hungNames = () => readFileSync(${JSON.stringify(join(fakes.state, 'hung'))}, 'utf8').split('\\n').filter(Boolean);
    const until = async (check) => { while (!check()) await new Promise((r) => setTimeout(r, 20)); };
    const [adb, serial, id] = ${JSON.stringify([adb, serial, id])};
    ${source}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  let timer;
  return Promise.race([
    new Promise((r) => child.once('exit', (code, signal) => r(signal ?? code))),
    new Promise((r) => { timer = setTimeout(() => r('stuck'), 60000); }),
  ]).finally(() => clearTimeout(timer));
}

// The host may exit at any moment: with device calls in flight it leaves at once, and the tools
// those calls started, with whatever they started in turn, get SIGTERM; so do running tasks.
test('the host exits at once with device calls and tasks in flight, and what they started is ended', { timeout: 240000 }, async () => {
  const cases = [
    { name: 'an install', tools: ['install-a'], script: `m.androidInstallApk(adb, serial, '/tmp/a.apk', id);` },
    { name: 'a device wait', tools: ['devices'], script: `m.androidWaitForDevice(adb, serial, null, null, 120000);` },
    { name: 'an Apple install and an install', tools: ['simctl', 'install-b'],
      script: `m.appleInstallApp('SIM-1', '/tmp/App.app', true); m.androidInstallApk(adb, serial, '/tmp/b.apk', id);` },
    { name: 'a task with a child', tools: ['task'], task: true,
      script: `m.taskStart('exiting', '/bin/sh', ['-c', 'sleep 30 & echo task >> "${fakes.state}/hung"; wait']);` },
    { name: 'an install, from a worker that ends', tools: ['install-a'], worker: true,
      script: `const { Worker } = await import('node:worker_threads');
        const w = new Worker(${JSON.stringify(`require(process.env.TOVRAN_NODE).androidInstallApk(...${JSON.stringify([adb, serial, '/tmp/a.apk', id])})`)}, { eval: true, execArgv: [] });` },
  ];
  for (const c of cases) {
    answerHung();
    const mark = `${process.pid}-${c.name}`;
    process.env[markName] = mark;
    const exit = c.worker ? 'await w.terminate(); process.exit(0);' : 'process.exit(0);';
    const code = await nodeUntilExit(`${c.script}
      await until(() => ${JSON.stringify(c.tools)}.every((n) => hungNames().includes(n)));
      ${exit}`);
    const releasedLate = existsSync(join(fakes.state, 'release'));
    release();
    assert.equal(code, 0, `${c.name}: the host ended`);
    assert.equal(releasedLate, false, c.name);
    if (!c.task) await until(`${c.name}: SIGTERM`, () => c.tools.every((n) => readFileSync(join(fakes.state, 'termed'), 'utf8').includes(n)));
    assert.deepEqual(await leftRunning(mark), [], `${c.name}: left running`);
    delete process.env[markName];
  }
  fakes.reset();
});

// A stop reaches what a step's tool started too, and the step ends as soon as all of it has.
test('runCancel leaves nothing the steps\' tools started', { timeout: 120000 }, async () => {
  m.runBegin();
  fakes.reset();
  const mark = `${process.pid}-run-cancel`;
  process.env[markName] = mark;
  const child = { sh: 'sleep 30 & wait' };
  // One child ignores SIGTERM and lets go of the tool's output: only the SIGKILL ends it.
  const ignoring = join(fakes.state, 'ignoring');
  rmSync(ignoring, { force: true });
  const stubborn = { sh: `(trap '' TERM; touch "${ignoring}"; exec sleep 30 </dev/null >/dev/null 2>&1) & wait` };
  fakes.answer('adb', ['-s', serial, 'install', '-r', '-t', '/tmp/app.apk'], child);
  fakes.answer('adb', ['devices'], stubborn);
  fakes.answer('xcrun', ['simctl', 'install', 'SIM-1', '/tmp/App.app'], child);
  const steps = [m.androidInstallApk(adb, serial, '/tmp/app.apk', id), m.androidWaitForDevice(adb, serial, null, null, 120000),
    m.appleInstallApp('SIM-1', '/tmp/App.app', true)];
  await until('every tool and its child running', () => runningMarked(mark).length >= 6 && existsSync(ignoring));
  m.runCancel();
  assert.deepEqual(await Promise.all(steps), [{ ok: false, error: 'Cancelled.' }, { ok: false, error: 'Cancelled.' },
    { ok: false, error: 'The app could not be installed.' }]);
  assert.deepEqual(await leftRunning(mark), [], 'left running');
  delete process.env[markName];
  m.runBegin();
});

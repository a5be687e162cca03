// Program arguments are names too: an argument the module showed as a file's name reaches the
// program as that file's bytes, never as its U+FFFD twin, and a text that stands for no bytes is
// refused before anything starts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { makeFakes } from './fixtures/fake-tools.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const fakes = makeFakes('tovran-names-args-');
after(() => fs.rmSync(fakes.base, { recursive: true, force: true }));

let serial = 0;
// A fresh folder holding two files alike but for their names: n\xff and its twin n\ufffd.
function twins() {
  const dir = path.join(fakes.base, `twins-${++serial}`);
  fs.mkdirSync(dir);
  fs.writeFileSync(Buffer.from(`${dir}/n\xff`, 'latin1'), 'byte ff\n');
  fs.writeFileSync(`${dir}/n\ufffd`, 'real replacement\n');
  return dir;
}
const content = (dir, latin1) => fs.readFileSync(Buffer.from(`${dir}/${latin1}`, 'latin1'), 'utf8');
const entries = (dir) => fs.readdirSync(dir, { encoding: 'buffer' }).map((b) => b.toString('latin1')).sort();

// The arguments as JS gives them, and the bytes (latin1) the program must receive.
const ARGUMENTS = [
  ['plain', 'plain'],
  ['n\udcff', 'n\xff'],
  ['n\ufffd', 'n\xef\xbf\xbd'],
  ['\u00e9\udce9', '\xc3\xa9\xe9'],
  ['\udced\udcb2\udc80', '\xed\xb2\x80'],
  ['--x=\udc80 y', '--x=\x80 y'],
  ['', ''],
];
// Texts that stand for no bytes: a lone high surrogate, a low one below U+DC80, shown bytes that
// read as "é" written another way.
const NO_BYTES = ['a\ud800', 'low\udc41', '\udcc3\udca9'];

async function runTask(id, program, args) {
  assert.equal(m.taskStart(id, program, args).ok, true);
  let output = '';
  for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
    const batch = await m.taskNext(100);
    if (!batch) continue;
    output += batch.output.filter((c) => c.taskId === id).map((c) => c.chunk).join('');
    if (batch.exits.some((e) => e.taskId === id)) return output;
  }
  assert.fail(`task ${id} did not end`);
}

const hex = (latin1) => [...Buffer.from(latin1, 'latin1')].map((b) => b.toString(16).padStart(2, '0')).join(' ');

test('taskStart: each argument reaches the program as the bytes its shown name stands for', async () => {
  // One line per argument: its bytes in hexadecimal, which the task's text output keeps as they are.
  const script = 'for a; do printf "[%s]\\n" "$(printf %s "$a" | od -An -tx1 -v | tr -s " \\n" "  " | sed "s/^ //;s/ $//")"; done';
  const output = await runTask('names-args', '/bin/sh', ['-c', script, 'sh', ...ARGUMENTS.map(([shown]) => shown)]);
  assert.deepEqual(output.trimEnd().split('\n'), ARGUMENTS.map(([, bytes]) => `[${hex(bytes)}]`));

  // The listed name of n\xff removes that very file; its twin keeps its content.
  const dir = twins();
  m.setRoots([dir]);
  const listed = (await m.listDirectory(dir)).map((e) => e.path);
  const byte = listed.find((p) => p.endsWith('n\udcff'));
  await runTask('names-rm', '/bin/rm', [byte]);
  assert.deepEqual(entries(dir), ['n\xef\xbf\xbd']);
  assert.equal(content(dir, 'n\xef\xbf\xbd'), 'real replacement\n');

  for (const bad of NO_BYTES) {
    assert.throws(() => m.taskStart('names-refused', '/bin/echo', ['ok', bad]), { code: 'InvalidArg' }, JSON.stringify(bad));
  }
  assert.equal(m.taskRunning('names-refused'), false);
});

test('lspSetProgram: the server program is started with its arguments as bytes', async () => {
  const dir = twins();
  const fake = path.resolve(import.meta.dirname, '../lsp-fake/fake-server.mjs');
  // The program marks the file its first argument names, then becomes the fake server.
  const script = 'printf "started\\n" >> "$1"; exec "$2" "$3"';
  m.lspSetProgram('gopls', '/bin/sh', ['-c', script, 'sh', `${dir}/n\udcff`, process.execPath, fake]);
  try {
    const status = await m.lspEnsure(dir, 'go');
    assert.equal(status.state, 'running', JSON.stringify(status));
  } finally {
    await m.lspStopAll();
  }
  assert.equal(content(dir, 'n\xff'), 'byte ff\nstarted\n');
  assert.equal(content(dir, 'n\xef\xbf\xbd'), 'real replacement\n');
  assert.deepEqual(entries(dir), ['n\xef\xbf\xbd', 'n\xff']);

  for (const bad of NO_BYTES) {
    assert.throws(() => m.lspSetProgram('gopls', '/bin/sh', ['-c', bad]), { code: 'InvalidArg' }, JSON.stringify(bad));
  }
});

test('appleProductInfo: xcodebuild receives the project argument as the bytes it stands for', async () => {
  m.runBegin();
  fakes.reset();
  const dir = twins();
  const cases = [
    ['App\udcff.xcodeproj', 'App\xff.xcodeproj'],
    ['App\ufffd.xcodeproj', 'App\xef\xbf\xbd.xcodeproj'],
    ['\u00e9\udce9.xcworkspace', '\xc3\xa9\xe9.xcworkspace'],
  ];
  for (const [shown] of cases) assert.equal(await m.appleProductInfo(['-project', `${dir}/${shown}`], dir), null, shown);
  // The fake logs each call's arguments as the bytes it received, separated by 0x1F.
  const calls = fs.readFileSync(path.join(fakes.state, 'log'), 'latin1').split('\n').filter(Boolean)
    .map((line) => line.split('\x1e')[0].split('\x1f').slice(1));
  assert.deepEqual(calls, cases.map(([, bytes]) => ['-project', `${dir}/${bytes}`, '-showBuildSettings', '-json']));

  for (const bad of NO_BYTES) {
    assert.throws(() => m.appleProductInfo(['-project', bad], dir), { code: 'InvalidArg' }, JSON.stringify(bad));
  }
});

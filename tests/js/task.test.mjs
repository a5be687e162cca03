import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { leftRunning, markName, running } from './fixtures/marked.mjs';
import { fileURLToPath } from 'node:url';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, '../../libs/tovran-toolchain/fixtures/problems');

// Pulls batches until every id has exited, keeping only what belongs to these ids.
async function drain(ids, until = (out) => false) {
  const want = new Set(ids);
  const out = { output: [], exits: [], problems: [], resets: [], batches: [] };
  const deadline = Date.now() + 20000;
  while ((want.size || ids.length === 0) && Date.now() < deadline) {
    const b = await m.taskNext(100);
    if (!b) continue;
    out.batches.push(b);
    for (const k of ['output', 'exits', 'problems']) out[k].push(...b[k].filter((e) => ids.includes(e.taskId)));
    out.resets.push(...b.resets.filter((id) => ids.includes(id)));
    for (const e of b.exits) want.delete(e.taskId);
    if (until(out)) break;
  }
  return out;
}

// Consecutive chunks of one task and stream, joined as a merging batch would have them.
function merged(output) {
  const out = [];
  for (const c of output) {
    const last = out[out.length - 1];
    if (last && last.taskId === c.taskId && last.stream === c.stream) last.chunk += c.chunk;
    else out.push({ ...c });
  }
  return out;
}

const tmp = () => realpathSync(mkdtempSync(join(tmpdir(), 'tovran-task-')));

test('a task printing to both streams comes back in order, with its exit', async () => {
  const started = m.taskStart('mixed', '/bin/sh', ['-c', 'printf "one\\n"; sleep 0.2; printf "two\\n" >&2; sleep 0.2; printf "three\\n"; exit 3']);
  assert.deepEqual(started, { ok: true, busy: false });
  assert.deepEqual(Object.keys(started), ['ok', 'busy']);
  const out = await drain(['mixed']);
  assert.deepEqual(merged(out.output), [
    { taskId: 'mixed', stream: 'stdout', chunk: 'one\n' },
    { taskId: 'mixed', stream: 'stderr', chunk: 'two\n' },
    { taskId: 'mixed', stream: 'stdout', chunk: 'three\n' },
  ]);
  assert.deepEqual(out.exits, [{ taskId: 'mixed', cancelled: false, code: 3 }]);
  assert.deepEqual(Object.keys(out.batches[0]), ['output', 'exits', 'problems', 'resets']);
  assert.deepEqual(out.resets, ['mixed']);
  assert.equal(m.taskRunning('mixed'), false);
});

test('rustc errors in the output become problems of the batch', async () => {
  const cwd = tmp();
  const output = readFileSync(join(fixtures, 'rustc-errors.txt'), 'utf8');
  // Printed in two writes that split a diagnostic between its header and its location, both on
  // the stream rustc writes them to: a header waits for its location on its own stream.
  const cut = output.indexOf(' --> src/main.rs:2:18');
  const first = join(cwd, 'first.txt');
  const second = join(cwd, 'second.txt');
  require_write(first, output.slice(0, cut));
  require_write(second, output.slice(cut));
  const r = m.taskStart('cargo', '/bin/sh', ['-c', `cat ${first} >&2; sleep 0.1; cat ${second} >&2; printf 'src/lib.go:1:1: no line break' >&2`], cwd, { LANG: 'C' }, undefined);
  assert.equal(r.ok, true);
  const out = await drain(['cargo']);
  assert.deepEqual(out.problems, [
    { taskId: 'cargo', file: join(cwd, 'src/main.rs'), line: 4, column: 20, severity: 'error', message: 'cannot find value `y` in this scope', source: 'tovran.rustc' },
    { taskId: 'cargo', file: join(cwd, 'src/main.rs'), line: 2, column: 18, severity: 'error', message: 'mismatched types', source: 'tovran.rustc' },
  ]);
  assert.deepEqual(Object.keys(out.problems[0]), ['taskId', 'file', 'line', 'column', 'severity', 'message', 'source']);
  assert.deepEqual(out.resets, ['cargo']);
});

function require_write(path, text) {
  createRequire(import.meta.url)('node:fs').writeFileSync(path, text);
}

test('a line split across two writes of one stream is matched whatever the other stream wrote between its parts', async () => {
  const cwd = tmp();
  const script = [
    'printf "src/a.ts(3,"', 'sleep 0.2', 'printf "main.go:1:2: undefined: y\\n" >&2', 'sleep 0.2',
    'printf "7): error TS1005: expected.\\n"', 'sleep 0.2',
    // A fragment of one stream is never glued to the other stream's line.
    'printf "ysrc/b.ts" >&2', 'sleep 0.2', 'printf "lib.go:4:5: undefined: z\\n"', 'sleep 0.2', 'printf "\\n" >&2',
  ].join('; ');
  assert.equal(m.taskStart('split', '/bin/sh', ['-c', script], cwd).ok, true);
  const out = await drain(['split']);
  assert.deepEqual(out.problems.map((p) => [p.file, p.line, p.column, p.message, p.source]), [
    [join(cwd, 'main.go'), 1, 2, 'undefined: y', 'tovran.go'],
    [join(cwd, 'src/a.ts'), 3, 7, 'TS1005: expected.', 'tovran.tsc'],
    [join(cwd, 'lib.go'), 4, 5, 'undefined: z', 'tovran.go'],
  ]);
});

// Pulls for one id until `count` of its exits came, starting with a pull already in flight.
async function untilExits(id, count, first) {
  const out = { problems: [], exits: [], resets: [] };
  const deadline = Date.now() + 20000;
  let pull = first;
  while (out.exits.length < count && Date.now() < deadline) {
    const b = await (pull ?? m.taskNext(100));
    pull = undefined;
    if (!b) continue;
    out.problems.push(...b.problems.filter((p) => p.taskId === id));
    out.exits.push(...b.exits.filter((e) => e.taskId === id));
    out.resets.push(...b.resets.filter((r) => r === id));
  }
  return out;
}

test('every problem of a task that prints and exits at once reaches taskNext', async () => {
  // A pull already waits when each task starts, so its output and exit are taken the moment
  // they are written, racing the start itself.
  for (let i = 0; i < 200; i++) {
    const id = `fast-${i % 3}`;
    const waiting = m.taskNext(5000);
    assert.equal(m.taskStart(id, '/bin/echo', [`main.go:${i + 1}:2: undefined: x`], null, null, ['tovran.go']).ok, true);
    const out = await untilExits(id, 1, waiting);
    assert.deepEqual(out.problems.map((p) => [p.file, p.line]), [['main.go', i + 1]], `run ${i}`);
  }
});

test('an id started again before its last exit was pulled keeps both runs\' problems apart', async () => {
  for (let i = 0; i < 10; i++) {
    assert.equal(m.taskStart('again', '/bin/sh', ['-c', 'echo "one.go:1:1: first"'], null, null, ['tovran.go']).ok, true);
    // The first run has ended (its exit is queued, not pulled) before the second starts.
    for (const deadline = Date.now() + 10000; m.taskRunning('again') && Date.now() < deadline;) {
      await new Promise((r) => setTimeout(r, 5));
    }
    assert.equal(m.taskStart('again', '/bin/sh', ['-c', 'sleep 0.05; echo "two.go:2:2: second"'], '/tmp', null, ['tovran.go']).ok, true);
    const out = await untilExits('again', 2);
    assert.deepEqual(out.problems.map((p) => [p.file, p.message]), [['one.go', 'first'], ['/tmp/two.go', 'second']], `round ${i}`);
    assert.deepEqual(out.resets, ['again', 'again']);
  }
});

test('matchers: none enabled means no problems and no reset; unknown ids are ignored; no cwd resolves against "."', async () => {
  const line = 'printf "main.go:1:2: undefined: x\\nsrc/A.java:3: error: boom\\n"';
  m.taskStart('none', '/bin/sh', ['-c', line], null, null, []);
  m.taskStart('bogus', '/bin/sh', ['-c', line], null, null, ['other']);
  m.taskStart('go', '/bin/sh', ['-c', line], null, null, ['tovran.go', 'other']);
  const out = await drain(['none', 'bogus', 'go']);
  assert.deepEqual(out.resets, ['go']);
  assert.deepEqual(out.problems.map((p) => [p.taskId, p.file, p.source]), [['go', 'main.go', 'tovran.go']]);
});

test('a running id is busy; a missing program fails with the system text; a finished id starts again', async () => {
  assert.equal(m.taskStart('busy', '/bin/sh', ['-c', 'sleep 0.3']).ok, true);
  const busy = m.taskStart('busy', '/bin/sh', ['-c', 'echo second']);
  assert.deepEqual(busy, { ok: false, busy: true });
  // A missing program and a missing working folder give one errno: the text says which it was.
  for (const [program, cwd, error] of [
    ['/no/such/program', null, 'The program could not be started: No such file or directory (os error 2)'],
    ['tovran-no-such-program', tmp(), 'The program could not be started: No such file or directory (os error 2)'],
    ['/bin/sh', '/no/such/folder', 'The working folder could not be entered: No such file or directory (os error 2)'],
    ['./gradlew', '/no/such/folder', 'The working folder could not be entered: No such file or directory (os error 2)'],
  ]) {
    assert.deepEqual(m.taskStart('nothing', program, [], cwd), { ok: false, busy: false, error }, `${program} in ${cwd}`);
    assert.equal(m.taskRunning('nothing'), false);
  }
  const first = await drain(['busy']);
  assert.deepEqual(first.resets, ['busy'], 'the busy start queued no second reset');
  assert.equal(first.output.length, 0);
  assert.equal(m.taskStart('busy', '/bin/sh', ['-c', 'echo again']).ok, true);
  const again = await drain(['busy']);
  assert.deepEqual(again.resets, ['busy']);
  assert.equal(again.output.map((c) => c.chunk).join(''), 'again\n');
});

test('a task that ignores SIGTERM is killed after the grace and ends cancelled without a code', async () => {
  m.taskStart('stubborn', '/bin/sh', ['-c', 'trap "" TERM; echo ready; while :; do sleep 0.1; done']);
  await drain(['stubborn'], (out) => out.output.some((c) => c.chunk.includes('ready')));
  assert.equal(m.taskCancel('never-started'), false);
  assert.equal(m.taskCancel('stubborn'), true);
  assert.equal(m.taskRunning('stubborn'), true, 'still running through the grace');
  const out = await drain(['stubborn']);
  assert.deepEqual(out.exits, [{ taskId: 'stubborn', cancelled: true }]);
});

// Package scripts and most wrappers run their work as a child of a shell: a cancel ends all of
// it within the grace (and the id is free again), but not a daemon that left for a session of its
// own on purpose.
test('a cancel ends what the task started, whatever the shell did with it; a daemon in its own session is left alone', async () => {
  const dir = tmp();
  const daemonFile = join(dir, 'daemon');
  const cases = [
    { name: 'a child in the foreground', script: 'echo $$; sleep 30; echo after' },
    { name: 'a child in the background and a wait', script: 'sleep 30 & echo $$; wait; echo after' },
    { name: 'a child that outlived its shell and still writes', script: '(sleep 30; echo after) & echo $$', shellExits: true },
    { name: 'a child that ignores SIGTERM', script: "(trap '' TERM; echo $$; sleep 30; echo after) & wait" },
    { name: 'a child that ignores SIGTERM and let go of the output', script: "(trap '' TERM; echo $$; exec sleep 30 </dev/null >/dev/null 2>&1) & wait; echo after" },
    {
      name: 'a daemon in its own session', daemon: true,
      script: `setsid sh -c 'echo $$ > ${daemonFile}.new; mv ${daemonFile}.new ${daemonFile}; exec sleep 30' </dev/null >/dev/null 2>&1 & echo $$; sleep 30; echo after`,
    },
  ];
  for (const [i, c] of cases.entries()) {
    const id = `grace-${i}`;
    const mark = `${process.pid}-${id}`;
    assert.equal(m.taskStart(id, '/bin/sh', ['-c', c.script], null, { [markName]: mark }).ok, true, c.name);
    const first = await drain([id], (out) => out.output.some((o) => o.chunk.includes('\n')));
    const shell = Number(first.output.map((o) => o.chunk).join(''));
    assert.ok(shell > 0, c.name);
    if (c.shellExits) {
      for (const deadline = Date.now() + 20000; running(shell) && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 10));
      assert.equal(running(shell), false, c.name);
      assert.equal(m.taskRunning(id), true, `${c.name}: its child still holds the output`);
    }
    let daemon;
    if (c.daemon) {
      for (const deadline = Date.now() + 20000; !existsSync(daemonFile) && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 10));
      daemon = Number(readFileSync(daemonFile, 'utf8'));
    }
    assert.equal(m.taskCancel(id), true, c.name);
    const out = await drain([id]);
    assert.deepEqual(out.exits.map((e) => [e.taskId, e.cancelled]), [[id, true]], `${c.name}: the task ended`);
    assert.deepEqual(out.output, [], `${c.name}: nothing after the cancel`);
    assert.deepEqual(await leftRunning(mark, daemon ? [daemon] : []), [], `${c.name}: left running`);
    assert.equal(m.taskRunning(id), false, c.name);
    if (daemon) {
      assert.equal(running(daemon), true, `${c.name}: the daemon was ended`);
      process.kill(daemon, 'SIGKILL');
    }
  }
});

test('taskLog: system chunks in queue order, fed to the task matcher, and for ids that never ran', async () => {
  m.taskLog('ghost', 'hello from nowhere\n');
  const ghost = await drain([], (out) => out.batches.some((b) => b.output.some((c) => c.taskId === 'ghost')));
  const chunk = ghost.batches.flatMap((b) => b.output).find((c) => c.taskId === 'ghost');
  assert.deepEqual(chunk, { taskId: 'ghost', stream: 'system', chunk: 'hello from nowhere\n' });

  m.taskStart('logged', '/bin/sh', ['-c', 'sleep 0.3; echo after'], null, null, ['tovran.go']);
  m.taskLog('logged', 'svc/main.go:7:3: logged problem\n');
  const out = await drain(['logged']);
  assert.deepEqual(out.output.map((c) => c.stream), ['system', 'stdout'], JSON.stringify(out.output));
  assert.deepEqual(out.problems.map((p) => [p.file, p.line, p.message]), [['svc/main.go', 7, 'logged problem']]);
});

test('taskLog never blocks the JS thread, however full the queue, and keeps its lines in order', async () => {
  // Many tiny separate writes fill the 1024-event queue while nobody drains.
  m.taskStart('flood', '/bin/sh', ['-c', 'i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done']);
  const wait = Date.now() + 1500;
  while (Date.now() < wait) { /* let the queue fill up without yielding to taskNext */ }
  for (let i = 0; i < 3000; i++) m.taskLog('flood-log', `${i}\n`);
  const text = (o, id) => o.output.filter((c) => c.taskId === id).map((c) => c.chunk).join('');
  const out = await drain(['flood', 'flood-log'], (o) => text(o, 'flood-log').endsWith('2999\n') && o.exits.length === 1);
  assert.equal(text(out, 'flood-log'), Array.from({ length: 3000 }, (_, i) => `${i}\n`).join(''));
  assert.equal(text(out, 'flood'), Array.from({ length: 3000 }, (_, i) => `${i}\n`).join(''), 'the task lost nothing either');
});

test('taskNext with waitMs 0 resolves null at once when nothing is queued, and hands out what is', async () => {
  while (await m.taskNext(0)) { /* empty what earlier tests left */ }
  assert.equal(await m.taskNext(0), null);
  assert.equal(m.taskStart('zero-wait', '/bin/sh', ['-c', 'printf queued']).ok, true);
  // Pulls of no wait alone: the output and the exit come once they are there, never only to a
  // pull that waits.
  let text = '';
  let exited = false;
  for (const deadline = Date.now() + 20000; !exited && Date.now() < deadline;) {
    const b = await m.taskNext(0);
    if (!b) {
      await new Promise((resolve) => setTimeout(resolve, 10));
      continue;
    }
    text += b.output.filter((c) => c.taskId === 'zero-wait').map((c) => c.chunk).join('');
    exited = b.exits.some((e) => e.taskId === 'zero-wait');
  }
  assert.deepEqual({ text, exited }, { text: 'queued', exited: true });
});

test('taskShutdown cancels every task; their exits still arrive', async () => {
  // "exec": the task is the sleep itself, so no grandchild holds the output pipes open past the kill.
  m.taskStart('down-b', '/bin/sh', ['-c', 'exec sleep 30']);
  m.taskStart('down-a', '/bin/sh', ['-c', 'exec sleep 30']);
  assert.deepEqual(m.taskRunningIds().filter((id) => id.startsWith('down-')), ['down-a', 'down-b']);
  assert.equal(m.taskShutdown(), undefined);
  const out = await drain(['down-a', 'down-b']);
  assert.deepEqual(out.exits.map((e) => [e.taskId, e.cancelled, e.code]).sort(), [['down-a', true, undefined], ['down-b', true, undefined]]);
  assert.deepEqual(out.problems, []);
  assert.deepEqual(m.taskRunningIds().filter((id) => id.startsWith('down-')), []);
  m.taskCancelAll();
});

test('arguments of the wrong type throw before anything starts', () => {
  assert.throws(() => m.taskStart('typed', '/bin/echo', ['a', 1]), { code: 'StringExpected' });
  assert.throws(() => m.taskStart('typed', '/bin/echo', [], null, { A: 1 }), { code: 'StringExpected' });
  assert.throws(() => m.taskLog(5, 'x'), { code: 'StringExpected' });
  assert.equal(m.taskRunning('typed'), false);
});

// Runs a script in a fresh node with the module as `m`: a hang or a crash there fails the test
// instead of stopping the suite.
function runNode(source) {
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
    ${source}`], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `${r.signal ?? ''} ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

test('taskShutdown returns at once while a pull waits, and the waiting pull resolves', () => {
  // With nothing running, the shutdown used to wait for the pull, and the pull waits without limit.
  const out = runNode(`
    const pending = m.taskNext(4294967295);
    await new Promise((r) => setTimeout(r, 300));
    m.taskShutdown();
    const first = await pending;
    m.taskStart('stuck', '/bin/sh', ['-c', 'exec sleep 30']);
    const again = m.taskNext(4294967295);
    await new Promise((r) => setTimeout(r, 300));
    m.taskShutdown();
    let exits = (await again)?.exits ?? [];
    while (!exits.length) { const b = await m.taskNext(1000); if (b) exits = b.exits; }
    console.log(JSON.stringify({ first, exits }));
  `);
  assert.deepEqual(out, { first: null, exits: [{ taskId: 'stuck', cancelled: true }] });
});

test('values holding a NUL character start nothing and say why', () => {
  const dir = tmp();
  const marker = join(dir, 'marker');
  const cases = [
    ['program', '/usr/bin/touch\u0000-x', [marker], null, null, /the program contains a NUL/],
    ['argument', '/usr/bin/touch', [`${marker}\u0000 --extra`], null, null, /an argument contains a NUL/],
    ['folder', '/usr/bin/touch', [marker], `${dir}\u0000/x`, null, /working folder contains a NUL/],
    ['value', '/usr/bin/touch', [marker], null, { TOVRAN_V: 'abc\u0000def' }, /value of environment variable TOVRAN_V contains a NUL/],
    ['name', '/usr/bin/touch', [marker], null, { 'TOVRAN\u0000V': 'abc' }, /environment variable name contains a NUL/],
  ];
  for (const [id, command, args, cwd, env, error] of cases) {
    const started = m.taskStart(`nul-${id}`, command, args, cwd, env);
    assert.equal(started.ok, false, id);
    assert.equal(started.busy, false, id);
    assert.match(started.error, error, id);
    assert.equal(m.taskRunning(`nul-${id}`), false, id);
  }
  assert.equal(existsSync(marker), false, 'nothing ran');
});

test('a child sees the environment as it is at its start', async () => {
  for (const value of ['first', 'second']) {
    process.env.TOVRAN_TASK_SEEN = value;
    m.taskStart(`seen-${value}`, '/bin/sh', ['-c', 'printf "%s" "$TOVRAN_TASK_SEEN"']);
    const out = await drain([`seen-${value}`]);
    assert.equal(out.output.map((c) => c.chunk).join(''), value);
  }
  delete process.env.TOVRAN_TASK_SEEN;
});

test('pulls are served in the order they were made', async () => {
  while (await m.taskNext(0)) { /* empty what earlier tests left */ }
  const pulls = Array.from({ length: 12 }, () => m.taskNext(5000));
  m.taskStart('ordered', '/bin/sh', ['-c', 'for i in 0 1 2 3 4 5 6 7 8 9; do echo $i; sleep 0.05; done']);
  const batches = (await Promise.all(pulls)).filter(Boolean);
  const ordered = (list) => list.flatMap((b) => b.output.filter((c) => c.taskId === 'ordered').map((c) => c.chunk)).join('');
  let text = ordered(batches);
  if (!batches.some((b) => b.exits.some((e) => e.taskId === 'ordered'))) text += ordered((await drain(['ordered'])).batches);
  assert.equal(text, '0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n');
});

test('a pull whose worker was terminated leaves the output for the next pull', () => {
  const out = runNode(`
    import { Worker } from 'node:worker_threads';
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const m = require(process.env.TOVRAN_NODE);
      m.taskNext(60000);
      parentPort.postMessage('pulling');
    \`, { eval: true, execArgv: [] });
    await new Promise((r) => w.once('message', r));
    await w.terminate();
    m.taskStart('after-worker', '/bin/sh', ['-c', 'echo kept']);
    let text = '', done = false;
    const deadline = Date.now() + 20000;
    while (!done && Date.now() < deadline) {
      const b = await m.taskNext(500);
      if (!b) continue;
      text += b.output.map((c) => c.chunk).join('');
      done = b.exits.length > 0;
    }
    console.log(JSON.stringify({ text, done }));
  `);
  assert.deepEqual(out, { text: 'kept\n', done: true });
});

test('long output arrives exactly, ASCII or not, whatever the read and piece boundaries', async () => {
  const dir = tmp();
  const texts = {
    ascii: 'build line 0123456789\n'.repeat(60000),
    mixed: Array.from({ length: 40000 }, (_, i) => `é€😀 ${i} ✓\n`).join(''),
  };
  for (const [name, text] of Object.entries(texts)) {
    const file = join(dir, name);
    writeFileSync(file, text);
    m.taskStart(`long-${name}`, 'cat', [file], null, null, []);
    const out = await drain([`long-${name}`]);
    assert.ok(out.output.length >= 1, name);
    assert.equal(out.output.map((c) => c.chunk).join(''), text, name);
  }
});

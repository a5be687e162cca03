// The call styles, conversions and error shapes of the frame, through a test-only addon built
// from the same frame library as the module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const require = createRequire(import.meta.url);
const probePath = path.resolve(process.env.TOVRAN_PROBE);
const modulePath = path.resolve(process.env.TOVRAN_NODE);
const p = require(probePath);

function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

// Runs a script in a fresh node so each scenario gets its own environments and thread pool;
// `options` may run it as another user (`uid`, `gid`) or through a wrapper (`prefix`).
function runNode(source, env = {}, options = {}) {
  const { prefix = [], ...spawnOptions } = options;
  const command = [...prefix, process.execPath, '--input-type=module', '-e', source];
  const r = spawnSync(command[0], command.slice(1), {
    env: { ...process.env, ...env, PROBE: probePath, MODULE: modulePath },
    encoding: 'utf8',
    timeout: 120000,
    ...spawnOptions,
  });
  assert.equal(r.status, 0, `${r.signal ?? ''} ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// A limit on threads binds only a user without the privilege to pass it: a test running as root
// runs its child as "nobody", who can still read the build.
const nobody = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
const ownLimit = nobody.uid !== undefined && spawnSync('prlimit', ['--version']).status === 0;

test('arguments convert strictly, in order, and fail with their status before any work', () => {
  const cases = [
    [() => p.echoText(), 'StringExpected'],
    [() => p.echoText(5), 'StringExpected'],
    [() => p.echoKinds('yes', 1, 1, null, [], {}), 'BooleanExpected'],
    [() => p.echoKinds(true, '1', 1, null, [], {}), 'NumberExpected'],
    [() => p.echoKinds(true, 1, 1, 7, [], {}), 'StringExpected'],
    [() => p.echoKinds(true, 1, 1, null, 'a', {}), 'ArrayExpected'],
    [() => p.echoKinds(true, 1, 1, null, ['a', 2], {}), 'StringExpected'],
    [() => p.echoKinds(true, 1, 1, null, [], { a: 1 }), 'StringExpected'],
    [() => p.echoKinds(true, 1, 1, null, [], 'x'), 'ObjectExpected'],
    [() => p.echoJson(undefined), 'InvalidArg'],
    [() => p.echoJson({ f() {} }), 'InvalidArg'],
    [() => p.echoJson(Symbol('s')), 'InvalidArg'],
  ];
  for (const [call, code] of cases) {
    const e = thrown(call);
    assert.ok(e instanceof Error);
    assert.equal(e.code, code, `${call}: ${e.message}`);
  }
  // The first failing argument is the one reported.
  assert.equal(thrown(() => p.echoKinds(1, 'x')).code, 'BooleanExpected');
});

test('optional arguments take undefined and null as absent; surplus arguments are ignored', () => {
  const base = [true, 4294967295, -5];
  for (const absent of [undefined, null]) {
    assert.equal(p.echoKinds(...base, absent, [], {}).o, null);
  }
  const r = p.echoKinds(...base, 'here', ['a', 'b'], { k: 'v', j: 'w' }, 'surplus', 9);
  assert.deepEqual(r, { b: true, i: -5, list: ['a', 'b'], map: [['k', 'v'], ['j', 'w']], o: 'here', u: 4294967295 });
  assert.equal(p.echoText('a', 'b', 'c'), 'a');
});

test('JSON values cross both ways with members in byte order of keys', () => {
  const r = p.echoJson({ b: 1, a: [1, 2.5, null, 'x', false], Z: { y: {} }, 'é': 0 });
  assert.deepEqual(Object.keys(r), ['Z', 'a', 'b', 'é']);
  assert.deepEqual(r.a, [1, 2.5, null, 'x', false]);
  assert.equal(p.echoJson(10n), 10);
  assert.equal(p.echoJson(2n ** 70n), '1180591620717411303424');
  assert.equal(p.echoJson(null), null);
});

test('values nested beyond the depth bound throw InvalidArg naming the argument, as deep as node itself gives up', async () => {
  const nest = (depth, wrap) => { let v = 1; for (let i = 0; i < depth; i++) v = wrap(v); return v; };
  for (const wrap of [(v) => [v], (v) => ({ a_b: v })]) {
    const deep = nest(50000, wrap);
    assert.throws(() => JSON.stringify(deep), RangeError, 'node gives up too');
    for (const call of [() => p.echoJson(deep), () => p.camel(deep), () => p.snake(deep)]) {
      const e = thrown(call);
      assert.equal(e.code, 'InvalidArg');
      assert.equal(e.message, 'Argument 1 is nested more than 4096 levels deep.');
    }
    const later = thrown(() => p.laterJsonSecond('x', deep));
    assert.equal(later.message, 'Argument 2 is nested more than 4096 levels deep.');
    let back = await p.laterJsonSecond('x', nest(4096, wrap)), levels = 0;
    for (; typeof back === 'object'; levels++) back = Array.isArray(back) ? back[0] : back.a_b;
    assert.deepEqual([levels, back], [4096, 1], 'the bound itself still converts');
  }
});

test('deep values convert both ways on a worker with a small stack, where node itself gives up', () => {
  // The depth bound alone let a value just under it crash such a worker with SIGSEGV.
  const out = runNode(`
    import { Worker } from 'node:worker_threads';
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const p = require(process.env.PROBE);
      const nest = (depth, wrap) => { let v = 1; for (let i = 0; i < depth; i++) v = wrap(v); return v; };
      const levels = (v, key) => { let n = 0; for (; typeof v === 'object'; n++) v = Array.isArray(v) ? v[0] : v[key]; return n; };
      const code = (f) => { try { f(); return 'none'; } catch (e) { return e.code ?? e.name; } };
      (async () => {
        const rows = [];
        for (const wrap of [(v) => [v], (v) => ({ a_b: v })]) {
          const deep = nest(4094, wrap);
          rows.push({
            stringify: code(() => JSON.stringify(deep)),
            echo: levels(p.echoJson(deep), 'a_b'),
            camel: levels(p.camel(deep), 'aB'),
            snake: levels(p.snake(deep), 'a_b'),
            later: levels(await p.laterJsonSecond('x', deep), 'a_b'),
            past: code(() => p.echoJson(nest(4097, wrap))),
          });
        }
        parentPort.postMessage(rows);
      })();
    \`;
    const w = new Worker(source, { eval: true, execArgv: [], resourceLimits: { stackSizeMb: 1 } });
    w.once('message', (rows) => { console.log(JSON.stringify(rows)); w.terminate(); });
    w.once('error', (e) => { console.log(JSON.stringify({ error: e.message })); });
  `);
  const row = { stringify: 'RangeError', echo: 4094, camel: 4094, snake: 4094, later: 4094, past: 'InvalidArg' };
  assert.deepEqual(out, [row, row]);
});

test('large JSON values cross the same as small ones', () => {
  const big = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`k${String(i).padStart(2, '0')}`,
    { text: 'q"\\\n\u0001é😀', n: -i - 1, f: i / 4, t: i % 2 === 0, none: null, list: [i, 'x', null] }]));
  const back = p.echoJson(big);
  assert.deepEqual(back, big);
  assert.deepEqual(Object.keys(back), Object.keys(big));
  assert.deepEqual(p.echoJson(Array.from({ length: 50 }, (_, i) => i * 1.5)), Array.from({ length: 50 }, (_, i) => i * 1.5));
  assert.ok(Number.isNaN(p.echoJson([...Array(40).fill(1), NaN])[40]));
});

test('a member named __proto__ stays an own member at any depth and size, as JSON.parse makes it', () => {
  const nest = (n, inner) => '['.repeat(n) + inner + ']'.repeat(n);
  const many = Array.from({ length: 40 }, (_, i) => `"m${i}":1`).join(',');
  // Deep siblings and a NaN (no JSON text carries one) make the value cross member by member;
  // small and shallow ones may take either way.
  const cases = {
    shallow: '{"__proto__":{"polluted":1},"d":0}',
    'beside 63 levels': `{"__proto__":{"polluted":1},"d":${nest(63, '0')}}`,
    'beside 64 levels': `{"__proto__":{"polluted":1},"d":${nest(64, '0')}}`,
    'beside 200 levels': `{"__proto__":{"polluted":1},"d":${nest(200, '0')}}`,
    'itself 100 levels down': nest(100, '{"__proto__":{"polluted":1},"d":0}'),
    'among 40 members': `{${many},"__proto__":{"polluted":1},"d":0}`,
    'among 40 members, deep': `{${many},"__proto__":{"polluted":1},"d":${nest(80, '0')}}`,
    'only member': '{"__proto__":{"polluted":1}}',
    'null prototype member': `{"__proto__":null,"d":${nest(70, '0')}}`,
  };
  const innermost = (v) => { while (Array.isArray(v)) v = v[0]; return v; };
  for (const [name, text] of Object.entries(cases)) {
    const expected = JSON.parse(text);
    for (const [how, got] of [['from C++', p.parseJson(text)], ['echoed', p.echoJson(expected)]]) {
      const o = innermost(got);
      const want = innermost(expected);
      assert.equal(Object.getPrototypeOf(o), Object.prototype, `${name}, ${how}`);
      assert.deepEqual(Object.keys(o).sort(), Object.keys(want).sort(), `${name}, ${how}`);
      assert.deepEqual(Object.getOwnPropertyDescriptor(o, '__proto__'),
        Object.getOwnPropertyDescriptor(want, '__proto__'), `${name}, ${how}`);
      assert.equal(o.polluted, undefined, `${name}, ${how}`);
    }
  }
  assert.equal({}.polluted, undefined);
  // With a NaN beside it, no JSON text can carry the value either.
  const withNan = p.echoJson({ ...JSON.parse('{"__proto__":{"polluted":1}}'), n: NaN });
  assert.deepEqual(Object.keys(withNan), ['__proto__', 'n']);
  assert.equal(withNan.polluted, undefined);
});

test('-0 read on the C++ side crosses as -0, shallow, deep and in large values', () => {
  const nest = (n, inner) => '['.repeat(n) + inner + ']'.repeat(n);
  const innermost = (v) => { while (Array.isArray(v)) v = v[0]; return v; };
  assert.ok(Object.is(p.parseJson('-0.0'), -0));
  assert.ok(Object.is(p.parseJson('{"r":-0.0}').r, -0));
  assert.ok(Object.is(innermost(p.parseJson(nest(100, '-0.0'))), -0));
  assert.ok(Object.is(p.parseJson(`[${Array(40).fill('1').join(',')},-0.0]`)[40], -0));
  assert.ok(Object.is(p.parseJson('0.0'), 0));
});

test('option objects report missing and mistyped members by name', () => {
  const missing = thrown(() => p.echoOptions({}));
  assert.equal(missing.code, 'InvalidArg');
  assert.equal(missing.message, 'Missing field `path`');
  const mistyped = thrown(() => p.echoOptions({ path: 'x', limit: 'many' }));
  assert.equal(mistyped.code, 'NumberExpected');
  assert.match(mistyped.message, / on ProbeOptions\.limit$/);
  assert.deepEqual(p.echoOptions({ path: 'x', limit: null }), { path: 'x', limit: null });
});

test('records leave absent optional members out and keep declaration order', () => {
  assert.deepEqual(Object.keys(p.records(true)[0]), ['rootPath', 'name', 'size']);
  assert.deepEqual(Object.keys(p.records(false)[0]), ['rootPath', 'size']);
  assert.equal('name' in p.records(false)[0], false);
  assert.equal(p.nothing(), undefined);
});

test('re-casing at the boundary', () => {
  assert.deepEqual(p.camel({ root_path: 'x', gone: null, metadata: { keep_me: null } }), {
    metadata: { keep_me: null },
    rootPath: 'x',
  });
  assert.deepEqual(p.snake({ buildType: 1, metadata: { someKey: 2 } }), { build_type: 1, metadata: { someKey: 2 } });
});

test('failures carry their status name as code, with Unknown past the list', () => {
  const e = thrown(() => p.fail('Something went wrong.'));
  assert.equal(e.code, 'GenericFailure');
  assert.equal(e.message, 'Something went wrong.');
  assert.equal(thrown(() => p.failWith(3, 'x')).code, 'StringExpected');
  assert.equal(thrown(() => p.failWith(99, 'x')).code, 'Unknown');
});

test('background tasks resolve, reject with the operation failure, and throw early on bad arguments', async () => {
  assert.equal(await p.later('value', 5), 'value');
  assert.equal(await p.laterNothing(), undefined);
  await assert.rejects(p.laterFail('No such thing.'), { code: 'GenericFailure', message: 'No such thing.' });
  await assert.rejects(p.laterResolveFail(1), { code: 'GenericFailure', message: 'resolve failed' });
  let promise;
  const e = thrown(() => {
    promise = p.later(42);
  });
  assert.equal(e.code, 'StringExpected');
  assert.equal(promise, undefined);
});

test('runtime tasks run on the module blocking pool and settle on the JS thread', async () => {
  assert.equal(await p.park('parked', 5), 'parked');
  assert.equal(await p.parkThreadName(), 'tovran-blocking');
  await assert.rejects(p.parkFail('Runtime failure.'), { code: 'GenericFailure', message: 'Runtime failure.' });
  assert.equal(thrown(() => p.park(1)).code, 'StringExpected');
  // Many parked waits at once neither queue behind each other nor behind the host's pool.
  const values = await Promise.all(Array.from({ length: 32 }, (_, i) => p.park(`v${i}`, 200)));
  assert.equal(values.length, 32);
});

test('parked runtime waits never occupy the host worker pool', () => {
  const out = runNode(
    `
    import { createRequire } from 'node:module';
    const p = createRequire(import.meta.url)(process.env.PROBE);
    const order = [];
    const parked = Array.from({ length: 4 }, (_, i) => p.park('park' + i, 400).then(v => order.push('park')));
    const quick = p.later('bg', 0).then(() => order.push('bg'));
    await Promise.all([...parked, quick]);
    console.log(JSON.stringify(order));
    `,
    { UV_THREADPOOL_SIZE: '1' },
  );
  assert.equal(out[0], 'bg');
});

test('work cancelled before it runs rejects with AbortError', () => {
  const out = runNode(
    `
    import { createRequire } from 'node:module';
    const p = createRequire(import.meta.url)(process.env.PROBE);
    const busy = p.later('busy', 300);
    const e = await p.cancelledLater('never').then(() => null, e => e);
    await busy;
    console.log(JSON.stringify({ name: e.name, message: e.message, code: e.code, isError: e instanceof Error }));
    `,
    { UV_THREADPOOL_SIZE: '1' },
  );
  assert.deepEqual(out, { name: 'AbortError', message: 'AbortError', code: 'Cancelled', isError: true });
});

test('worker environments share the runtime; the last one to go shuts it down and a new load restarts it', () => {
  const out = runNode(`
    import { Worker } from 'node:worker_threads';
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const p = require(process.env.PROBE);
      parentPort.on('message', async (m) => {
        if (m === 'state') parentPort.postMessage({ generation: p.runtimeGeneration(), running: p.runtimeRunning(),
                                                    parked: await p.park('ok', 1) });
      });
      parentPort.postMessage('ready');
    \`;
    function start() {
      const w = new Worker(source, { eval: true, execArgv: [] });
      const next = () => new Promise(resolve => w.once('message', resolve));
      return { w, next, ready: next() };
    }
    async function state(h) { const r = h.next(); h.w.postMessage('state'); return r; }
    const a = start(); await a.ready;
    const b = start(); await b.ready;
    const both = [await state(a), await state(b)];
    await b.w.terminate();
    const afterOne = await state(a);
    await a.w.terminate();
    const c = start(); await c.ready;
    const again = await state(c);
    await c.w.terminate();
    console.log(JSON.stringify({ both, afterOne, again }));
  `);
  assert.equal(out.both[0].generation, out.both[1].generation);
  assert.deepEqual(out.afterOne, { generation: out.both[0].generation, running: true, parked: 'ok' });
  assert.equal(out.again.generation, out.both[0].generation + 1);
  assert.equal(out.again.parked, 'ok');
});

test('workers torn down with runtime tasks in flight leave the process healthy', () => {
  const out = runNode(`
    import { Worker } from 'node:worker_threads';
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const p = require(process.env.PROBE);
      for (let i = 0; i < 64; i++) p.park('x', i % 8).then(() => {});
      parentPort.postMessage('started');
    \`;
    for (let round = 0; round < 30; round++) {
      const w = new Worker(source, { eval: true, execArgv: [] });
      await new Promise((resolve) => w.once('message', resolve));
      await new Promise((resolve) => setTimeout(resolve, round % 5));
      await w.terminate();
    }
    console.log(JSON.stringify({ survived: true }));
  `);
  assert.deepEqual(out, { survived: true });
});

test('hundreds of waiting pulls of each family hold no thread, all settle, and hand events to the first in line', (t) => {
  // 250 waiting pulls once took 250 threads, and under a limit the first thread that could not
  // start ended the host. The child runs under a limit well below the pulls in flight where one
  // can be set.
  const limit = ownLimit ? { prefix: ['prlimit', '--nproc=150'], ...nobody } : {};
  if (!limit.prefix) t.diagnostic('no thread limit here: only the thread count is checked');
  const out = runNode(`
    import { createRequire } from 'node:module';
    import fs from 'node:fs';
    import os from 'node:os';
    import path from 'node:path';
    const m = createRequire(import.meta.url)(process.env.MODULE);
    const threads = () => fs.readdirSync('/proc/self/task').length;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pulls-'));
    const watch = m.watchStart(dir);
    const before = threads();
    const families = {
      watchNext: [(wait) => m.watchNext(watch, wait), () => fs.writeFileSync(path.join(dir, 'f.txt'), 'x')],
      proxyNext: [(wait) => m.proxyNext(wait), () => m.proxyImport([{ method: 'GET', url: 'http://a.test/', started: 1 }])],
      taskNext: [(wait) => m.taskNext(wait), () => m.taskStart('t', 'sh', ['-c', 'echo hi'])],
      lspNextEvent: [(wait) => m.lspNextEvent(wait), null],
    };
    const empty = (v) => v === null || (Array.isArray(v) && v.length === 0);
    const rows = {};
    let most = 0;
    for (const [name, [pull, cause]] of Object.entries(families)) {
      // Short waits first, then long ones with an event while they wait.
      const quick = Array.from({ length: 300 }, () => pull(200));
      most = Math.max(most, threads());
      const quickValues = await Promise.all(quick);
      const slow = Array.from({ length: 300 }, () => pull(3000));
      if (cause) setTimeout(cause, 50);
      most = Math.max(most, threads());
      const values = await Promise.race([Promise.all(slow), new Promise((r) => setTimeout(() => r(null), 20000))]);
      const full = values ? values.map((v) => !empty(v)) : [];
      rows[name] = {
        quick: quickValues.filter(empty).length,
        settled: values?.length ?? 0,
        // Values go to the pulls in the order they were made: those with one come first.
        prefix: full.indexOf(false) === -1 || !full.slice(full.indexOf(false)).includes(true),
        first: cause ? full[0] : true,
      };
    }
    m.watchStop(watch);
    console.log(JSON.stringify({ rows, added: most - before }));
  `, {}, limit);
  for (const name of ['watchNext', 'proxyNext', 'taskNext', 'lspNextEvent']) {
    assert.deepEqual(out.rows[name], { quick: 300, settled: 300, prefix: true, first: true }, name);
  }
  // A task's readers and exit watch are the only threads added while 300 pulls wait.
  assert.ok(out.added <= 8, `threads added with 300 pulls waiting: ${out.added}`);
});

test("a terminated worker's waiting pulls leave their lines at once: the main thread's pulls get every event", () => {
  // The worker's pulls stood first in line: one took the next event for nobody, and the main
  // thread's pulls waited behind them until their own time ran out.
  const out = runNode(`
    import { createRequire } from 'node:module';
    import { Worker } from 'node:worker_threads';
    import fs from 'node:fs';
    import os from 'node:os';
    import path from 'node:path';
    const m = createRequire(import.meta.url)(process.env.MODULE);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gone-pulls-'));
    const watch = m.watchStart(dir);
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'gone-pulls-lsp-'));
    m.lspSetProgram('gopls', process.execPath, [process.env.FAKE]);
    if ((await m.lspEnsure(root, 'go')).state !== 'running') throw new Error('no fake server');
    let made = 0;
    const families = {
      watchNext: [(wait) => m.watchNext(watch, wait), () => fs.writeFileSync(path.join(dir, 'f' + made++), 'x'),
                  (v) => v?.paths?.length ?? 0],
      proxyNext: [(wait) => m.proxyNext(wait), () => m.proxyImport([{ method: 'GET', url: 'http://a.test/' + made++, started: 1 }]),
                  (v) => v.length],
      taskNext: [(wait) => m.taskNext(wait), () => m.taskStart('t' + made++, 'sh', ['-c', 'echo hi']),
                 (v) => (v ? v.output.length + v.exits.length : 0)],
      lspNextEvent: [(wait) => m.lspNextEvent(wait),
                     () => m.lspRequest(root, 'go', 'fake/notify', { count: 1, method: 'one/event', params: {} }),
                     (v) => (v?.method === 'one/event' ? 1 : 0)],
    };
    const rows = {};
    for (const [name, [pull, cause, count]] of Object.entries(families)) {
      const w = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        const m = require(workerData.module);
        const pull = { watchNext: (w) => m.watchNext(workerData.watch, w), proxyNext: (w) => m.proxyNext(w),
                       taskNext: (w) => m.taskNext(w), lspNextEvent: (w) => m.lspNextEvent(w) }[workerData.name];
        for (let i = 0; i < 300; i++) pull(5000);
        parentPort.postMessage('pulling');
      \`, { eval: true, execArgv: [], workerData: { module: process.env.MODULE, name, watch } });
      await new Promise((r) => w.once('message', r));
      // One pull of the main thread waits behind the worker's when it goes, one comes after.
      const behind = pull(2500);
      await w.terminate();
      await cause();
      const first = count(await behind);
      // What the first event left (a task's exit after its output) goes before the second.
      while (count(await pull(300)) > 0);
      await cause();
      rows[name] = { first: first > 0, second: count(await pull(2500)) > 0 };
    }
    m.watchStop(watch);
    await m.lspStopAll();
    console.log(JSON.stringify(rows));
  `, { FAKE: path.resolve(import.meta.dirname, '../lsp-fake/fake-server.mjs') });
  const row = { first: true, second: true };
  assert.deepEqual(out, { watchNext: row, proxyNext: row, taskNext: row, lspNextEvent: row });
});

test('a pull settles on a later turn of its loop, never in its call, and never before earlier pulls', async () => {
  const now = (promise) => Promise.race([promise, Promise.resolve().then(() => 'not yet')]);
  const empty = p.numberNext(0);
  assert.equal(await now(empty), 'not yet');
  assert.equal(await empty, null);
  p.numberPut(1);
  const waiting = p.numberNext(2000);
  assert.equal(await now(waiting), 'not yet');
  assert.equal(await waiting, 1);

  const settled = [];
  const track = (name, promise) => promise.then((v) => settled.push([name, v]));
  const early = [track('a', p.numberNext(2000)), track('b', p.numberNext(2000))];
  p.numberPut(2);
  p.numberPut(3);
  // The runtime hands both values over while this thread is busy, so they wait here to settle.
  for (const until = Date.now() + 200; Date.now() < until;);
  p.numberPut(4);
  const later = track('c', p.numberNext(2000));
  await Promise.all([...early, later]);
  assert.deepEqual(settled, [['a', 2], ['b', 3], ['c', 4]]);
  assert.equal(await p.numberNext(0), null);
});

test('a loop of pulls with no wait lets timers, immediates and I/O run between two pulls, in every family', () => {
  // A wait already over settled inside the call: such a loop never gave its thread back, and a
  // timer never fired.
  const out = runNode(`
    import { createRequire } from 'node:module';
    import fs from 'node:fs';
    import os from 'node:os';
    import path from 'node:path';
    const require = createRequire(import.meta.url);
    const m = require(process.env.MODULE);
    const p = require(process.env.PROBE);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'no-wait-'));
    const watch = m.watchStart(dir);
    const LOOP = 100000;
    for (let i = 0; i <= LOOP; i++) p.numberPut(i);
    const families = {
      watchNext: () => m.watchNext(watch, 0),
      proxyNext: () => m.proxyNext(0),
      taskNext: () => m.taskNext(0),
      lspNextEvent: () => m.lspNextEvent(0),
      'a value waiting at every call': () => p.numberNext(0),
    };
    const rows = {};
    for (const [name, pull] of Object.entries(families)) {
      const ran = { timer: false, immediate: false, io: false };
      setTimeout(() => { ran.timer = true; }, 1);
      setImmediate(() => { ran.immediate = true; });
      fs.stat(dir, () => { ran.io = true; });
      // Bounded by a count as well: a loop that starves its thread never sees them run.
      for (let i = 0; i < LOOP && !(ran.timer && ran.immediate && ran.io); i++) await pull();
      rows[name] = ran;
    }
    m.watchStop(watch);
    fs.rmSync(dir, { recursive: true });
    console.log(JSON.stringify(rows));
  `);
  const ran = { timer: true, immediate: true, io: true };
  assert.deepEqual(out, { watchNext: ran, proxyNext: ran, taskNext: ran, lspNextEvent: ran, 'a value waiting at every call': ran });
});

test('a value taken for a worker that is terminated before it settles goes to the next pull', () => {
  const out = runNode(`
    import { createRequire } from 'node:module';
    import { Worker } from 'node:worker_threads';
    const p = createRequire(import.meta.url)(process.env.PROBE);
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const p = require(process.env.PROBE);
      p.numberNext(60000).then((v) => parentPort.postMessage({ got: v }));
      parentPort.once('message', () => { for (;;); });
      parentPort.postMessage('pulling');
    \`, { eval: true, execArgv: [] });
    const seen = [];
    w.on('message', (v) => seen.push(v));
    while (!seen.includes('pulling')) await new Promise((r) => setTimeout(r, 10));
    // Busy from now on: the value its pull takes cannot settle there.
    w.postMessage('spin');
    await new Promise((r) => setTimeout(r, 100));
    p.numberPut(7);
    await new Promise((r) => setTimeout(r, 100));
    await w.terminate();
    console.log(JSON.stringify({ main: await p.numberNext(2000), worker: seen.filter((v) => v !== 'pulling') }));
  `);
  assert.deepEqual(out, { main: 7, worker: [] });
});

test('values pulled by three threads at once, in their calls and through the line, reach each exactly once and in order', () => {
  const out = runNode(`
    import { createRequire } from 'node:module';
    import { Worker } from 'node:worker_threads';
    const p = createRequire(import.meta.url)(process.env.PROBE);
    // Waits of 0-5 ms: some pulls find a value at their call, some wait in line, some run out.
    const puller = \`
      const { parentPort } = require('node:worker_threads');
      const p = require(process.env.PROBE);
      let stop = false;
      parentPort.once('message', () => { stop = true; });
      (async () => {
        const got = [];
        for (let i = 0; ; i++) {
          const v = await p.numberNext(i % 6);
          if (v !== null && got.push(v) === 1) parentPort.postMessage('first');
          else if (v === null && stop) break;
          if (i % 50 === 0) await new Promise((r) => setImmediate(r));
        }
        parentPort.postMessage(got);
      })();
    \`;
    const workers = [0, 1].map(() => new Worker(puller, { eval: true, execArgv: [] }));
    const firsts = new Set();
    const results = workers.map((w) => new Promise((r) => w.on('message', (m) => (m === 'first' ? firsts.add(w) : r(m)))));
    const mine = [];
    let stop = false;
    const pulling = (async () => {
      for (let i = 0; ; i++) {
        const v = await p.numberNext(i % 6);
        if (v !== null) mine.push(v);
        else if (stop) break;
      }
    })();
    // At least 30,000 values, and on until each thread has taken one: a worker slow to start on a
    // loaded machine would otherwise find the line already drained.
    let count = 0;
    while (count < 30000 || firsts.size < workers.length || mine.length === 0) {
      p.numberPut(count);
      if (count++ % 97 === 0) await new Promise((r) => setTimeout(r, count % 3));
    }
    await new Promise((r) => setTimeout(r, 300));
    stop = true;
    for (const w of workers) w.postMessage('stop');
    const lists = [mine, ...(await Promise.all(results))];
    await pulling;
    for (const w of workers) await w.terminate();
    const all = lists.flat().sort((a, b) => a - b);
    console.log(JSON.stringify({
      count: all.length === count ? count : \`\${all.length} of \${count}\`,
      distinct: new Set(all).size,
      everyValue: all.every((v, i) => v === i),
      ordered: lists.map((l) => l.every((v, i) => i === 0 || l[i - 1] < v)),
      shared: lists.map((l) => l.length > 0),
    }));
  `);
  assert.equal(out.count >= 30000, true, 'every value put reached a thread');
  assert.deepEqual(out, { count: out.count, distinct: out.count, everyValue: true, ordered: [true, true, true], shared: [true, true, true] });
});

test('workers that are terminated or end themselves while their pulls take values lose none, and every thread sees its values in order', () => {
  // A settle that failed in a terminated worker dropped its value (hundreds a run, in runs of up
  // to a hundred), and a value handed back by a worker that ended itself reached the main thread
  // after newer ones.
  const out = runNode(`
    import { createRequire } from 'node:module';
    import { Worker } from 'node:worker_threads';
    const p = createRequire(import.meta.url)(process.env.PROBE);
    const MOST = 400000;
    // Each thread writes what it receives into memory the main thread reads after it ended.
    const newLog = () => new Int32Array(new SharedArrayBuffer(4 * (MOST + 1)));
    const pulling = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const p = require(process.env.PROBE);
      const log = new Int32Array(workerData.log);
      const record = (v) => { log[1 + log[0]] = v; log[0]++; };
      if (workerData.exitAfter !== undefined) {
        // A hundred pulls in line at a time; ends itself after some values, or is terminated.
        let left = workerData.exitAfter;
        const pull = () => p.numberNext(60000).then((v) => {
          if (v === null) return;
          record(v);
          if (--left === 0) process.exit(0);
          pull();
        });
        for (let i = 0; i < 100; i++) pull();
        parentPort.postMessage('pulling');
      } else {
        let stop = false;
        parentPort.once('message', () => { stop = true; });
        (async () => {
          for (let i = 0; ; i++) {
            const v = await p.numberNext(stop ? 300 : i % 6);
            if (v !== null) record(v);
            else if (stop) break;
          }
          parentPort.postMessage('done');
        })();
      }
    \`;
    const start = (workerData) => new Worker(pulling, { eval: true, execArgv: [], workerData });
    const logs = [];
    const steady = [0, 1].map(() => {
      const log = newLog();
      logs.push(log);
      const w = start({ log: log.buffer });
      return { w, done: new Promise((r) => w.on('message', r)) };
    });
    const mine = newLog();
    logs.push(mine);
    let stopMine = false;
    const pullingHere = (async () => {
      for (let i = 0; ; i++) {
        const v = await p.numberNext(stopMine ? 300 : i % 6);
        if (v !== null) { mine[1 + mine[0]] = v; mine[0]++; }
        else if (stopMine) break;
      }
    })();
    // Up to six workers at a time, each ending itself after a few values or terminated at a
    // moment chosen at random, while the values are put.
    let terminated = 0;
    let ended = 0;
    const churn = [];
    // Once the values run out, a worker waiting to end itself is terminated instead.
    let runOut;
    const ranOut = new Promise((r) => { runOut = r; });
    const churning = (async () => {
      for (let i = 0; i < 24; i++) {
        while (churn.length >= 6) await Promise.race(churn);
        const log = newLog();
        logs.push(log);
        const own = i % 2 === 0;
        const w = start({ log: log.buffer, exitAfter: own ? 1 + Math.floor(Math.random() * 100) : -1 });
        const gone = new Promise((r) => w.once('message', r))
          .then(() => own
            ? Promise.race([new Promise((r) => w.once('exit', r)).then(() => 'ended'), ranOut.then(() => w.terminate())])
            : new Promise((r) => setTimeout(r, Math.random() * 40)).then(() => w.terminate()))
          .then((how) => { if (how === 'ended') ended++; else terminated++; });
        const entry = gone.then(() => churn.splice(churn.indexOf(entry), 1));
        churn.push(entry);
      }
      await Promise.all(churn);
    })();
    let count = 0;
    let churned = false;
    churning.then(() => { churned = true; });
    while (!churned && count < MOST) {
      for (const end = count + 100; count < end; count++) p.numberPut(count);
      await new Promise((r) => setTimeout(r, 1));
    }
    runOut();
    await churning;
    stopMine = true;
    for (const s of steady) s.w.postMessage('stop');
    await Promise.all(steady.map((s) => s.done));
    await pullingHere;
    for (const s of steady) await s.w.terminate();
    const lists = logs.map((log) => Array.from(log.subarray(1, 1 + log[0])));
    const times = new Map();
    for (const v of lists.flat()) times.set(v, (times.get(v) ?? 0) + 1);
    const missing = [];
    for (let v = 0; v < count; v++) if (!times.has(v)) missing.push(v);
    console.log(JSON.stringify({
      count,
      terminated,
      ended,
      twice: [...times.values()].filter((n) => n > 1).length,
      // A value resolved in a worker as it is terminated, whose reaction never runs, is lost to
      // the host: at most one per termination.
      lostPastTerminations: Math.max(0, missing.length - terminated),
      missing: missing.slice(0, 20),
      outOfOrder: lists.filter((l) => l.some((v, i) => i > 0 && l[i - 1] > v)).length,
    }));
  `);
  assert.equal(out.terminated + out.ended, 24);
  assert.ok(out.ended > 0 && out.terminated > 0, JSON.stringify(out));
  assert.deepEqual({ twice: out.twice, lostPastTerminations: out.lostPastTerminations, outOfOrder: out.outOfOrder },
                   { twice: 0, lostPastTerminations: 0, outOfOrder: 0 }, JSON.stringify(out));
});

test('a call whose thread cannot be started fails alone, and calls work again once threads can start',
     { skip: !ownLimit && 'needs root to run a child under a thread limit of its own' }, () => {
  const out = runNode(`
    import { createRequire } from 'node:module';
    import { spawn, spawnSync } from 'node:child_process';
    import fs from 'node:fs';
    const p = createRequire(import.meta.url)(process.env.PROBE);
    const hard = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max processes +\\S+ +(\\S+)/m)[1];
    // Under the limit no process starts either: the one that lifts it again waits from before,
    // and becomes prlimit in place.
    const lifter = spawn('sh', ['-c', 'read go; exec prlimit --pid ' + process.pid + ' --nproc=' + hard + ':'],
                         { stdio: ['pipe', 'ignore', 'ignore'] });
    const lifted = new Promise((resolve) => lifter.once('exit', resolve));
    const outcome = (promise) => promise.then((v) => 'ok:' + v, (e) => e.code + ':' + e.message);
    // No blocking thread is there yet, and none may start.
    const own = fs.readdirSync('/proc/self/task').length;
    const set = spawnSync('prlimit', ['--pid', String(process.pid), '--nproc=' + own + ':']).status;
    const refused = await Promise.all(Array.from({ length: 50 }, () => outcome(p.park('x', 1))));
    lifter.stdin.end();
    const raised = await lifted;
    const after = await outcome(p.park('x', 1));
    console.log(JSON.stringify({ set, raised, refused: [...new Set(refused)], after }));
  `, {}, nobody);
  assert.deepEqual(out, {
    set: 0,
    raised: 0,
    refused: ['GenericFailure:The module could not start a thread for this call: Resource temporarily unavailable'],
    after: 'ok:x',
  });
});

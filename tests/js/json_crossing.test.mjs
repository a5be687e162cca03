// JSON values crossing between the host and the module under a hostile host: deep values from a
// worker with a small stack, prototypes with setters or frozen, a wrapped JSON.parse, keys that
// differ only by lone surrogates. Each scenario runs in a fresh node, so what it does to the
// prototypes or a crash ends only there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const env = {
  MODULE: path.resolve(process.env.TOVRAN_NODE),
  PROBE: path.resolve(process.env.TOVRAN_PROBE),
  FAKE: path.resolve(import.meta.dirname, '../lsp-fake/fake-server.mjs'),
};

// Runs `source` as a module in a fresh node and gives the JSON of its last line of output.
function runNode(source) {
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', source], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(r.status, 0, `${r.signal ?? ''} ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// Starts the fake language server for a fresh root; needs `require` in scope.
const fakeServer = `
  const startFake = async (m) => {
    const fs = require('node:fs');
    const root = fs.realpathSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tovran-json-')));
    m.lspSetProgram('gopls', process.execPath, [process.env.FAKE]);
    const status = await m.lspEnsure(root, 'go');
    if (status.state !== 'running') throw new Error(JSON.stringify(status));
    return {
      ask: (method, params) => m.lspRequest(root, 'go', method, params),
      root,
      stop: async () => { await m.lspStopAll(); fs.rmSync(root, { recursive: true, force: true }); },
    };
  };
`;
// The start of a scenario: the probe as `p`, the module as `m`, and `startFake`.
const prelude = `
  import { createRequire } from 'node:module';
  const require = createRequire(import.meta.url);
  const p = require(process.env.PROBE);
  const m = require(process.env.MODULE);
  ${fakeServer}
`;

test('every function taking JSON takes a value 4,000 levels deep from a worker with a 0.5 MB stack', () => {
  // `deep(n)` nests n levels; each call places it where the function reads the member, so the
  // whole argument nests 4,000 levels. Each outcome is what the function gives, not a crash.
  const families = {
    lspRequest: [`(await startFake(m)).ask('fake/depths', { d: deep(3999) }).then((r) => r.at(-1))`, ['fake/depths', 4000]],
    lspDidChange: [`(async () => {
      const lsp = await startFake(m);
      m.lspDidOpen(lsp.root, 'go', 'file:///a.go', 1, 'x');
      m.lspDidChange(lsp.root, 'go', 'file:///a.go', 2, [{ text: 'y', d: deep(3997) }]);
      return (await lsp.ask('fake/depths', null)).find(([method]) => method === 'textDocument/didChange');
    })()`, ['textDocument/didChange', 4000]],
    setWorkspace: [`m.setWorkspace([{ id: 'p', rootPath: '/nowhere', name: 'p',
      matches: [{ providerId: 'node', confidence: 1, name: null, markers: [], metadata: { d: deep(3995) } }] }])`, null],
    setVariant: [`m.setVariant({ id: 'v', name: 'v', providerId: 'node', module: null, buildType: null, flavor: null,
      scheme: null, configuration: null, runnable: false, metadata: { d: deep(3998) } })`, null],
    // The deep member first: an ordered object's later members must not regrow the list by copies.
    proxySetRules: [`m.proxySetRules([{ d: deep(3998), id: 'r', name: 'R', enabled: true, url: '*', action: { type: 'block' } }])`, null],
    proxyStart: [`m.proxyStart({ port: 0, cert: 'x', key: 'y', decryptAll: false, hosts: [], devices: [],
      rules: [{ d: deep(3997), id: 'r', name: 'R', enabled: true, url: '*', action: { type: 'block' } }] })`, 'Error'],
    proxySend: [`m.proxySend({ method: 'GET', url: 'http://127.0.0.1:9/', d: deep(3999) })`, 'Error'],
    proxyResume: [`m.proxyResume(1, { type: 'continue', d: deep(3999) })`, 'Error'],
    proxyImport: [`m.proxyImport([{ method: 'GET', url: 'http://a.test/', started: 1, d: deep(3998) }]).length`, 1],
  };
  for (const [family, [call, expected]] of Object.entries(families)) {
    const worker = `
      const { parentPort } = require('node:worker_threads');
      const m = require(process.env.MODULE);
      ${fakeServer}
      (async () => {
        const rows = [];
        for (const wrap of [(v) => [v], (v) => ({ a_b: v })]) {
          const deep = (n) => { let v = 1; for (let i = 0; i < n; i++) v = wrap(v); return v; };
          try {
            const r = await ${call};
            rows.push(r ?? null);
          } catch (e) {
            rows.push(e.name);
          }
        }
        await m.lspStopAll();
        parentPort.postMessage(rows);
      })();
    `;
    const out = runNode(`
      import { Worker } from 'node:worker_threads';
      const w = new Worker(${JSON.stringify(worker)}, { eval: true, execArgv: [], resourceLimits: { stackSizeMb: 0.5 } });
      w.once('message', (rows) => { console.log(JSON.stringify(rows)); w.terminate(); });
      w.once('error', (e) => { console.log(JSON.stringify({ error: e.message })); });
    `);
    assert.deepEqual(out, [expected, expected], family);
  }
});

test('results are own data members, whatever setters or frozen members the prototypes hold', () => {
  const out = runNode(`
    ${prelude}
    const lsp = await startFake(m);
    let reached = '';
    // Records of files, from a tree made before the prototypes change.
    const fs = require('node:fs');
    const tree = fs.realpathSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tovran-json-')));
    fs.writeFileSync(tree + '/f', 'x');
    m.setRoots([tree]);
    Object.defineProperty(Object.prototype, 'token', { set() { reached += 'token '; }, configurable: true });
    Object.defineProperty(Object.prototype, 'path', { set() { reached += 'path '; }, configurable: true });
    Object.defineProperty(Array.prototype, '0', { set() { reached += '0 '; }, get() { return 'host'; }, configurable: true });
    Object.freeze(Object.prototype);
    const members = { token: 't', toString: 's', constructor: 'c', name: 'n', hasOwnProperty: 'h', list: ['a', 'b'] };
    const filler = Object.fromEntries(Array.from({ length: 40 }, (_, i) => ['f' + i, i]));
    // Small and large values, and one a NaN keeps from crossing as JSON text.
    const values = { small: members, large: { ...members, ...filler }, 'large with NaN': { ...members, ...filler, nan: NaN } };
    const rows = {};
    for (const [name, value] of Object.entries(values)) {
      for (const [how, got] of [['echoed', p.echoJson(value)], ['from C++', p.parseJson(JSON.stringify(value))],
                               ['server reply', await lsp.ask('fake/echo', value)]]) {
        const own = Object.fromEntries(Object.keys(members).filter((k) => k !== 'list').map((k) => [k, Object.getOwnPropertyDescriptor(got, k)]));
        own.element = Object.getOwnPropertyDescriptor(got.list ?? [], '0');
        rows[name + ', ' + how] = own;
      }
    }
    // A record built member by member, and a list of them.
    rows.record = { token: Object.getOwnPropertyDescriptor(p.records(true)[0], 'rootPath'),
                    element: Object.getOwnPropertyDescriptor(p.records(true), '0') && 'own' };
    // Made by the module's own JS, or member by member with names made once for all.
    for (const [name, records] of [['listDirectory', await m.listDirectory(tree)], ['fileStamps', await m.fileStamps([tree + '/f'])]]) {
      rows[name] = { path: Object.getOwnPropertyDescriptor(Object.getOwnPropertyDescriptor(records, '0')?.value ?? {}, 'path') };
    }
    await lsp.stop();
    console.log(JSON.stringify({ rows, reached, tree, files: { listDirectory: tree + '/f', fileStamps: tree + '/f' } }));
  `);
  fs.rmSync(out.tree, { recursive: true, force: true });  // here, where node's own code meets no setter
  const data = (value) => ({ value, writable: true, enumerable: true, configurable: true });
  const want = { token: data('t'), toString: data('s'), constructor: data('c'), name: data('n'), hasOwnProperty: data('h'), element: data('a') };
  for (const [name, own] of Object.entries(out.rows)) {
    if (name === 'record' || name in out.files) continue;
    assert.deepEqual(own, want, name);
  }
  assert.deepEqual(out.rows.record, { token: data('/a'), element: 'own' });
  for (const [name, file] of Object.entries(out.files)) assert.deepEqual(out.rows[name], { path: data(file) }, name);
  assert.equal(out.reached, '', 'no result reached a setter of the host');
});

test('objects cross with their members in order, own, past as many member sets as a peer can send', () => {
  // Small objects of plain names are made by a maker kept for each set of names, up to a bound;
  // later sets, and names a literal would not hold as they are, are defined member by member.
  // Every way must give the members in the order JSON.parse gives the module's text, as own data.
  const out = runNode(`
    ${prelude}
    const lsp = await startFake(m);
    Object.defineProperty(Object.prototype, 'k5', { set() { throw new Error('a setter was reached'); }, configurable: true });
    const sorted = (v) => Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object'
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
    const odd = ['__proto__', 'a-b', 'é', '', 'a"b', 'a\\\\b', 'x'.repeat(65), 'constructor'];
    const unusual = [
      ...odd.map((name) => JSON.parse('{"z":1,' + JSON.stringify(name) + ':{"polluted":1},"a":[]}')),
      Object.fromEntries(Array.from({ length: 17 }, (_, i) => ['m' + (16 - i), i])),
    ];
    // The unusual names both while makers are still kept and once they run out.
    const values = [
      ...unusual,
      ...Array.from({ length: 300 }, (_, i) => ({ ['k' + i]: i, b: [i, { z: 1, a: 2 }], 10: true, 2: null, $x: 'd', _y: {} })),
      ...unusual,
    ];
    const wrong = [];
    const events = [];
    const note = async (params) => {
      await lsp.ask('fake/notify', { count: 1, method: 'x/y', params });
      let e;
      while (!(e = await m.lspNextEvent(5000)) || e.root !== lsp.root);
      events.push([Object.keys(e), Object.keys(e.params)]);
    };
    await note({ b: 1, a: 2 });  // before the kept makers run out, and after
    for (const v of values) {
      for (const [how, got] of [['echoed', p.echoJson(v)], ['server reply', await lsp.ask('fake/echo', v)]]) {
        const want = JSON.stringify(sorted(v));
        if (JSON.stringify(got) !== want || Object.getPrototypeOf(got) !== Object.prototype || 'polluted' in got) {
          wrong.push([how, want, JSON.stringify(got)]);
        }
      }
    }
    await note({ b: 1, a: 2 });
    await lsp.stop();
    console.log(JSON.stringify({ wrong, events }));
  `);
  assert.deepEqual(out.wrong, []);
  const event = [['kind', 'server', 'root', 'method', 'params'], ['a', 'b', 'n']];
  assert.deepEqual(out.events, [event, event]);
});

test('results never go through a JSON.parse or String.prototype.concat the host put in place', () => {
  const out = runNode(`
    ${prelude}
    const lsp = await startFake(m);
    const original = JSON.parse;
    const seen = [];
    const big = Object.fromEntries(Array.from({ length: 40 }, (_, i) => ['k' + i, { n: i, list: [i, 'x'] }]));
    const rows = {};
    for (const [how, wrap] of [
      ['wrapped', () => { JSON.parse = (text) => { seen.push(text.length); return { replaced: true }; }; }],
      ['JSON replaced', () => { globalThis.JSON = { parse: (text) => { seen.push(text.length); return { replaced: true }; }, stringify: JSON.stringify }; }],
    ]) {
      wrap();
      rows[how] = [p.echoJson(big), p.parseJson(JSON.stringify(big)), await lsp.ask('fake/echo', big)];
    }
    // Long texts are joined from pieces with the engine's own concat.
    String.prototype.concat = function () { seen.push('concat'); return 'replaced'; };
    const long = p.longText(300000);
    // A listing's names cross as one text that the module's own JS cuts.
    const fs = require('node:fs');
    const tree = fs.realpathSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tovran-json-')));
    for (const name of ['a', 'b']) fs.writeFileSync(tree + '/' + name, '');
    m.setRoots([tree]);
    for (const name of ['split', 'slice', 'indexOf', 'substring']) String.prototype[name] = function () { seen.push(name); return ['x']; };
    String.prototype[Symbol.split] = function () { seen.push('Symbol.split'); return ['x']; };
    Array.from = function () { seen.push('Array.from'); return []; };
    const listed = (await m.listDirectory(tree)).map((e) => e.name + ' ' + e.path.length);
    await lsp.stop();
    console.log(JSON.stringify({ rows, seen, big, long: [long.length, /^x+$/.test(long)], listed, tree }));
  `);
  fs.rmSync(out.tree, { recursive: true, force: true });
  assert.deepEqual(out.listed.sort(), ['a ' + (out.tree.length + 2), 'b ' + (out.tree.length + 2)]);
  // What the module takes at load may have been replaced already; the functions a listing needs
  // besides those are never looked up.
  const early = runNode(`
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const fs = require('node:fs');
    const tree = fs.realpathSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tovran-json-')));
    fs.writeFileSync(tree + '/a', '');
    const { bind } = Function.prototype;
    const { freeze } = Object;
    Function.prototype.bind = function () { return {}; };
    Object.freeze = function () { return {}; };
    const m = require(process.env.MODULE);
    // Node's own code needs them back.
    Function.prototype.bind = bind;
    Object.freeze = freeze;
    m.setRoots([tree]);
    const listed = (await m.listDirectory(tree)).map((e) => e.name);
    fs.rmSync(tree, { recursive: true, force: true });
    console.log(JSON.stringify(listed));
  `);
  assert.deepEqual(early, ['a']);
  assert.deepEqual(out.long, [300000, true]);
  for (const [how, results] of Object.entries(out.rows)) {
    for (const got of results) assert.deepEqual(got, out.big, how);
  }
  assert.deepEqual(out.seen, [], 'the host\'s JSON.parse was never called');
});

test('a function the host replaced before the module loaded, throwing while a result is built, rejects that call and ends nothing', () => {
  const out = runNode(`
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const fs = require('node:fs');
    const tree = fs.realpathSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tovran-json-')));
    fs.writeFileSync(tree + '/a', '');
    const { from } = Array;
    Array.from = () => { throw new Error('host from'); };
    const m = require(process.env.MODULE);
    // Node's own code needs it back.
    Array.from = from;
    const outcome = async (f) => { try { await f(); return 'resolved'; } catch (e) { return e.message; } };
    m.setRoots([tree]);
    const rows = { listing: await outcome(() => m.listDirectory(tree)) };
    // The module goes on serving calls that need none of them.
    rows.after = (await m.fileStamps([tree + '/a'])).length;
    fs.rmSync(tree, { recursive: true, force: true });
    console.log(JSON.stringify(rows));
  `);
  assert.deepEqual(out, { listing: 'host from', after: 1 });
});

test('keys that differ only by lone surrogates are refused naming the argument, never merged', async () => {
  const out = runNode(`
    ${prelude}
    const lsp = await startFake(m);
    const outcome = async (f) => { try { return { value: await f() }; } catch (e) { return { code: e.code, message: e.message }; } };
    const lone = { '\\ud800': 1, '\\udc00': 2, '\\ufffd': 3 };
    const rows = {
      'lspRequest params': await outcome(() => lsp.ask('fake/echo', lone)),
      'lspRequest, deeper': await outcome(() => lsp.ask('fake/echo', [{ a: { '\\udfff\\ud800': 1 } }])),
      'lspDidChange changes': await outcome(() => m.lspDidChange(lsp.root, 'go', 'file:///a.go', 2, [lone])),
      echoJson: await outcome(() => p.echoJson(lone)),
      'proxySetRules, ordered': await outcome(() => m.proxySetRules([{ ...lone, id: 'r' }])),
      'option record member': await outcome(() => m.proxyStart({ port: 0, cert: 'x', key: 'y', decryptAll: false, hosts: [], devices: [], rules: [lone] })),
      // U+FFFD itself, and surrogates in pairs, are plain text.
      'no lone surrogate': await outcome(() => lsp.ask('fake/echo', { '\\ufffd': 1, '\\ud83d\\ude00': 2, 'a\\ufffdb': 3 })),
    };
    await lsp.stop();
    console.log(JSON.stringify(rows));
  `);
  const refused = (n) => ({ code: 'InvalidArg', message: `Argument ${n} holds a member name with a lone UTF-16 surrogate, which no UTF-8 text can hold.` });
  assert.deepEqual(out['lspRequest params'], refused(4));
  assert.deepEqual(out['lspRequest, deeper'], refused(4));
  assert.deepEqual(out['lspDidChange changes'], refused(5));
  assert.deepEqual(out.echoJson, refused(1));
  assert.deepEqual(out['proxySetRules, ordered'], refused(1));
  assert.equal(out['option record member'].code, 'InvalidArg');
  assert.match(out['option record member'].message, /lone UTF-16 surrogate.* on ProxyStartArgs\.rules$|lone UTF-16 surrogate/);
  assert.deepEqual(out['no lone surrogate'], { value: { '\ufffd': 1, '\ud83d\ude00': 2, 'a\ufffdb': 3 } });
});

// The language-server functions through the built module, against the scripted fake server of
// tests/lsp-fake (see its header for the modes and fake/* requests).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sanitized } from './fixtures/peer-env.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const FAKE = path.resolve(import.meta.dirname, '../lsp-fake/fake-server.mjs');
const NODE = process.execPath;

let base;
before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-lsp-')));
});
after(async () => {
  await m.lspStopAll();
  fs.rmSync(base, { recursive: true, force: true });
});

let rootCount = 0;
const newRoot = (name = 'ws') => {
  const p = path.join(base, `${name}-${++rootCount}`);
  fs.mkdirSync(p, { recursive: true });
  return p;
};

// Events of other roots seen while waiting for one root's are kept for their own waiters.
const stash = [];
async function nextEventFor(root, tries = 60) {
  const i = stash.findIndex((e) => e.root === root);
  if (i >= 0) return stash.splice(i, 1)[0];
  for (let n = 0; n < tries; n++) {
    const e = await m.lspNextEvent(500);
    if (!e) continue;
    if (e.root === root) return e;
    stash.push(e);
  }
  return null;
}
async function exitedOf(root) {
  for (;;) {
    const e = await nextEventFor(root);
    if (!e || e.kind === 'exited') return e;
  }
}

// Process ids whose parent is this node process.
function children() {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

// Starts the fake as "gopls" for a new root.
async function fake(options = [], name = 'ws') {
  m.lspSetProgram('gopls', NODE, [FAKE, ...options]);
  const root = newRoot(name);
  const status = await m.lspEnsure(root, 'go');
  assert.equal(status.state, 'running', JSON.stringify(status));
  return root;
}
const ask = (root, method, params = null) => m.lspRequest(root, 'go', method, params);

test('arguments are checked before any work', () => {
  const cases = [
    () => m.lspEnsure(),
    () => m.lspEnsure('/w', 7),
    () => m.lspRequest('/w', 'go', 'm'),
    () => m.lspNextEvent('soon'),
    () => m.lspDidOpen('/w', 'go', 'file:///a', '1', 'text'),
    () => m.lspDidChange('/w', 'go', 'file:///a', 1),
    () => m.lspSetProgram('gopls', '/bin/x', 'not a list'),
    () => m.lspSetProgram('gopls', '/bin/x', [1]),
    () => m.lspUriFor(),
    () => m.lspPathFor(null),
    () => m.lspInstalled(),
  ];
  for (const call of cases) assert.throws(call, (e) => typeof e.code === 'string', String(call));
  for (const name of ['pyright-langserver', 'Gopls', 'sourcekit-lsp', '']) {
    assert.throws(() => m.lspSetProgram(name, '/bin/x', []), {
      code: 'InvalidArg',
      message: `Tovran has no language server called ${name}`,
    });
  }
});

test('paths and file URIs', () => {
  assert.equal(m.lspUriFor('/Users/me/My Project/a.rs'), 'file:///Users/me/My%20Project/a.rs');
  assert.equal(m.lspUriFor('src/./main.rs'), 'file:///src/main.rs');
  assert.equal(m.lspUriFor('/café'), 'file:///caf%C3%A9');
  const cases = [
    ['file:///Users/me/My%20Project/a.rs', '/Users/me/My Project/a.rs'],
    ['file:///bad%FF', '/bad\udcff'],  // the byte's shown name
    ['file://host/x', '/host/x'],
    ['FILE:///x', null],
    ['/x', null],
    ['file:///etc/passwd%00/../../ws/a', null],
  ];
  for (const [uri, want] of cases) assert.equal(m.lspPathFor(uri), want, uri);
});

test('unsupported, missing, installed later, and failed servers', async () => {
  const root = newRoot();
  assert.deepEqual(await m.lspEnsure(root, 'cobol'), { state: 'unsupported' });
  assert.equal(m.lspInstalled('cobol'), false);
  await assert.rejects(m.lspRequest(root, 'cobol', 'x', null), {
    code: 'GenericFailure',
    message: 'no language server is running for cobol',
  });

  const bin = newRoot('bin');
  const saved = { PATH: process.env.PATH, HOME: process.env.HOME };
  try {
    process.env.PATH = bin;
    process.env.HOME = newRoot('home');
    assert.deepEqual(await m.lspEnsure(root, 'rust'), {
      state: 'missing',
      name: 'rust-analyzer',
      install: 'rustup component add rust-analyzer',
    });
    assert.equal(m.lspInstalled('rust'), false);
    const program = path.join(bin, 'rust-analyzer');
    fs.writeFileSync(program, `#!/bin/sh\nexec '${NODE}' '${FAKE}' "$@"\n`, { mode: 0o755 });
    assert.equal(m.lspInstalled('rust'), true);
    const status = await m.lspEnsure(root, 'rust');
    assert.deepEqual(Object.keys(status), ['state', 'name', 'capabilities', 'fullSync']);
    assert.deepEqual(status, { state: 'running', name: 'rust-analyzer', capabilities: { textDocumentSync: 2 }, fullSync: false });
  } finally {
    Object.assign(process.env, saved);
  }

  m.lspSetProgram('gopls', '/no/such/gopls', []);
  assert.equal(m.lspInstalled('go'), true);
  assert.deepEqual(await m.lspEnsure(root, 'go'), {
    state: 'failed',
    name: 'gopls',
    reason: 'could not start /no/such/gopls: No such file or directory (os error 2)',
  });
  m.lspSetProgram('gopls', NODE, [FAKE, '--mode', 'crash', '--stderr', 'boom\nat start\nthird\nfourth']);
  assert.deepEqual(await m.lspEnsure(root, 'go'), {
    state: 'failed',
    name: 'gopls',
    reason: 'gopls did not start: the server is no longer running (boom at start third)',
  });
  // The kernel would read a root with a NUL as a shorter folder; it is refused instead.
  assert.deepEqual(await m.lspEnsure(`${root}\0/elsewhere`, 'go'), {
    state: 'failed',
    name: 'gopls',
    reason: `could not start ${NODE}: Invalid argument (os error 22)`,
  });
});

test('one server per root and server name', async () => {
  m.lspSetProgram('typescript-language-server', NODE, [FAKE, '--caps', '{"textDocumentSync":{"change":1},"hoverProvider":true}']);
  const root = newRoot();
  const ts = await m.lspEnsure(root, 'typescript');
  assert.deepEqual(ts, {
    state: 'running',
    name: 'typescript-language-server',
    capabilities: { textDocumentSync: { change: 1 }, hoverProvider: true },
    fullSync: true,
  });
  assert.deepEqual(await m.lspEnsure(`${root}//./`, 'javascript'), ts);
  const pid = await m.lspRequest(root, 'typescript', 'fake/pid', null);
  assert.equal(await m.lspRequest(`${root}/`, 'javascript', 'fake/pid', null), pid);
});

test('documents are kept in sync by version', async () => {
  const root = await fake();
  const other = newRoot();
  assert.equal(m.lspDidOpen(other, 'go', 'file:///a.go', 1, 'x'), false);
  assert.equal(m.lspDidSave(other, 'go', 'file:///a.go'), false);
  assert.equal(m.lspDidClose(other, 'go', 'file:///a.go'), false);
  assert.equal(m.lspDidChange(other, 'go', 'file:///a.go', 2, []), false);

  assert.throws(() => m.lspDidChange(root, 'go', 'file:///a.go', 2, []), {
    code: 'GenericFailure',
    message: 'file:///a.go was changed before it was opened',
  });
  assert.equal(m.lspDidOpen(root, 'go', 'file:///a.go', 1, 'package a'), true);
  assert.equal(m.lspDidOpen(root, 'go', 'file:///a.go', 9, 'again'), true);
  assert.equal(m.lspDidChange(root, 'go', 'file:///a.go', 1, [{ text: 'same version' }]), true);
  assert.equal(m.lspDidChange(root, 'go', 'file:///a.go', 2, [{ range: null, text: 'two', n: 1.5 }]), true);
  assert.equal(m.lspDidSave(root, 'go', 'file:///a.go'), true);
  assert.equal(m.lspDidClose(root, 'go', 'file:///a.go'), true);
  const seen = (await ask(root, 'fake/received')).slice(2);
  assert.deepEqual(seen.map((s) => [s.method, s.params.textDocument.version ?? null]), [
    ['textDocument/didOpen', 1],
    ['textDocument/didChange', 2],
    ['textDocument/didSave', null],
    ['textDocument/didClose', null],
  ]);
  assert.deepEqual(seen[0].params.textDocument, { uri: 'file:///a.go', languageId: 'go', version: 1, text: 'package a' });
  assert.deepEqual(seen[1].params.contentChanges, [{ range: null, text: 'two', n: 1.5 }]);
});

test('requests resolve with the result or reject with the error text', async () => {
  const root = await fake();
  const params = { snake_case: [1, 2.5, -3, 'x', null, true], nested: { a: { b: [] } } };
  assert.deepEqual(await ask(root, 'fake/echo', params), params);
  assert.equal(await ask(root, 'fake/echo', null), null);
  await assert.rejects(
    ask(root, 'fake/raw', { frames: [{ body: '{"id":{id},"error":{"code":-32000,"message":"no"},"result":1}' }] }),
    { code: 'GenericFailure', message: 'the server refused (-32000): no' },
  );
  await assert.rejects(ask(root, 'fake/raw', { frames: [{ body: '{"id":{id},"error":{}}' }] }), {
    message: 'the server refused (0): no reason given',
  });
  // A result that is not the reply to anything is dropped; the connection goes on.
  await ask(root, 'fake/raw', { frames: [{ body: '{"id":999,"result":1}' }, { body: '{"id":{id},"result":"ok"}' }] });
});

test('a reply nested deeper than the reader takes fails its request with the reason; the server goes on', async () => {
  const root = await fake();
  const deep = (n) => {
    let v = 'x';
    for (let i = 0; i < n; i++) v = i % 2 ? { v } : [v];
    return v;
  };
  const tooDeep = { code: 'GenericFailure', message: "the server's reply nests deeper than 128 levels" };
  const replies = [
    ['an echo of deep params', () => ask(root, 'fake/echo', deep(200))],
    ['a deep result', () => ask(root, 'fake/raw', { frames: [{ body: `{"id":{id},"result":${JSON.stringify(deep(128))}}` }] })],
    ['a refusal with deep data', () => ask(root, 'fake/raw', {
      frames: [{ body: `{"id":{id},"error":{"code":1,"message":"no","data":${JSON.stringify(deep(3000))}}}` }],
    })],
  ];
  for (const [what, request] of replies) await assert.rejects(request(), tooDeep, what);
  // One level less is read whole.
  assert.deepEqual(await ask(root, 'fake/echo', deep(126)), deep(126));
  // A notification that deep is dropped, and the ones after it arrive.
  await ask(root, 'fake/notify', { count: 1, method: 'deep/note', params: deep(500) });
  await ask(root, 'fake/notify', { count: 1, method: 'after/deep', params: null });
  assert.deepEqual(await nextEventFor(root), { kind: 'notification', server: 'gopls', root, method: 'after/deep', params: { n: 0 } });
  // A request of the server's that deep is refused rather than left waiting for an answer; the
  // registry answers in order, so once the request after it is answered, its answer has gone. A
  // server of its own: the list of what it received holds nothing deep.
  const asking = await fake();
  const request = (id, method, params) => ({ body: JSON.stringify({ jsonrpc: '2.0', id, method, params }) });
  await ask(asking, 'fake/raw', { frames: [request(70, 'workspace/configuration', { items: deep(300) }),
    request(71, 'workspace/workspaceFolders', null), { body: '{"id":{id},"result":0}' }] });
  let answers = [];
  for (let i = 0; i < 50 && !answers.some((a) => a.id === 71); i++) {
    answers = (await ask(asking, 'fake/received')).filter((msg) => !msg.method);
  }
  assert.deepEqual(answers.map((a) => [a.id, a.error]), [
    [70, { code: -32600, message: "the server's request nests deeper than 128 levels" }],
    [71, undefined],
  ]);
});

test('every reply JSON allows arrives: lone surrogate escapes read as U+FFFD', async () => {
  const root = await fake();
  const cases = [
    [String.raw`"\ud800"`, '\uFFFD'],
    [String.raw`"a\udc00b\ud800\u0041"`, 'a\uFFFDb\uFFFDA'],
    [String.raw`"\ud800\ud83d\ude00"`, '\uFFFD😀'],
    [String.raw`{"k\udfff":[-0,1e-400,18446744073709551616]}`, { 'k\uFFFD': [-0, 0, 18446744073709551616] }],
    // Zero keeps its sign, as JSON.parse gives it (the comparison tells -0 from 0).
    ['-0', -0],
    ['[-0.0,-0e0,0,-0E+2]', [-0, -0, 0, -0]],
  ];
  for (const [result, want] of cases) {
    assert.deepEqual(await ask(root, 'fake/raw', { frames: [{ body: `{"id":{id},"result":${result}}` }] }), want, result);
  }
});

test('a key given twice after a long string leaves the rest of the message readable', async () => {
  // The long string took the body's buffer and the repeated key freed it mid-read: node crashed.
  const root = await fake();
  const big = 'x'.repeat(1 << 20);
  const cases = [
    [`{"id":{id},"result":{"a":["${big}"],"a":0}}`, { a: 0 }],
    [`{"id":{id},"result":"${big}","result":[1,{"b":-0}]}`, [1, { b: -0 }]],
  ];
  for (const [body, want] of cases) assert.deepEqual(await ask(root, 'fake/raw', { frames: [{ body }] }), want);
  const note = `{"jsonrpc":"2.0","method":"twice/params","params":{"t":"${big}"},"params":{"n":1}}`;
  await ask(root, 'fake/raw', { frames: [{ body: note }, { body: '{"id":{id},"result":0}' }] });
  assert.deepEqual(await nextEventFor(root), { kind: 'notification', server: 'gopls', root, method: 'twice/params', params: { n: 1 } });
});

test('requests in flight settle with their own replies; one past its limit is cancelled', async () => {
  const root = await fake();
  // The silent request goes first, so every reply after it is matched past a request still waiting.
  const silent = ask(root, 'fake/silent').then(
    () => 'answered',
    (e) => e.message,
  );
  const values = Array.from({ length: 300 }, (_, i) => ({ i, text: 'x'.repeat(i % 7) }));
  assert.deepEqual(await Promise.all(values.map((v) => ask(root, 'fake/echo', v))), values);
  assert.equal(await silent, 'the server did not answer in time');
  const received = await ask(root, 'fake/received');
  const asked = received.find((message) => message.method === 'fake/silent');
  const cancels = received.filter((message) => message.method === '$/cancelRequest');
  assert.deepEqual(cancels.map((message) => message.params), [{ id: asked.id }]);
  // The connection goes on after the time-out.
  assert.equal(await ask(root, 'fake/echo', 1), 1);
});

test('server requests are answered by the registry', async () => {
  const root = await fake();
  const cases = [
    ['workspace/configuration', { items: [{}, { section: 'x' }, {}] }, 1, { result: [null, null, null] }],
    ['workspace/configuration', {}, 'text-id', { result: [] }],
    ['workspace/workspaceFolders', null, 3, { result: [{ name: path.basename(root), uri: m.lspUriFor(root) }] }],
    ['client/registerCapability', { registrations: [] }, 4, { result: null }],
    ['window/workDoneProgress/create', { token: 't' }, 5, { result: null }],
    ['window/showMessageRequest', { actions: [] }, 6, { error: { code: -32601, message: 'Tovran does not serve window/showMessageRequest' } }],
  ];
  for (const [method, params, id] of cases) await ask(root, 'fake/ask', { method, params, id });
  let answers = [];
  for (let i = 0; i < 50 && answers.length < cases.length; i++) {
    answers = (await ask(root, 'fake/received')).filter((msg) => !msg.method);
  }
  assert.deepEqual(answers, cases.map(([, , id, answer]) => ({ id, jsonrpc: '2.0', ...answer })));
});

test('events: notifications in order with their params unchanged, null on time-out', async () => {
  assert.equal(await m.lspNextEvent(0), null);
  assert.equal(await m.lspNextEvent(), null);
  const root = await fake();
  // More than the event and incoming queues hold together: the reply waits behind them.
  // The reply may time out meanwhile: back-pressure stops the reader, replies included.
  const count = 5200;
  const flood = ask(root, 'fake/notify', { count, method: 'flood/item', params: { snake_case: 1, nothing: null } }).catch(
    (e) => e.message,
  );
  for (let n = 0; n < count; n++) {
    const e = await nextEventFor(root);
    assert.deepEqual(e, { kind: 'notification', server: 'gopls', root, method: 'flood/item', params: { snake_case: 1, nothing: null, n } });
  }
  assert.ok([count, 'the server did not answer in time'].includes(await flood));
  await ask(root, 'fake/raw', { frames: [{ body: '{"jsonrpc":"2.0","method":"no/params"}' }, { body: '{"id":{id},"result":0}' }] });
  assert.deepEqual(await nextEventFor(root), { kind: 'notification', server: 'gopls', root, method: 'no/params', params: null });
});

test('a flood of notifications drained by the host leaves the reply behind it in time', async () => {
  const root = await fake();
  // The reply reaches the module only once the host has taken the events ahead of it, and must
  // then be there: a reply that times out after the host took them all was lost behind them. A
  // machine slow enough that the host was still taking them when the request's limit passed (a
  // sanitized tree on a loaded machine took a minute for 10,000) times it out rightly; how fast
  // the host drains is the benchmark's. Both counts fill every queue ahead of the reply.
  const count = sanitized ? 10000 : 20000;
  let n = 0;
  let takenBeforeReply;
  const flood = ask(root, 'fake/notify', { count, method: 'flood/item', params: {} })
    .catch((e) => e.message)
    .finally(() => { takenBeforeReply = n; });
  let wrong = 0;
  while (n < count) {
    const e = await m.lspNextEvent(60000);
    if (!e) break;
    if (e.root !== root) {
      stash.push(e);
      continue;
    }
    if (e.method !== 'flood/item' || e.params.n !== n) wrong++;
    n++;
  }
  assert.deepEqual({ n, wrong }, { n: count, wrong: 0 });
  const reply = await flood;
  if (reply !== count) {
    assert.ok(reply === 'the server did not answer in time' && takenBeforeReply < count,
      `the reply was "${reply}" with ${takenBeforeReply} of ${count} events taken`);
  }
  assert.equal(await m.lspNextEvent(0), null);
});

test('notifications and replies keep their order across small and large bodies', async () => {
  const root = await fake();
  // Replies so far let the caller's loop take the reading; bodies from 64 KiB go back to a thread.
  for (let i = 0; i < 3; i++) assert.equal(await ask(root, 'fake/echo', i), i);
  const sizes = [10, 200 * 1024, 10, 70 * 1024, 64 * 1024 - 60, 10, 1024 * 1024];
  const note = (n, size) => ({ body: JSON.stringify({ jsonrpc: '2.0', method: 'order/item', params: { n, text: 'y'.repeat(size) } }) });
  for (const last of [10, 300 * 1024]) {
    const frames = [...sizes.map((size, n) => note(n, size)), { body: `{"jsonrpc":"2.0","id":{id},"result":"${'z'.repeat(last)}"}` }];
    // All of it in one write, so the large bodies arrive behind small ones already read.
    assert.equal(await ask(root, 'fake/raw', { frames }), 'z'.repeat(last));
    for (const [n, size] of sizes.entries()) {
      const e = await nextEventFor(root);
      assert.equal(e.method, 'order/item');
      assert.equal(e.params.n, n);
      assert.equal(e.params.text.length, size);
    }
    assert.equal(await ask(root, 'fake/echo', last), last);
  }
});

test('a broken frame ends the reading: requests fail and the end is reported', async () => {
  const heads = [
    'Content-Length: x\r\n\r\n',
    'X-Other: 1\r\n\r\n',
    'Content-Length: 268435457\r\n\r\n',
    `Content-Length: 5\r\n${'h'.repeat(70 * 1024)}\r\n\r\n`,
  ];
  for (const head of heads) {
    const root = await fake();
    assert.equal(await ask(root, 'fake/echo', 1), 1);
    const waiting = assert.rejects(ask(root, 'fake/silent'), { message: 'the server is no longer running' }, head);
    await assert.rejects(ask(root, 'fake/raw', { frames: [{ head, body: '{}' }] }), { message: 'the server is no longer running' }, head);
    await waiting;
    assert.deepEqual(await exitedOf(root), { kind: 'exited', server: 'gopls', root }, head);
    await assert.rejects(ask(root, 'fake/echo', 2), { message: 'the server is no longer running' }, head);
  }
});

test('a worker that read a server\'s replies leaves the reading to others when it ends', async () => {
  const root = await fake();
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData.module);
    const ask = (method, params) => m.lspRequest(workerData.root, 'go', method, params);
    (async () => {
      for (let i = 0; i < 50; i++) if ((await ask('fake/echo', i)) !== i) throw new Error('wrong reply ' + i);
      parentPort.postMessage('asked');
      parentPort.once('message', async () => {
        parentPort.postMessage((await ask('fake/big', { bytes: 300000 })).length);
      });
    })();
  `;
  const { Worker } = await import('node:worker_threads');
  const worker = new Worker(source, { eval: true, workerData: { module: process.env.TOVRAN_NODE, root } });
  const message = () => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(await message(), 'asked');
  // The worker's loop may hold the reading now: the main thread's replies still come.
  for (let i = 0; i < 50; i++) assert.deepEqual(await ask(root, 'fake/echo', { i }), { i });
  worker.postMessage('big');
  assert.equal(await message(), 300000);
  await worker.terminate();
  const values = Array.from({ length: 40 }, (_, i) => i);
  assert.deepEqual(await Promise.all(values.map((v) => ask(root, 'fake/echo', v))), values);
  assert.equal((await ask(root, 'fake/big', { bytes: 300000 })).length, 300000);
});

test('a thread kept busy while its loop holds the reading holds up no other thread\'s replies or events', async () => {
  const root = await fake();
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData.module);
    (async () => {
      // Its replies have its loop take the reading; then it stays busy.
      for (let i = 0; i < 5; i++) await m.lspRequest(workerData.root, 'go', 'fake/echo', i);
      parentPort.postMessage('busy');
      const until = Date.now() + 3000;
      while (Date.now() < until) {}
      parentPort.postMessage('free');
    })();
  `;
  const { Worker } = await import('node:worker_threads');
  const worker = new Worker(source, { eval: true, workerData: { module: process.env.TOVRAN_NODE, root } });
  const messages = [];
  const free = new Promise((resolve, reject) => {
    worker.on('message', (message) => {
      messages.push(message);
      if (message === 'free') resolve('the worker was free first');
    });
    worker.once('error', reject);
  });
  while (!messages.includes('busy')) await new Promise((resolve) => setTimeout(resolve, 5));
  const values = Array.from({ length: 20 }, (_, i) => ({ i }));
  const ours = (async () => {
    assert.deepEqual(await Promise.all(values.map((v) => ask(root, 'fake/echo', v))), values);
    assert.equal(await ask(root, 'fake/notify', { count: 3, method: 'busy/item', params: {} }), 3);
    for (let n = 0; n < 3; n++) assert.equal((await nextEventFor(root)).params.n, n);
    return 'settled while the worker was busy';
  })();
  assert.equal(await Promise.race([ours, free]), 'settled while the worker was busy');
  // Ended while still busy: the reading it held is left to others.
  await worker.terminate();

  // The other way round: this thread's loop takes the reading, then stays busy while a worker asks.
  for (let i = 0; i < 5; i++) assert.equal(await ask(root, 'fake/echo', i), i);
  const asker = new Worker(
    `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData.module);
    parentPort.once('message', async () => {
      const values = Array.from({ length: 20 }, (_, i) => i);
      const replies = await Promise.all(values.map((v) => m.lspRequest(workerData.root, 'go', 'fake/echo', v)));
      await m.lspRequest(workerData.root, 'go', 'fake/notify', { count: 1, method: 'busy/main', params: {} });
      let event = null;
      while (!event || event.root !== workerData.root) event = await m.lspNextEvent(30000);
      parentPort.postMessage({ replies, method: event.method, at: Date.now() });
    });
    parentPort.postMessage('ready');
  `,
    { eval: true, workerData: { module: process.env.TOVRAN_NODE, root } },
  );
  const next = () => new Promise((resolve, reject) => {
    asker.once('message', resolve);
    asker.once('error', reject);
  });
  assert.equal(await next(), 'ready');
  const report = next();
  asker.postMessage('go');
  const until = Date.now() + 3000;
  while (Date.now() < until) {}
  const { replies, method, at } = await report;
  assert.deepEqual(replies, Array.from({ length: 20 }, (_, i) => i));
  assert.equal(method, 'busy/main');
  assert.ok(at < until, `the worker's replies and event came ${at - until} ms after this thread was free`);
  await asker.terminate();
  assert.equal(await ask(root, 'fake/echo', 'after'), 'after');
});

test('a reply that came while the thread was busy past the request\'s limit settles as that reply', async () => {
  const root = await fake();
  // Replies first, so this thread's loop holds the reading.
  for (let i = 0; i < 3; i++) assert.equal(await ask(root, 'fake/echo', i), i);
  const asked = ask(root, 'fake/echo', 'in time').catch((e) => e.message);
  // The server answers at once; the limit (10 s) passes while this thread cannot read.
  const until = Date.now() + 10_500;
  while (Date.now() < until) {}
  assert.equal(await asked, 'in time');
});

test('a server that exits fails its requests, reports its end and is restarted', async () => {
  const root = await fake();
  const first = await ask(root, 'fake/pid');
  const pending = assert.rejects(ask(root, 'fake/silent'), { message: 'the server is no longer running' });
  await assert.rejects(ask(root, 'fake/exit', { code: 2 }), { message: 'the server is no longer running' });
  await pending;
  assert.deepEqual(await exitedOf(root), { kind: 'exited', server: 'gopls', root });
  await assert.rejects(ask(root, 'fake/pid'), { message: 'the server is no longer running' });

  assert.equal((await m.lspEnsure(root, 'go')).state, 'running');
  const second = await ask(root, 'fake/pid');
  assert.notEqual(second, first);
  process.kill(second, 'SIGKILL');
  assert.deepEqual(await exitedOf(root), { kind: 'exited', server: 'gopls', root });
  assert.equal((await m.lspEnsure(root, 'go')).state, 'running');
  assert.notEqual(await ask(root, 'fake/pid'), second);
});

test('two racing ensures start one server', async () => {
  m.lspSetProgram('gopls', NODE, [FAKE, '--delay', '1000']);
  const root = newRoot();
  const before = children().length;
  const [a, b] = await Promise.all([m.lspEnsure(root, 'go'), m.lspEnsure(`${root}/`, 'go')]);
  assert.equal(a.state, 'running');
  assert.deepEqual(a, b);
  assert.equal(children().length, before + 1);
});

test('a start under way when lspStopAll runs keeps no server', async () => {
  m.lspSetProgram('gopls', NODE, [FAKE, '--delay', '1500']);
  const root = newRoot();
  const starting = m.lspEnsure(root, 'go');
  await new Promise((r) => setTimeout(r, 300));
  await m.lspStopAll();
  assert.deepEqual(await starting, { state: 'failed', name: 'gopls', reason: 'gopls did not start: the server is no longer running' });
  assert.equal(m.lspDidOpen(root, 'go', 'file:///a', 1, ''), false);
  assert.deepEqual(children(), []);
});

test('lspStopAll stops every server, one exit each, and leaves no child', async () => {
  await m.lspStopAll();
  for (let i = 0; i < 20 && (await m.lspNextEvent(100)); i++);
  stash.length = 0;
  const plain = await fake();
  const stubborn = await fake(['--mode', 'stubborn']);
  m.lspSetProgram('pyright', NODE, [FAKE]);
  const python = newRoot();
  assert.equal((await m.lspEnsure(python, 'python')).state, 'running');
  assert.equal(children().length, 3, children().map((pid) => fs.readFileSync(`/proc/${pid}/stat`, 'utf8')).join('\n'));
  assert.equal(await m.lspStopAll(), undefined);
  assert.deepEqual(children(), []);
  const exits = [];
  for (let e; (e = await m.lspNextEvent(1000)); ) exits.push(e);
  assert.deepEqual(
    exits.map((e) => `${e.kind} ${e.server} ${e.root}`).sort(),
    [`exited gopls ${plain}`, `exited gopls ${stubborn}`, `exited pyright ${python}`].sort(),
  );
  assert.equal(m.lspDidOpen(plain, 'go', 'file:///a', 1, ''), false);
  await assert.rejects(ask(plain, 'fake/pid'), { message: 'no language server is running for go' });
  assert.equal(await m.lspStopAll(), undefined);
});

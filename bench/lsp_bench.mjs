// lspRequest round trips to the scripted fake server (1 and 16 requests in flight), a flood of
// notifications drained through lspNextEvent, and a 20 MiB reply, beside a plain JS client speaking
// the same protocol to its own copy of the same server over child_process, in alternating rounds
// (medians given), and beside an empty pull (lspNextEvent(0) with nothing queued); then hovers answered by a real typescript-language-server (from the test
// servers scripts/setup.sh installs), each side with a server of its own on a copy of one project.
// The flood comes from a server that writes it whole (lsp_flood_server.mjs), shown beside that
// server's own ceiling, a reader that only counts its bytes, so that the server is not what
// limits the plain client. Failed requests of either side are counted and reported.
// Run: node bench/lsp_bench.mjs [path to tovran_node.node] [rounds] [drain]
// With `drain`, only the notification flood runs (its warm-up included).
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { floodFrames, frame, replyFrame } from './lsp_flood_server.mjs';

const m = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'),
);
const FAKE = path.resolve(import.meta.dirname, '../tests/lsp-fake/fake-server.mjs');
const FLOOD_SERVER = path.resolve(import.meta.dirname, 'lsp_flood_server.mjs');
const SERVERS = path.resolve(import.meta.dirname, '../tests/lsp-servers/node_modules/.bin');
const TS_SERVER = path.join(SERVERS, 'typescript-language-server');
const TS_SOURCE = 'export function twice(x: number) { return x * 2; }\nexport const y = twice(21);\n';
const BIG = 20 * 1024 * 1024;

// A minimal JSON-RPC client in JS over the fake's standard streams: what a host would write
// without the module.
function jsClient(program = process.execPath, args = [FAKE], onNotification = () => {}) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  let nextId = 1;
  let buffer = Buffer.alloc(0);
  let parts = [];
  let partBytes = 0;
  let need = 0;
  child.stdout.on('data', (chunk) => {
    // Chunks of a large body are gathered first and joined once.
    parts.push(chunk);
    partBytes += chunk.length;
    if (partBytes < need) return;
    buffer = Buffer.concat([buffer, ...parts]);
    parts = [];
    partBytes = 0;
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/Content-Length: (\d+)/i.exec(buffer.subarray(0, end).toString('latin1'))[1]);
      if (buffer.length < end + 4 + length) {
        need = end + 4 + length - buffer.length;
        return;
      }
      need = 0;
      const message = JSON.parse(buffer.subarray(end + 4, end + 4 + length).toString('utf8'));
      buffer = buffer.subarray(end + 4 + length);
      if (message.method === undefined) {
        waiting.get(message.id)?.(message.result);
        waiting.delete(message.id);
      } else if (message.id !== undefined) {
        // The server's own requests (configuration, registrations, progress) get empty answers.
        const items = message.params?.items;
        send({ jsonrpc: '2.0', id: message.id, result: Array.isArray(items) ? items.map(() => null) : null });
      } else {
        onNotification(message);
      }
    }
  });
  const send = (message) => {
    const body = Buffer.from(JSON.stringify(message));
    child.stdin.write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]));
  };
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      send({ jsonrpc: '2.0', id, method, params });
    });
  const notify = (method, params) => send({ jsonrpc: '2.0', method, params });
  return { request, notify, close: () => child.kill('SIGKILL') };
}

async function perCall(calls, inFlight, call) {
  let next = 0;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: inFlight }, async () => {
      while (next++ < calls) await call();
    }),
  );
  return Number(process.hrtime.bigint() - start) / 1e3 / calls;
}

async function seconds(call) {
  const start = process.hrtime.bigint();
  await call();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const ROUNDS = Number(process.argv[3] ?? 7);
const DRAIN_ONLY = process.argv[4] === 'drain';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// Each round's two sides ran back to back, so their ratio is spared most of what other work on a
// shared machine does to both; the median of those ratios is given beside them.
const paired = (o, t) => {
  const ratios = o.map((x, i) => x / t[i]);
  return `per round ${ratios.map((r) => r.toFixed(2)).join(' ')}, median ${median(ratios).toFixed(2)}`;
};
let failed = { ours: 0, theirs: 0 };
const counted = (side, call) => () =>
  call().catch(() => {
    failed[side]++;
  });

// Hovers over `twice` in a small TypeScript project, once the server answers them.
let tsClient;
async function hovers() {
  if (!fs.existsSync(TS_SERVER)) {
    console.log('hover: no typescript-language-server here (scripts/setup.sh installs it)');
    return;
  }
  process.env.PATH = `${SERVERS}:${process.env.PATH}`;
  const project = (name) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'a.ts'), TS_SOURCE);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), '{}');
    return { dir, uri: pathToFileURL(path.join(dir, 'a.ts')).href };
  };
  const at = { line: 1, character: 18 };

  const mine = project('ours');
  const state = await m.lspEnsure(mine.dir, 'typescript');
  if (state.state !== 'running') throw new Error(JSON.stringify(state));
  m.lspDidOpen(mine.dir, 'typescript', mine.uri, 1, TS_SOURCE);
  const ourHover = () => m.lspRequest(mine.dir, 'typescript', 'textDocument/hover', { textDocument: { uri: mine.uri }, position: at });

  const their = project('theirs');
  tsClient = jsClient(TS_SERVER, ['--stdio']);
  await tsClient.request('initialize', {
    processId: process.pid,
    rootUri: pathToFileURL(their.dir).href,
    workspaceFolders: [{ uri: pathToFileURL(their.dir).href, name: 'theirs' }],
    initializationOptions: null,
    capabilities: {
      textDocument: { hover: { contentFormat: ['markdown', 'plaintext'] }, synchronization: { didSave: true } },
      workspace: { configuration: true, workspaceFolders: true },
    },
  });
  tsClient.notify('initialized', {});
  tsClient.notify('textDocument/didOpen', { textDocument: { uri: their.uri, languageId: 'typescript', version: 1, text: TS_SOURCE } });
  const theirHover = () => tsClient.request('textDocument/hover', { textDocument: { uri: their.uri }, position: at });

  // The server loads the project first; the first hovers may time out or come back empty.
  for (const hover of [ourHover, theirHover]) {
    const until = Date.now() + 120_000;
    for (;;) {
      const answer = await hover().catch(() => null);
      if (JSON.stringify(answer?.contents ?? '').includes('twice')) break;
      if (Date.now() > until) throw new Error('the TypeScript server never answered a hover');
      await new Promise((r) => setTimeout(r, 200));
    }
    for (let warm = 0; warm < 300; warm++) await hover();
  }
  const calls = 500;
  const o = [];
  const t = [];
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2) t.push(await perCall(calls, 1, counted('theirs', theirHover)));
    o.push(await perCall(calls, 1, counted('ours', ourHover)));
    if (!(round % 2)) t.push(await perCall(calls, 1, counted('theirs', theirHover)));
  }
  console.log(
    `TypeScript hover: lspRequest ${median(o).toFixed(1)} us per call; plain JS client ${median(t).toFixed(1)} us ` +
      `(ratio ${(median(o) / median(t)).toFixed(2)}; ${paired(o, t)})`,
  );
}

// Notifications the flood server sends at once, then its reply: the host drains them through
// lspNextEvent one at a time, the plain client reads them from its pipe, and the ceiling only
// counts their bytes. Each gives events per second.
const FLOOD = 100000;
const NOTE = { method: 'bench/diagnostics', params: { uri: 'file:///a.go', version: 1, diagnostics: [] } };
// `loops` pulls outstanding at a time, each loop pulling again as soon as its event arrives; one
// pull per event, so no pull is left waiting for the next round's.
async function ourFlood(count, loops = 1) {
  const start = process.hrtime.bigint();
  const reply = m.lspRequest(root, 'rust', 'bench/flood', { count, ...NOTE }).catch(() => failed.ours++);
  let pulls = 0;
  await Promise.all(Array.from({ length: loops }, async () => {
    while (pulls < count) {
      pulls++;
      const e = await m.lspNextEvent(5000);
      if (e?.method !== NOTE.method) {
        failed.ours++;
        pulls = count;
      }
    }
  }));
  await reply;
  return count / (Number(process.hrtime.bigint() - start) / 1e9);
}
let onNote = () => {};
const noted = jsClient(process.execPath, [FLOOD_SERVER], () => onNote());
async function theirFlood(count) {
  const start = process.hrtime.bigint();
  let seen = 0;
  const all = new Promise((resolve) => {
    onNote = () => {
      if (++seen === count) resolve();
    };
  });
  await Promise.all([all, noted.request('bench/flood', { count, ...NOTE })]);
  return count / (Number(process.hrtime.bigint() - start) / 1e9);
}
// The flood server's own ceiling: its flood read from its pipe and only counted.
const counter = spawn(process.execPath, [FLOOD_SERVER], { stdio: ['pipe', 'pipe', 'ignore'] });
let onBytes = () => {};
counter.stdout.on('data', (chunk) => onBytes(chunk.length));
let counterId = 0;
const floodBytes = floodFrames({ count: FLOOD, ...NOTE }).length;
async function ceilingFlood() {
  const id = ++counterId;
  const whole = floodBytes + replyFrame(id, FLOOD).length;
  const start = process.hrtime.bigint();
  let got = 0;
  const all = new Promise((resolve) => {
    onBytes = (n) => {
      if ((got += n) >= whole) resolve();
    };
  });
  counter.stdin.write(frame({ jsonrpc: '2.0', id, method: 'bench/flood', params: { count: FLOOD, ...NOTE } }));
  await all;
  if (got !== whole) throw new Error(`the flood server wrote ${got} bytes, not ${whole}`);
  return FLOOD / (Number(process.hrtime.bigint() - start) / 1e9);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-lsp-bench-'));
m.lspSetProgram('gopls', process.execPath, [FAKE]);
m.lspSetProgram('rust-analyzer', process.execPath, [FLOOD_SERVER]);
for (const language of ['go', 'rust']) {
  const status = await m.lspEnsure(root, language);
  if (status.state !== 'running') throw new Error(JSON.stringify(status));
}
const js = jsClient();
const params = { textDocument: { uri: 'file:///a.go' }, position: { line: 10, character: 4 } };
const ours = counted('ours', () => m.lspRequest(root, 'go', 'fake/echo', params));
const theirs = counted('theirs', () => js.request('fake/echo', params));
try {
  for (let warm = 0; warm < 500; warm++) {
    await ours();
    await theirs();
    await m.lspNextEvent(0);
  }
  const calls = 3000;
  for (const inFlight of DRAIN_ONLY ? [] : [1, 16]) {
    const o = [];
    const t = [];
    const e = [];
    for (let round = 0; round < ROUNDS; round++) {
      // Alternating which side goes first, so neither always runs on a machine the other warmed.
      if (round % 2) t.push(await perCall(calls, inFlight, theirs));
      o.push(await perCall(calls, inFlight, ours));
      if (!(round % 2)) t.push(await perCall(calls, inFlight, theirs));
      e.push(await perCall(calls, inFlight, () => m.lspNextEvent(0)));
    }
    console.log(
      `echo, ${inFlight} in flight: lspRequest ${median(o).toFixed(1)} us per call; plain JS client ` +
        `${median(t).toFixed(1)} us (ratio ${(median(o) / median(t)).toFixed(2)}; ${paired(o, t)}); ` +
        `empty pull ${median(e).toFixed(1)} us`,
    );
  }
  // Each side's server makes its flood's bytes on the first one asked for.
  await ceilingFlood();
  await theirFlood(FLOOD);
  await ourFlood(FLOOD);
  for (const loops of [1, 8]) {
    const o = [];
    const t = [];
    const c = [];
    for (let round = 0; round < ROUNDS; round++) {
      if (round % 2) t.push(await theirFlood(FLOOD));
      o.push(await ourFlood(FLOOD, loops));
      if (!(round % 2)) t.push(await theirFlood(FLOOD));
      c.push(await ceilingFlood());
    }
    const k = (x) => (x / 1e3).toFixed(1);
    console.log(
      `${FLOOD} notifications, ${loops} pull${loops > 1 ? 's' : ''} outstanding: lspNextEvent ${k(median(o))}k events/s; ` +
        `plain JS client ${k(median(t))}k/s (ratio ${(median(o) / median(t)).toFixed(2)}, goal >= 0.5; ${paired(o, t)}); ` +
        `the server's ceiling (its bytes only counted) ${k(median(c))}k/s, the plain client at ${(median(t) / median(c)).toFixed(2)} of it`,
    );
  }
  if (!DRAIN_ONLY) {
    const o = [];
    const t = [];
    for (let round = 0; round < ROUNDS; round++) {
      const big = counted('ours', () => m.lspRequest(root, 'go', 'fake/big', { bytes: BIG }));
      const bigJs = counted('theirs', () => js.request('fake/big', { bytes: BIG }));
      if (round % 2) t.push(await seconds(bigJs));
      o.push(await seconds(big));
      if (!(round % 2)) t.push(await seconds(bigJs));
    }
    const ms = (x) => (x * 1e3).toFixed(0);
    console.log(
      `20 MiB reply: lspRequest ${ms(median(o))} ms; plain JS client ${ms(median(t))} ms ` +
        `(ratio ${(median(o) / median(t)).toFixed(2)}; ${paired(o, t)})`,
    );
    await hovers();
  }
  console.log(`failed requests: lspRequest ${failed.ours}, plain JS client ${failed.theirs}`);
} finally {
  js.close();
  noted.close();
  counter.kill('SIGKILL');
  tsClient?.close();
  await m.lspStopAll();
  fs.rmSync(root, { recursive: true, force: true });
}

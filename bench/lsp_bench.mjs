// lspRequest round trips to the scripted fake server (1 and 16 requests in flight) and a 20 MiB
// reply, beside a plain JS client speaking the same protocol to its own copy of the same fake over
// child_process, in alternating rounds (medians given), and beside an empty pull (lspNextEvent(0)
// with nothing queued). Failed requests of either side are counted and reported.
// Run: node bench/lsp_bench.mjs [path to tovran_node.node] [rounds]
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(
  path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? 'build/libs/tovran-node/tovran_node.node'),
);
const FAKE = path.resolve(import.meta.dirname, '../tests/lsp-fake/fake-server.mjs');
const BIG = 20 * 1024 * 1024;

// A minimal JSON-RPC client in JS over the fake's standard streams: what a host would write
// without the module.
function jsClient() {
  const child = spawn(process.execPath, [FAKE], { stdio: ['pipe', 'pipe', 'ignore'] });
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
      waiting.get(message.id)?.(message.result);
      waiting.delete(message.id);
    }
  });
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
      child.stdin.write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]));
    });
  return { request, close: () => child.kill('SIGKILL') };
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

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-lsp-bench-'));
m.lspSetProgram('gopls', process.execPath, [FAKE]);
const status = await m.lspEnsure(root, 'go');
if (status.state !== 'running') throw new Error(JSON.stringify(status));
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
  for (const inFlight of [1, 16]) {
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
  console.log(`failed requests: lspRequest ${failed.ours}, plain JS client ${failed.theirs}`);
} finally {
  js.close();
  await m.lspStopAll();
  fs.rmSync(root, { recursive: true, force: true });
}

// lspRequest round trips to the scripted fake server (1 and 16 requests in flight) and one
// 20 MiB reply, beside an empty runtime-task call (lspNextEvent(0) with nothing queued) and
// beside a plain JS client speaking the same protocol to the same server over child_process.
// Run: node bench/lsp_bench.mjs [path to tovran_node.node]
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

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-lsp-bench-'));
m.lspSetProgram('gopls', process.execPath, [FAKE]);
const status = await m.lspEnsure(root, 'go');
if (status.state !== 'running') throw new Error(JSON.stringify(status));
const js = jsClient();
const params = { textDocument: { uri: 'file:///a.go' }, position: { line: 10, character: 4 } };
try {
  for (let warm = 0; warm < 500; warm++) {
    await m.lspRequest(root, 'go', 'fake/echo', params);
    await js.request('fake/echo', params);
    await m.lspNextEvent(0);
  }
  const calls = 5000;
  const empty = await perCall(calls, 1, () => m.lspNextEvent(0));
  console.log(`empty runtime call (lspNextEvent(0)): ${empty.toFixed(1)} us per call`);
  for (const inFlight of [1, 16]) {
    const ours = await perCall(calls, inFlight, () => m.lspRequest(root, 'go', 'fake/echo', params));
    const theirs = await perCall(calls, inFlight, () => js.request('fake/echo', params));
    const emptyHere = await perCall(calls, inFlight, () => m.lspNextEvent(0));
    console.log(
      `lspRequest, ${inFlight} in flight: ${ours.toFixed(1)} us per call; JS client ${theirs.toFixed(1)} us ` +
        `(ratio ${(ours / theirs).toFixed(2)}); empty runtime call ${emptyHere.toFixed(1)} us (ratio ${(ours / emptyHere).toFixed(2)})`,
    );
  }
  const big = await seconds(() => m.lspRequest(root, 'go', 'fake/big', { bytes: BIG }));
  const bigJs = await seconds(() => js.request('fake/big', { bytes: BIG }));
  const mb = BIG / 1e6;
  console.log(
    `20 MiB reply: lspRequest ${(mb / big).toFixed(0)} MB/s; JS client ${(mb / bigJs).toFixed(0)} MB/s ` +
      `(ratio ${(bigJs / big).toFixed(2)} in speed)`,
  );
} finally {
  js.close();
  await m.lspStopAll();
  fs.rmSync(root, { recursive: true, force: true });
}

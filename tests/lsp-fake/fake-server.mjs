#!/usr/bin/env node
// A language server for tests, scripted by its arguments and by "fake/..." requests, so the
// protocol's edges can be produced on demand:
//   --mode normal    answers "initialize" and the fake/* requests below (the default)
//   --mode deaf      never reads its input and never answers
//   --mode deaf-after-init  answers "initialize", then stops reading its input
//   --mode stubborn  keeps running after its input ends and ignores "exit"
//   --mode crash     writes --stderr to standard error and exits with status 3 at once
//   --caps JSON      the capabilities "initialize" answers with (default {"textDocumentSync": 2})
//   --delay MS       waits this long before answering "initialize"
//   --stderr TEXT    written to standard error at start
// Requests: fake/received (every message received so far), fake/echo (its params),
// fake/depths ([method, nesting depth of params] of every message received, itself included),
// fake/raw ({frames: [{head?, body}]}: written as given; "{len}" in a head is the body's byte
// length, "{id}" in a body the request's id), fake/notify ({count, method, params}),
// fake/ask ({method, params, id}: a request to the client), fake/exit ({code, stderr}),
// fake/silent (never answered), fake/big ({bytes}: a result string of that many bytes),
// fake/pid (its process id).
import fs from 'node:fs';
import process from 'node:process';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const mode = option('--mode', 'normal');
const caps = JSON.parse(option('--caps', '{"textDocumentSync": 2}'));
const delay = Number(option('--delay', '0'));
const stderrText = option('--stderr', '');

if (stderrText) process.stderr.write(stderrText);
if (mode === 'crash') {
  process.exitCode = 3;
} else if (mode === 'deaf') {
  setInterval(() => {}, 1000);
} else {
  run();
}

function write(bytes) {
  process.stdout.write(bytes);
}
function writeAll(bytes) {
  for (let at = 0; at < bytes.length; ) {
    try {
      at += fs.writeSync(1, bytes, at);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}
function frame(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`, 'latin1'), body]));
}

function run() {
  const received = [];
  let buffer = Buffer.alloc(0);
  if (mode === 'stubborn') setInterval(() => {}, 1000);
  process.stdin.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const match = /Content-Length: (\d+)/.exec(buffer.subarray(0, end).toString('latin1'));
      const length = Number(match[1]);
      if (buffer.length < end + 4 + length) return;
      const message = JSON.parse(buffer.subarray(end + 4, end + 4 + length).toString('utf8'));
      buffer = buffer.subarray(end + 4 + length);
      received.push(message);
      handle(message, received);
    }
  });
  process.stdin.on('end', () => {
    if (mode !== 'stubborn') process.exit(0);
  });
}

function handle(message, received) {
  const { id, method, params } = message;
  const reply = (result) => frame({ jsonrpc: '2.0', id, result });
  switch (method) {
    case 'initialize':
      if (mode === 'deaf-after-init') {
        // The reply goes out synchronously (a pipe), then the whole process stops reading.
        reply({ capabilities: caps });
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
      }
      setTimeout(() => reply({ capabilities: caps, serverInfo: { name: 'fake' } }), delay);
      break;
    case 'shutdown':
      reply(null);
      break;
    case 'exit':
      if (mode !== 'stubborn') process.exit(0);
      break;
    case 'fake/received':
      reply(received.slice(0, -1));
      break;
    case 'fake/echo':
      reply(params);
      break;
    case 'fake/depths':
      reply(received.map((m) => [m.method, depth(m.params)]));
      break;
    case 'fake/pid':
      reply(process.pid);
      break;
    case 'fake/big': {
      // Written straight to the descriptor in one go, from one block of "x" used over and over: a
      // JS string of that size, its JSON text and their copies, or the stream's own 64 KiB
      // steps, would make the fake, not the client, the slow end of a large reply.
      const head = Buffer.from(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":"`);
      const tail = Buffer.from('"}');
      const block = Buffer.alloc(Math.min(params.bytes, 1 << 20), 'x');
      writeAll(Buffer.concat([Buffer.from(`Content-Length: ${head.length + params.bytes + tail.length}\r\n\r\n`), head]));
      for (let left = params.bytes; left > 0; left -= block.length) writeAll(block.subarray(0, Math.min(left, block.length)));
      writeAll(tail);
      break;
    }
    case 'fake/raw': {
      const parts = params.frames.map(({ head, body }) => {
        const b = Buffer.from(body.replaceAll('{id}', JSON.stringify(id)), 'utf8');
        const h = (head ?? 'Content-Length: {len}\r\n\r\n').replaceAll('{len}', String(b.length));
        return Buffer.concat([Buffer.from(h, 'latin1'), b]);
      });
      write(Buffer.concat(parts));
      break;
    }
    case 'fake/notify':
      for (let i = 0; i < params.count; i++) frame({ jsonrpc: '2.0', method: params.method, params: { ...params.params, n: i } });
      reply(params.count);
      break;
    case 'fake/ask':
      frame({ jsonrpc: '2.0', id: params.id, method: params.method, params: params.params });
      reply(null);
      break;
    case 'fake/exit':
      if (params?.stderr) process.stderr.write(params.stderr);
      process.exitCode = params?.code ?? 0;
      process.stdout.end(() => process.exit(params?.code ?? 0));
      break;
    default:
      break;  // fake/silent and every notification
  }
}

// How deeply a value nests (a scalar is 0), without recursion: the client may send thousands of levels.
function depth(value) {
  let most = 0;
  const pending = [[value, 0]];
  while (pending.length) {
    const [v, d] = pending.pop();
    if (v === null || typeof v !== 'object') continue;
    most = Math.max(most, d + 1);
    for (const member of Object.values(v)) pending.push([member, d + 1]);
  }
  return most;
}

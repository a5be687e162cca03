// A language server that is never the slow end of a notification flood: it answers "initialize"
// and "shutdown", ends on "exit" or the end of its input, and answers "bench/flood" ({count,
// method, params}) with that many notifications (params with "n" added, as a server numbers its
// messages) and then its reply, written straight to the descriptor from bytes made once per
// flood. The scripted test server frames and writes each message as it goes, which held a plain
// client reading it to 0.64-0.88 of what a reader that only counts its bytes took.
// Run by lsp_bench.mjs; `floodFrames` and `replyFrame` give the bytes it writes.
import fs from 'node:fs';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

export function frame(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`, 'latin1'), body]);
}

export function floodFrames({ count, method, params }) {
  return Buffer.concat(Array.from({ length: count }, (_, n) => frame({ jsonrpc: '2.0', method, params: { ...params, n } })));
}

export const replyFrame = (id, result) => frame({ jsonrpc: '2.0', id, result });

function writeAll(bytes) {
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(1, bytes, at);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function serve() {
  const made = new Map();  // flood bytes by the request's params
  let buffer = Buffer.alloc(0);
  process.stdin.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/Content-Length: (\d+)/i.exec(buffer.subarray(0, end).toString('latin1'))[1]);
      if (buffer.length < end + 4 + length) return;
      const { id, method, params } = JSON.parse(buffer.subarray(end + 4, end + 4 + length).toString('utf8'));
      buffer = buffer.subarray(end + 4 + length);
      if (method === 'initialize') writeAll(replyFrame(id, { capabilities: {}, serverInfo: { name: 'flood' } }));
      else if (method === 'shutdown') writeAll(replyFrame(id, null));
      else if (method === 'exit') process.exit(0);
      else if (method === 'bench/flood') {
        const key = JSON.stringify(params);
        if (!made.has(key)) made.set(key, floodFrames(params));
        writeAll(made.get(key));
        writeAll(replyFrame(id, params.count));
      } else if (id !== undefined && method !== undefined) {
        writeAll(replyFrame(id, null));
      }
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) serve();

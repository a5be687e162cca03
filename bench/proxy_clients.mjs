// Load clients the proxy benchmark runs in a process of their own (pinned apart from the proxy and
// the upstream), for the loads wrk and h2load cannot send through a proxy:
//   handshakes: new TLS connections, each answered once (CONNECT through `proxy` when given), on
//               `threads` worker threads with `parallel` connections each;
//   download:   one keep-alive TLS connection fetching `size`-byte answers back to back.
// Usage: node proxy_clients.mjs '<json options>'; prints one JSON line {done, failed, bytes, seconds}.
import net from 'node:net';
import tls from 'node:tls';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

// A TLS connection to the upstream at `port` for `host`, tunnelled through `proxy` when given.
function connect({ proxy, host, port, ca }) {
  return new Promise((resolve, reject) => {
    const fail = (e) => reject(e);
    const secure = (socket) => {
      const s = tls.connect({ socket, host: socket ? undefined : '127.0.0.1', port, servername: host, ca,
        ALPNProtocols: ['http/1.1'] }, () => resolve(s));
      s.setTimeout(30000, () => s.destroy(new Error('timed out')));
      s.once('error', fail);
    };
    if (!proxy) return secure(undefined);
    const socket = net.connect(proxy, '127.0.0.1');
    socket.setNoDelay(true);
    socket.setTimeout(30000, () => socket.destroy(new Error('timed out')));
    socket.once('error', fail);
    socket.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      if (!/^HTTP\/1\.[01] 200/.test(head)) return reject(new Error(head.split('\r\n')[0]));
      secure(socket);
    };
    socket.on('data', onData);
  });
}

// Sends one GET and resolves with the body length once the whole answer (a content-length one) is in.
function get(socket, host, size) {
  return new Promise((resolve, reject) => {
    let buffered = Buffer.alloc(0);
    let want = -1;
    let headLength = 0;
    const done = (e, n) => {
      socket.off('data', onData);
      socket.off('close', onClose);
      if (e) reject(e); else resolve(n);
    };
    const onClose = () => done(new Error('closed before the answer'));
    // Past the head, body bytes are only counted: gathering them made the client its own limit.
    let got = 0;
    const onData = (chunk) => {
      if (want >= 0) {
        got += chunk.length;
        if (got >= want) done(null, want);
        return;
      }
      buffered = buffered.length ? Buffer.concat([buffered, chunk]) : chunk;
      const end = buffered.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffered.subarray(0, end).toString('latin1');
      if (!/^HTTP\/1\.1 200/.test(head)) return done(new Error(head.split('\r\n')[0]));
      want = Number(head.match(/content-length:\s*(\d+)/i)?.[1] ?? NaN);
      if (!Number.isFinite(want)) return done(new Error('no content-length'));
      headLength = end + 4;
      got = buffered.length - headLength;
      if (got >= want) done(null, want);
    };
    socket.on('data', onData);
    socket.on('close', onClose);
    socket.write(`GET /?size=${size} HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
  });
}

async function handshakes(o) {
  const end = Date.now() + o.seconds * 1000;
  let done = 0;
  let failed = 0;
  const loop = async () => {
    while (Date.now() < end) {
      let s;
      try {
        s = await connect(o);
        await get(s, o.host, 100);
        done++;
      } catch {
        failed++;
      } finally {
        s?.destroy();
      }
    }
  };
  await Promise.all(Array.from({ length: o.parallel }, loop));
  return { done, failed };
}

async function download(o) {
  const started = process.hrtime.bigint();
  const end = Date.now() + o.seconds * 1000;
  let done = 0;
  let failed = 0;
  let bytes = 0;
  const s = await connect(o);
  try {
    while (Date.now() < end) {
      bytes += await get(s, o.host, o.size);
      done++;
    }
  } catch {
    failed++;
  } finally {
    s.destroy();
  }
  return { done, failed, bytes, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

if (!isMainThread) {
  parentPort.postMessage(await handshakes(workerData));
} else {
  const o = JSON.parse(process.argv[2]);
  let result;
  if (o.mode === 'handshakes') {
    const started = process.hrtime.bigint();
    const parts = await Promise.all(Array.from({ length: o.threads ?? 2 }, () => new Promise((resolve, reject) => {
      const w = new Worker(new URL(import.meta.url), { workerData: o });
      w.once('message', resolve);
      w.once('error', reject);
    })));
    result = {
      done: parts.reduce((n, p) => n + p.done, 0),
      failed: parts.reduce((n, p) => n + p.failed, 0),
      seconds: Number(process.hrtime.bigint() - started) / 1e9,
    };
  } else {
    result = await download(o);
  }
  console.log(JSON.stringify(result));
  process.exit(0);
}

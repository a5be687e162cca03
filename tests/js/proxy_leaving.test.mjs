// An app that leaves while its exchange waits is seen from its connection's end, whatever of its
// upload the proxy has still to read: its flow fails with the leaving text and the server's side is
// closed, on the plain port and inside a decrypted tunnel alike.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';
import { endBehindProxy, nextFlow, serveBehindProxy, tunnelTo } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-leaving-'));
const left = 'The client closed the connection before the answer came';

// Each server tells, by the request's path, when the request reached it and when its side of the
// exchange ended; none ever answers.
const arrived = new Map();
const closed = new Map();
function note(map, p) {
  let entry = map.get(p);
  if (!entry) map.set(p, entry = {});
  entry.promise ??= new Promise((resolve) => { entry.resolve = resolve; });
  return entry;
}
const whenArrived = (p) => note(arrived, p).promise;
const whenClosed = (p) => note(closed, p).promise;
const paths = new Map();  // raw connection -> its request's path

const servers = {};
let proxyPort;
let ca;

before(async () => {
  makeUpstreamCert(dir);
  const tlsOptions = { key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')) };
  // HTTP/1.1 that takes the head and stops reading: the upload backs up into the proxy.
  servers.stalled = net.createServer((socket) => {
    socket.once('data', (d) => {
      socket.pause();
      const p = d.toString('latin1').split(' ')[1];
      paths.set(socket, p);
      note(arrived, p).resolve();
    });
    socket.on('error', () => {});
    socket.on('close', () => note(closed, paths.get(socket)).resolve());
  });
  // HTTP/1.1 over TLS that reads the whole request and never answers.
  servers.silent = https.createServer(tlsOptions, (req) => {
    req.resume();
    req.on('end', () => note(arrived, req.url).resolve());
    req.socket.on('close', () => note(closed, req.url).resolve());
  });
  // HTTP/2 that pauses the stream: its window closes and the upload backs up into the proxy.
  servers.paused = http2.createSecureServer(tlsOptions, (req) => {
    req.pause();
    note(arrived, req.url).resolve();
    req.stream.on('close', () => note(closed, req.url).resolve());
  });
  ({ ca, port: proxyPort } = await serveBehindProxy(m, dir, servers));
});

after(() => endBehindProxy(m, dir, servers));

const port = (name) => servers[name].address().port;

// The app's connection: to the plain port, or a TLS connection inside a CONNECT tunnel. `raw` is
// the TCP socket under it, which a reset goes through.
async function connect(inTunnel, server) {
  if (inTunnel) return tunnelTo(proxyPort, ca, port(server), 'http/1.1');
  const raw = net.connect(proxyPort, '127.0.0.1');
  raw.on('error', () => {});
  await once(raw, 'connect');
  return { app: raw, raw };
}

const upload = (size, chunked) => {
  const body = Buffer.alloc(size, 'u');
  if (!chunked) return { head: `content-length: ${size}`, bytes: body };
  return { head: 'transfer-encoding: chunked', bytes: Buffer.concat([Buffer.from(`${size.toString(16)}\r\n`), body, Buffer.from('\r\n0\r\n\r\n')]) };
};

test('an app that leaves while its exchange waits fails its flow with the leaving text, and the server side is closed', async () => {
  // With upload bytes still unread, a peek at the app's socket kept answering with them and never
  // saw the end (pending for minutes); inside a tunnel nothing watched the app at all.
  const cases = [
    // name, server, in a tunnel, upload size (0: a GET), chunked, how the app leaves
    ['upload backed up from an HTTP/1.1 server, reset', 'stalled', false, 48 << 20, false, 'reset'],
    ['chunked upload backed up from an HTTP/1.1 server, reset', 'stalled', false, 48 << 20, true, 'reset'],
    ['upload backed up from a paused HTTP/2 stream, reset', 'paused', false, 1 << 20, false, 'reset'],
    // A half-close goes behind the upload, so all of it must fit in the sockets' buffers: what the
    // proxy holds for a paused stream (400 KiB and the stream's window) and a little more.
    ['upload backed up from a paused HTTP/2 stream, half-closed', 'paused', false, 640 << 10, false, 'end'],
    ['upload in a tunnel backed up from a paused HTTP/2 stream, reset', 'paused', true, 1 << 20, false, 'reset'],
    ['upload in a tunnel backed up from a paused HTTP/2 stream, half-closed', 'paused', true, 640 << 10, true, 'end'],
    ['whole POST in a tunnel, server silent, reset', 'silent', true, 1000, false, 'reset'],
    ['whole POST in a tunnel, server silent, half-closed', 'silent', true, 1000, false, 'end'],
    ['GET in a tunnel, server silent, reset', 'silent', true, 0, false, 'reset'],
    ['GET in a tunnel, server silent, half-closed', 'silent', true, 0, false, 'end'],
  ];
  for (const [i, [name, server, inTunnel, size, chunked, how]] of cases.entries()) {
    const p = `/leaving/${i}`;
    const scheme = server === 'stalled' ? 'http' : 'https';
    const host = server === 'stalled' ? '127.0.0.1' : 'localhost';
    const url = `${scheme}://${host}:${port(server)}${p}`;
    const { app, raw } = await connect(inTunnel, server);
    const target = inTunnel ? p : url;
    const { head, bytes } = size ? upload(size, chunked) : { head: 'x-get: 1', bytes: Buffer.alloc(0) };
    app.write(`${size ? 'POST' : 'GET'} ${target} HTTP/1.1\r\nhost: ${host}:${port(server)}\r\n${head}\r\n\r\n`);
    const written = new Promise((resolve) => app.write(bytes, resolve));
    await whenArrived(p);
    // The half-close leaves once the whole upload is with the system; a reset need not wait.
    if (how === 'end') await written;
    await nextFlow(m, 'url', url, (f) => f.state === 'pending');
    if (how === 'reset') raw.resetAndDestroy();
    else app.end();
    const flow = await nextFlow(m, 'url', url, (f) => f.state !== 'pending');
    assert.deepEqual([flow.state, flow.error], ['failed', left], name);
    // A stalled server reads again, to see the proxy's end behind what it had left unread.
    for (const [socket, of] of paths) if (of === p) socket.resume();
    await whenClosed(p);
    raw.destroy();
  }
});

// A host may end at any moment while the proxy works: every way a process ends, with a request in
// flight and a pull under way, ends it with the status it asked for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';
import { nextFlow, startDecryptingProxy, tunnelTo } from './fixtures/proxy-flows.mjs';

const child = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'proxy-exit-child.mjs');

// Runs one ending; a child still running long after it said it was ending is killed and counted
// as a hang (status null).
function end(mode, silentPort) {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, [child, mode, String(silentPort)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let hang;
    p.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ending') && !hang) hang = setTimeout(() => p.kill('SIGKILL'), 60000);
    });
    p.stderr.on('data', (d) => { err += d; });
    p.on('close', (status, signal) => {
      clearTimeout(hang);
      resolve({ status, signal, ended: out.includes('ending'), err: err.slice(-400) });
    });
  });
}

test('a host ends with its own status whatever the proxy has in flight, on every way out', async () => {
  // Half of the runs that left by process.exit aborted ("No such process" from a thread join) or
  // never ended: a proxy thread failing the cut flow took the runtime while the exit released it.
  const held = new Set();
  const silent = net.createServer((s) => {
    held.add(s);
    s.on('data', () => {});
    s.on('close', () => held.delete(s));
  });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const port = silent.address().port;
  try {
    const ways = [['exit', 3], ['drain', 4], ['stopped', 5], ['worker', 6]];
    const wrong = [];
    for (let round = 0; round < 8; round++) {
      const runs = ways.map(([mode, want]) => end(mode, port).then((r) => ({ mode, want, ...r })));
      wrong.push(...(await Promise.all(runs)).filter((r) => !r.ended || r.status !== r.want));
    }
    assert.deepEqual(wrong, []);
  } finally {
    for (const s of held) s.destroy();
    silent.close();
  }
});

test('stopping the proxy closes every app connection it serves, a decrypted tunnel\'s too', { timeout: 60000 }, async () => {
  // A CONNECT's socket, handed from its connection to its tunnel, was no longer among those a stop
  // shuts down: a decrypted tunnel stayed open, its flow pending and the proxy's thread running
  // (and a host exiting with one open waited 2 s for that thread).
  const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-stop-'));
  makeUpstreamCert(dir);
  const held = new Set();
  const keep = (s) => { held.add(s); s.on('close', () => held.delete(s)); };
  const silentTls = https.createServer({ key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')) },
    (req) => { keep(req.socket); req.resume(); });
  const silent = net.createServer((s) => { keep(s); s.on('data', () => {}); });
  for (const s of [silentTls, silent]) {
    s.listen(0, '127.0.0.1');
    await once(s, 'listening');
  }
  const tlsPort = silentTls.address().port;
  const plainPort = silent.address().port;
  try {
    const { ca, port } = await startDecryptingProxy(m, path.join(dir, 'up.pem'));
    const connectOnly = async (to) => {
      const raw = net.connect(port, '127.0.0.1');
      raw.on('error', () => {});
      await once(raw, 'connect');
      raw.write(`CONNECT 127.0.0.1:${to} HTTP/1.1\r\nhost: 127.0.0.1:${to}\r\n\r\n`);
      await once(raw, 'data');
      return raw;
    };
    const cases = [
      // name, opens the app's connection (resolving the raw socket under it once its request is pending)
      ['a request waiting on the plain port', async () => {
        const raw = net.connect(port, '127.0.0.1');
        raw.on('error', () => {});
        await once(raw, 'connect');
        raw.write(`GET http://127.0.0.1:${plainPort}/stopped HTTP/1.1\r\nhost: 127.0.0.1:${plainPort}\r\n\r\n`);
        await nextFlow(m, 'url', `http://127.0.0.1:${plainPort}/stopped`, (f) => f.state === 'pending');
        return raw;
      }],
      ['a tunnel opened, its app not yet speaking', () => connectOnly(tlsPort)],
      ['a tunnel relayed undecrypted', async () => {
        const raw = await connectOnly(plainPort);
        raw.write('not TLS');
        return raw;
      }],
      ['a decrypted tunnel with a request waiting', async () => {
        const { app, raw } = await tunnelTo(port, ca, tlsPort, 'http/1.1');
        app.write('GET /stopped HTTP/1.1\r\nhost: localhost\r\n\r\n');
        await nextFlow(m, 'url', `https://localhost:${tlsPort}/stopped`, (f) => f.state === 'pending');
        return raw;
      }],
    ];
    const apps = [];
    for (const [name, open] of cases) apps.push([name, await open()]);
    const closed = apps.map(([name, raw]) => (raw.destroyed ? Promise.resolve(name) : once(raw, 'close').then(() => name)));
    m.proxyStop();
    assert.deepEqual(await Promise.all(closed), cases.map(([name]) => name));
  } finally {
    m.proxyStop();
    for (const s of held) s.destroy();
    silentTls.close();
    silent.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Eighty hosts, each making keys and loading roots: a sanitized build on a loaded machine takes
// minutes, and the limit only ends a run that hangs.
test('a host ends with its own status while authorities are made and proxies start', { timeout: 400000 }, async () => {
  const module = JSON.stringify(path.resolve(process.env.TOVRAN_NODE));
  const startWith = `(ca) => m.proxyStart({ port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [], devices: [], loopbackDevice: false })`;
  const shapes = [
    // An authority or a start under way on the module's threads still used OpenSSL as the exit
    // handlers freed it: one exit in about 160 ended by SIGSEGV. argv[1] is the exit's delay.
    ['authorities and starts asked for, then an exit', [0, 10, 20, 40, 60, 80], `
      const m = require(${module});
      const start = ${startWith};
      for (let i = 0; i < 8; i++) m.proxyCreateCa().catch(() => {});
      m.proxyCreateCa().then((ca) => { for (let i = 0; i < 4; i++) start(ca).catch(() => {}); }, () => {});
      setTimeout(() => process.exit(7), Number(process.argv[1]));`],
    // Starts waiting their turn each ran whole as the exit waited for them, and those still
    // running past its bound met OpenSSL freed: one exit in three ended by SIGSEGV.
    ['an exit as a start resolves with a hundred more waiting', [0, 1, 2, 3], `
      const m = require(${module});
      const start = ${startWith};
      m.proxyCreateCa().then((ca) => {
        start(ca).then(() => process.exit(7));
        for (let i = 0; i < 100; i++) start(ca).catch(() => {});
      });`],
  ];
  // Each start reads the trust roots: three hundred of them, as many as a system has, keep a start
  // busy with OpenSSL for a while wherever this runs.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-exit-'));
  makeUpstreamCert(dir);
  fs.writeFileSync(path.join(dir, 'roots.pem'), fs.readFileSync(path.join(dir, 'up.pem'), 'latin1').repeat(300));
  const env = { ...process.env, SSL_CERT_FILE: path.join(dir, 'roots.pem') };
  delete env.SSL_CERT_DIR;
  const run = (name, script, delay) => new Promise((resolve) => {
    const p = spawn(process.execPath, ['-e', script, String(delay)], { stdio: 'ignore', env });
    p.on('close', (status, signal) => resolve({ name, delay, status, signal }));
  });
  const wrong = [];
  for (let round = 0; round < 8; round++) {
    const runs = shapes.flatMap(([name, delays, script]) => delays.map((d) => run(name, script, d + round)));
    wrong.push(...(await Promise.all(runs)).filter((r) => r.status !== 7));
  }
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(wrong, []);
});

test('a trust-roots file that is a FIFO holds neither a start nor the exit', { timeout: 120000 }, async () => {
  // The roots were read with a plain open, which waits for a writer on a FIFO: the start never
  // ended, and an exit waiting for it never came.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-fifo-'));
  const fifo = path.join(dir, 'roots');
  const mkfifo = spawn('mkfifo', [fifo]);
  await once(mkfifo, 'close');
  const module = JSON.stringify(path.resolve(process.env.TOVRAN_NODE));
  const script = `
    const m = require(${module});
    m.proxyCreateCa().then((ca) => m.proxyStart({ port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [],
      rules: [], devices: [], loopbackDevice: false })).then(() => { console.log('started'); process.exit(7); });`;
  const env = { ...process.env, SSL_CERT_FILE: fifo };
  delete env.SSL_CERT_DIR;
  const p = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'], env });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  const hang = setTimeout(() => p.kill('SIGKILL'), 90000);
  const [status, signal] = await once(p, 'close');
  clearTimeout(hang);
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual({ out: out.trim(), status, signal }, { out: 'started', status: 7, signal: null });
});

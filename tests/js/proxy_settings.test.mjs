// What the host sets when it starts the proxy and what it gets back: ports cut and scanned, rules
// read in the host's member order, the certificates the authority makes as openssl reads them; an
// HTTP/1.0 keep-alive client served on one connection, and a relay that breaks recorded with what
// went through before.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { peerEnv } from './fixtures/peer-env.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const run = promisify(execFile);

const ca = await m.proxyCreateCa();
const base = { port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [] };
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-settings-'));
after(() => {
  m.proxyStop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Listens on 127.0.0.1:port; null when the port is taken already.
function hold(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}
const release = (servers) => Promise.all(servers.filter(Boolean).map((s) => new Promise((r) => s.close(r))));

test('port 70000 asks for port 4464', async () => {
  // Held here, 4464 makes the scan go on to the next ports; anything from 4464 on shows the cut.
  const held = await hold(4464);
  try {
    const { port } = await m.proxyStart({ ...base, port: 70000 });
    assert.ok(port >= (held ? 4465 : 4464) && port <= 4483, `bound ${port}`);
  } finally {
    m.proxyStop();
    await release([held]);
  }
});

test('a scan near the top of the port range stops at 65535', async () => {
  const below = [];
  for (let port = 65530; port <= 65534; port++) below.push(await hold(port));
  try {
    const top = await hold(65535);
    await release([top]);
    if (top) {
      assert.equal((await m.proxyStart({ ...base, port: 65530 })).port, 65535);
      m.proxyStop();
    }
    const taken = await hold(65535);
    await assert.rejects(m.proxyStart({ ...base, port: 65530 }), /^Error: No free port from 65530 to 65535: /);
    assert.equal(m.proxyRunning(), false);
    await release([taken]);
  } finally {
    await release(below);
  }
});

test('rules are read in the order the host wrote their members', async () => {
  const rules = [{ id: 1, name: 'A', enabled: true, url: '*', action: { type: 'nope' } }];
  const idFirst = /^Error: invalid type: integer `1`, expected a string$/;
  assert.throws(() => m.proxySetRules(rules), idFirst);
  await assert.rejects(m.proxyStart({ ...base, rules }), idFirst);
  assert.equal(m.proxyRunning(), false);
  // The same members the other way round report the action first.
  const actionFirst = [{ action: { type: 'nope' }, url: '*', enabled: true, name: 'A', id: 1 }];
  assert.throws(() => m.proxySetRules(actionFirst), /^Error: unknown variant `nope`/);
  assert.throws(() => m.proxySetRules([{ url: 5, action: { type: 'mock' } }]), /invalid type: integer `5`/);
});

// ---------------------------------------------------------------------------------------------
// Certificates as openssl reads them.

const openssl = async (...args) => (await run('openssl', args, { timeout: 60000, env: peerEnv() })).stdout;
const text = (file) => openssl('x509', '-in', file, '-noout', '-text');

function write(name, pem) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, pem);
  return file;
}

// RFC 7093 method 1: the leftmost 160 bits of the SHA-256 of the subjectPublicKey bits.
function keyId(cert) {
  const der = new crypto.X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
  let at = 0;
  const header = () => {
    at += 1;
    let length = der[at++];
    if (length & 0x80) {
      let bytes = length & 0x7f;
      length = 0;
      while (bytes--) length = length * 256 + der[at++];
    }
    return length;
  };
  header(); // SubjectPublicKeyInfo
  const algorithm = header();
  at += algorithm;
  const bits = header();
  const key = der.subarray(at + 1, at + bits); // past the count of unused bits
  return crypto.createHash('sha256').update(key).digest().subarray(0, 20).toString('hex');
}
const hexOf = (line) => line.replace(/[^0-9A-Fa-f]/g, '').toLowerCase();
const lineAfter = (shown, label) => shown.split('\n')[shown.split('\n').findIndex((l) => l.includes(label)) + 1] ?? '';

function checkValidity(cert, days) {
  const x = new crypto.X509Certificate(cert);
  const hour = 3600e3, day = 24 * hour;
  assert.ok(Math.abs(Date.parse(x.validFrom) - (Date.now() - day)) < hour, x.validFrom);
  assert.ok(Math.abs(Date.parse(x.validTo) - (Date.now() + days * day)) < hour, x.validTo);
  // At most 16 bytes and positive: the top bit of 16 bytes is clear.
  assert.ok(x.serialNumber.length <= 32 && (x.serialNumber.length < 32 || parseInt(x.serialNumber[0], 16) < 8),
    x.serialNumber);
  return x.serialNumber;
}

// The leaf the proxy serves for a CONNECT to `target`, as s_client receives it.
async function servedLeaf(proxyPort, target, serverName) {
  const args = ['s_client', '-proxy', `127.0.0.1:${proxyPort}`, '-connect', target, '-showcerts'];
  if (serverName) args.push('-servername', serverName);
  const child = execFile('openssl', args, { timeout: 60000, env: peerEnv() }, () => {});
  child.stdin.end();
  let out = '';
  for await (const chunk of child.stdout) out += chunk;
  const pem = out.match(/-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----\n/);
  assert.ok(pem, out);
  return pem[0];
}

test('the root and the leaves read as openssl expects them', async () => {
  const caFile = write('ca.pem', ca.cert);
  const root = await text(caFile);
  assert.match(root, /Subject: CN ?= ?Tovran Proxy, O ?= ?Tovran/);
  assert.match(root, /Issuer: CN ?= ?Tovran Proxy, O ?= ?Tovran/);
  assert.match(root, /X509v3 Basic Constraints: critical\s+CA:TRUE\n/);
  assert.match(root, /X509v3 Key Usage: critical\s+Digital Signature, Certificate Sign, CRL Sign\n/);
  const rootId = hexOf(lineAfter(root, 'X509v3 Subject Key Identifier'));
  assert.equal(rootId, keyId(ca.cert));
  assert.match(await openssl('verify', '-CAfile', caFile, caFile), /: OK\n$/);
  const serials = [checkValidity(ca.cert, 3650)];

  const { port } = await m.proxyStart({ ...base, decryptAll: true, loopbackDevice: true });
  try {
    for (const [name, target, serverName, san] of [
      ['dns.pem', 'leaf.test:443', 'leaf.test', /X509v3 Subject Alternative Name: \s+DNS:leaf\.test\n/],
      ['ip.pem', '127.0.0.1:443', null, /X509v3 Subject Alternative Name: \s+IP Address:127\.0\.0\.1\n/],
    ]) {
      const pem = await servedLeaf(port, target, serverName);
      const file = write(name, pem);
      const leaf = await text(file);
      assert.match(leaf, san);
      assert.match(leaf, new RegExp(`Subject: CN ?= ?${target.split(':')[0].replaceAll('.', '\\.')}\n`));
      assert.match(leaf, /Issuer: CN ?= ?Tovran Proxy, O ?= ?Tovran/);
      assert.doesNotMatch(leaf, /CA:TRUE/);
      assert.match(leaf, /X509v3 Key Usage: critical\s+Digital Signature, Key Encipherment\n/);
      assert.match(leaf, /X509v3 Extended Key Usage: \s+TLS Web Server Authentication\n/);
      assert.match(leaf, /Signature Algorithm: ecdsa-with-SHA256/);
      assert.equal(hexOf(lineAfter(leaf, 'X509v3 Subject Key Identifier')), keyId(pem));
      assert.equal(hexOf(lineAfter(leaf, 'X509v3 Authority Key Identifier').replace('keyid:', '')), rootId);
      const check = serverName ? ['-verify_hostname', serverName] : ['-verify_ip', '127.0.0.1'];
      assert.match(await openssl('verify', '-purpose', 'sslserver', ...check, '-CAfile', caFile, file), /: OK\n$/);
      serials.push(checkValidity(pem, 365));
    }
    // Another name fails the hostname check: the leaf names only its own host.
    await assert.rejects(openssl('verify', '-verify_hostname', 'other.test', '-CAfile', caFile, path.join(dir, 'dns.pem')));
  } finally {
    m.proxyStop();
  }
  assert.equal(new Set(serials).size, serials.length, serials.join(' '));
});

// ---------------------------------------------------------------------------------------------

test('an HTTP/1.0 client asking to keep the connection is told it stays open', async () => {
  const upstream = http.createServer((req, res) => res.end('hi'));
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  const target = `http://127.0.0.1:${upstream.address().port}/`;
  const { port } = await m.proxyStart(base);
  try {
    const socket = net.connect(port, '127.0.0.1');
    let got = '';
    socket.on('data', (chunk) => { got += chunk; });
    const answers = async (count) => {
      while ((got.match(/\r\n\r\nhi/g) ?? []).length < count) await new Promise((resolve) => setTimeout(resolve, 20));
    };
    const ask = (connection) => socket.write(`GET ${target} HTTP/1.0\r\nConnection: ${connection}\r\n\r\n`);
    ask('Keep-Alive');
    await answers(1);
    assert.match(got, /\r\nconnection: keep-alive\r\n/i);
    ask('close'); // the same connection serves a second request, then closes as asked
    await answers(2);
    await new Promise((resolve) => (socket.readyState === 'closed' ? resolve() : socket.on('close', resolve)));
    assert.match(got.slice(got.indexOf('hi') + 2), /\r\nconnection: close\r\n/i);
  } finally {
    m.proxyStop();
    upstream.close();
  }
});

async function flowAt(url, done) {
  for (;;) {
    for (const row of await m.proxyNext(1000)) {
      if (row.url === url && done(row)) return row;
    }
  }
}

test('a relay that breaks records what went through and fails the flow', async () => {
  let sawHello;
  const helloSeen = new Promise((resolve) => { sawHello = resolve; });
  const upstream = net.createServer((socket) => {
    let got = '';
    socket.on('data', async (chunk) => {
      got += chunk;
      if (got !== 'ping') return; // the relay may pass it on in pieces
      socket.write('hello');
      await helloSeen; // the proxy has relayed it: only then does the connection break
      socket.resetAndDestroy();
    });
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  const target = `127.0.0.1:${upstream.address().port}`;
  const { port } = await m.proxyStart({ ...base, loopbackDevice: true });
  try {
    const client = net.connect(port, '127.0.0.1');
    client.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`);
    let got = '';
    let pinged = false;
    client.on('data', (chunk) => {
      got += chunk;
      if (!pinged && got.includes('\r\n\r\n')) {
        assert.match(got, /^HTTP\/1\.1 200/);
        pinged = true;
        got = '';
        client.write('ping');
      } else if (pinged && got === 'hello') {
        sawHello();
      }
    });
    const closed = new Promise((resolve) => { client.on('close', resolve); client.on('error', () => {}); });
    const row = await flowAt(target, (r) => r.state !== 'pending');
    await closed;
    assert.equal(row.method, 'CONNECT');
    assert.equal(row.state, 'failed');
    assert.match(row.error, /reset/i);
    assert.equal(row.requestSize, 4);
    assert.equal(row.responseSize, 5);
  } finally {
    m.proxyStop();
    upstream.close();
  }
});

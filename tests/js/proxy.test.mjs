import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFile } from 'node:child_process';
import { createServer, request } from 'node:http';
import { promisify } from 'node:util';
import { peerEnv } from './fixtures/peer-env.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const run = promisify(execFile);

const ca = await m.proxyCreateCa();
const base = { port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [] };

// A keep-alive upstream on 127.0.0.1.
const upstream = createServer((req, res) => res.end(`hello ${req.url}`));
await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
const upstreamUrl = `http://127.0.0.1:${upstream.address().port}`;
after(() => { m.proxyStop(); upstream.close(); });

const curl = async (...args) => (await run('curl', ['-sS', '-m', '60', ...args], { env: peerEnv() })).stdout;

test('argument errors are thrown before any work', () => {
  const cases = [
    [{ ...base, cert: undefined }, /^Missing field `cert`$/, 'InvalidArg'],
    [{ ...base, decryptAll: 'yes' }, / on ProxyStart\.decryptAll$/],
    [{ ...base, loopbackDevice: null }, / on ProxyStart\.loopbackDevice$/],
    [{ ...base, devices: [{ id: 'd', name: 'n', port: 'x' }] }, / on ProxyDevicePort\.port$/],
    [{ ...base, devices: [{ id: 'd', port: 1 }] }, /^Missing field `name`$/, 'InvalidArg'],
  ];
  for (const [options, message, code] of cases) {
    assert.throws(() => m.proxyStart(options), (e) => message.test(e.message) && (!code || e.code === code));
  }
  assert.equal(m.proxyRunning(), false);
});

test('ports are cut to their low 16 bits', async () => {
  const taken = createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const wanted = taken.address().port;
  taken.close();
  // 65536 more than a port asks for that port.
  const bound = await m.proxyStart({ ...base, port: wanted + 65536 });
  assert.ok(bound.port >= wanted && bound.port < wanted + 20, `${bound.port} from ${wanted}`);
  assert.equal((await m.proxyStart({ ...base, port: 65536 })).port > 0, true);
  m.proxyStop();
});

test('a bad certificate rejects and leaves nothing running', async () => {
  await m.proxyStart(base);
  assert.equal(m.proxyRunning(), true);
  await assert.rejects(m.proxyStart({ ...base, cert: 'nothing' }), /^Error: reading the root certificate/);
  assert.equal(m.proxyRunning(), false);
  const other = await m.proxyCreateCa();
  assert.notEqual(other.cert, ca.cert);
  await assert.rejects(m.proxyStart({ ...base, key: other.key }), /reading the root key: the key does not belong/);
});

test('rules must be a list of valid rules', async () => {
  await assert.rejects(m.proxyStart({ ...base, rules: { id: 'x' } }), /invalid type: map, expected a sequence/);
  assert.equal(m.proxyRunning(), false);
  const bad = [{ id: 'r', name: 'Bad', enabled: true, url: '(?<=x)', regex: true, action: { type: 'block' } }];
  assert.throws(() => m.proxySetRules(bad), /Bad: /);
  await assert.rejects(m.proxyStart({ ...base, rules: bad }), /^Error: Bad: /);
  m.proxySetRules([]);
});

test('without a proxy, listen throws and the setters do nothing', () => {
  m.proxyStop();
  assert.throws(() => m.proxyListen('d', 'n'), /Proxy is not running/);
  assert.equal(m.proxyUnlisten('d'), undefined);
  assert.equal(m.proxySetDecrypt(true, ['*']), undefined);
  assert.equal(m.proxyForgetRefusals(), undefined);
  assert.equal(m.proxyStop(), undefined);
});

test('device listeners forward, rules apply from the first request, stop closes', async () => {
  const rules = [{ id: 'b', name: 'Block', enabled: true, url: '*/blocked', action: { type: 'block' } }];
  const bound = await m.proxyStart({
    ...base, rules,
    devices: [{ id: 'dev', name: 'Pixel', port: 0 }, { id: 'dev', name: 'Second', port: 0 }],
  });
  assert.equal(bound.devices.length, 1);
  assert.deepEqual(Object.keys(bound.devices[0]), ['id', 'name', 'port']);
  assert.equal(bound.devices[0].name, 'Pixel');
  const via = `http://127.0.0.1:${bound.devices[0].port}`;
  assert.equal(await curl('-x', via, `${upstreamUrl}/a`), 'hello /a');
  await assert.rejects(curl('-x', via, `${upstreamUrl}/blocked`), /Empty reply from server/);
  assert.equal(m.proxyListen('dev', 'Other'), bound.devices[0].port);
  const second = m.proxyListen('tablet', 'Tab');
  assert.equal(await curl('-x', `http://127.0.0.1:${second}`, `${upstreamUrl}/b`), 'hello /b');
  m.proxyUnlisten('tablet');
  await assert.rejects(curl('-x', `http://127.0.0.1:${second}`, `${upstreamUrl}/c`), /Failed to connect|Connection refused/);
  const page = await curl(`http://127.0.0.1:${bound.port}/`);
  assert.match(page, new RegExp(`going through Tovran on port ${bound.port}\\.`));
  assert.equal(await curl(`http://127.0.0.1:${bound.port}/tovran-proxy.crt`), ca.cert);
  m.proxyStop();
  assert.equal(m.proxyRunning(), false);
  await assert.rejects(curl("-x", via, `${upstreamUrl}/d`));
});

test('overlapping starts leave the last one running', async () => {
  const results = await Promise.all([m.proxyStart(base), m.proxyStart(base), m.proxyStart(base)]);
  assert.equal(m.proxyRunning(), true);
  let serving = 0;
  for (const { port } of results) {
    try { if ((await curl(`http://127.0.0.1:${port}/`)).includes('Tovran Proxy')) serving += 1; } catch {}
  }
  assert.equal(serving, 1);
  m.proxyStop();
});

test('bodies pass on as they come, in both directions', { timeout: 60000 }, async () => {
  // Each side holds its second part back until the other end has seen the first: a proxy that
  // gathered bodies before passing them on would leave this waiting.
  let requestPart;
  const requestPartSeen = new Promise((resolve) => { requestPart = resolve; });
  let responsePart;
  const responsePartSeen = new Promise((resolve) => { responsePart = resolve; });
  const streaming = createServer((req, res) => {
    let upload = '';
    req.on('data', (chunk) => {
      upload += chunk;
      if (upload.includes('first')) requestPart();
    });
    req.on('end', async () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: got ${upload}\n\n`);
      await responsePartSeen;
      res.end('data: last\n\n');
    });
  });
  await new Promise((resolve) => streaming.listen(0, '127.0.0.1', resolve));
  const target = `127.0.0.1:${streaming.address().port}`;
  try {
    const bound = await m.proxyStart({ ...base, devices: [{ id: 'dev', name: 'Pixel', port: 0 }] });
    const answer = await new Promise((resolve, reject) => {
      const req = request({ host: '127.0.0.1', port: bound.devices[0].port, method: 'POST', path: `http://${target}/events`,
        headers: { host: target, 'transfer-encoding': 'chunked' } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          text += chunk;
          if (text.includes('got first second')) responsePart();
        });
        res.on('end', () => resolve(text));
      });
      req.on('error', reject);
      req.write('first ');
      requestPartSeen.then(() => req.end('second'));
    });
    assert.equal(answer, 'data: got first second\n\ndata: last\n\n');
  } finally {
    m.proxyStop();
    streaming.close();
  }
});

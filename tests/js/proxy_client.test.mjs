// Connections traced to the process behind them: copies of curl placed where simulator apps live
// are recorded under the app's name and simulator; a plain curl is this machine's own and leaves
// no flow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));

const UDID = '0A1B2C3D-4E5F-6789-ABCD-EF0123456789';
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-client-'));
let upstream;
let upPort;
let proxyPort;

function app(name, udid = UDID) {
  const folder = path.join(root, 'CoreSimulator', 'Devices', udid, 'data', 'Containers', 'Bundle', 'Application', name,
    `${name}.app`);
  fs.mkdirSync(folder, { recursive: true });
  const exe = path.join(folder, name);
  fs.copyFileSync('/usr/bin/curl', exe);
  fs.chmodSync(exe, 0o755);
  return exe;
}

function curl(exe, pathName, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(exe, ['-s', '-x', `http://127.0.0.1:${proxyPort}`, `http://127.0.0.1:${upPort}${pathName}`],
      { env: { PATH: process.env.PATH, ...env }, timeout: 60000 }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

async function flowsOf(pathName) {
  const found = [];
  for (let i = 0; i < 5; i++) {
    for (const f of await m.proxyNext(100)) if (f.path === pathName && f.state === 'done') found.push(f);
    if (found.length) break;
  }
  return found;
}

before(async () => {
  upstream = http.createServer((req, res) => res.end(`up ${req.url}`));
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  upPort = upstream.address().port;
  const ca = await m.proxyCreateCa();
  ({ port: proxyPort } = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [],
  }));
});

after(() => {
  m.proxyStop();
  upstream?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a simulator app is named after its bundle, with the simulator from its environment or its path', async () => {
  const demo = app('Demo');
  const cases = [
    ['/env', { SIMULATOR_UDID: 'from-the-environment' }, 'from-the-environment'],
    ['/path', {}, UDID],
  ];
  for (const [pathName, env, id] of cases) {
    assert.equal(await curl(demo, pathName, env), `up ${pathName}`);
    const [flow] = await flowsOf(pathName);
    assert.ok(flow, pathName);
    assert.deepEqual(flow.client, { name: 'Demo', kind: 'simulator', id }, pathName);
  }
  // A second app is found too, whichever matched last.
  const other = app('Other', 'FFFFFFFF-4E5F-6789-ABCD-EF0123456789');
  assert.equal(await curl(other, '/other'), 'up /other');
  assert.deepEqual((await flowsOf('/other'))[0]?.client, { name: 'Other', kind: 'simulator', id: 'FFFFFFFF-4E5F-6789-ABCD-EF0123456789' });
  assert.equal(await curl(demo, '/again'), 'up /again');
  assert.equal((await flowsOf('/again'))[0]?.client.name, 'Demo');
});

test('a program of this machine is forwarded but not recorded', async () => {
  assert.equal(await curl('/usr/bin/curl', '/mac'), 'up /mac');
  assert.deepEqual(await flowsOf('/mac'), []);
});

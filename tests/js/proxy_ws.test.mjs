// WebSocket conversations through the proxy with npm's ws on both ends: every byte relayed,
// every message recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import http from 'node:http';
import path from 'node:path';
import { nextFlow } from './fixtures/proxy-flows.mjs';

const require = createRequire(import.meta.url);
const m = require(path.resolve(process.env.TOVRAN_NODE));
const { WebSocket, WebSocketServer } = require('../ws-peers/node_modules/ws');

let server;
let wss;
let port;
let proxyPort;
const sockets = [];

before(async () => {
  server = http.createServer((req, res) => res.end('not a websocket'));
  wss = new WebSocketServer({ noServer: true, perMessageDeflate: true });
  server.on('upgrade', (req, socket, head) => {
    if (req.url === '/refuse') {
      socket.end('HTTP/1.1 200 OK\r\ncontent-length: 7\r\nconnection: close\r\n\r\nrefused');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.push(ws);
      ws.on('message', (data, binary) => {
        if (!binary && data.toString() === 'close please') ws.close(4001, 'asked to');
        else ws.send(data, { binary });
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
  const ca = await m.proxyCreateCa();
  ({ port: proxyPort } = await m.proxyStart({
    port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [], loopbackDevice: true,
  }));
});

after(() => {
  m.proxyStop();
  server.close();
});

// A ws client going through the proxy as an HTTP proxy client does: connected to the proxy, with
// the server's absolute URI as the request target.
function open(pathName) {
  const target = `http://127.0.0.1:${port}${pathName}`;
  class ThroughProxy extends URL {
    get pathname() { return target; }
    get search() { return ''; }
  }
  return new WebSocket(new ThroughProxy(`ws://127.0.0.1:${proxyPort}/`), { perMessageDeflate: true });
}

const flowOf = (pathName, want) => nextFlow(m, 'path', pathName, want);

test('messages both ways are relayed whole and recorded, and the close reaches the app', async () => {
  const ws = open('/chat');
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const echoes = [];
  ws.on('message', (data, binary) => echoes.push(binary ? data.length : data.toString()));
  ws.send('hello');
  const big = Buffer.alloc(1024 * 1024, 7);
  ws.send(big);
  ws.send('close please');
  const [code, reason] = await new Promise((resolve) => ws.on('close', (c, r) => resolve([c, r.toString()])));
  assert.equal(code, 4001);
  assert.equal(reason, 'asked to');
  assert.deepEqual(echoes, ['hello', 1024 * 1024]);
  const flow = await flowOf('/chat', (f) => f.state === 'done');
  assert.equal(flow.status, 101);
  const { messages } = m.proxyDetail(flow.id);
  const outgoingBig = messages.find((x) => x.outgoing && x.kind === 'binary');
  assert.equal(outgoingBig.size, 1024 * 1024);
  assert.equal(outgoingBig.truncated, true);
  assert.ok(messages.some((x) => !x.outgoing && x.kind === 'text' && x.text === 'hello'));
  assert.ok(messages.some((x) => x.kind === 'close'));
});

test('a server that answers the upgrade with 200 gives that answer, recorded with its body', async () => {
  const ws = open('/refuse');
  const status = await new Promise((resolve) => {
    ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
    ws.on('error', () => resolve('error'));
  });
  assert.equal(status, 200);
  const flow = await flowOf('/refuse', (f) => f.state === 'done');
  assert.equal(m.proxyDetail(flow.id).response.text, 'refused');
});

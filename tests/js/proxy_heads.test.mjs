// What a head costs the proxy depends on how large it is, not on which names it carries: names
// chosen to pile up under a fixed string hash cost about what as many ordinary names cost, in a
// request and in an answer, and the proxy's other clients are answered meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { collidingNames, ordinaryNames } from './fixtures/colliding-names.mjs';
import { startDeviceProxy } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));

// About 360 KB of head, inside the proxy's limit.
const COUNT = 40000;
const colliding = collidingNames(COUNT);
const ordinary = ordinaryNames(COUNT);
const fields = (names) => names.map((n) => `${n}:v\r\n`).join('');

let proxyPort;
let upServer;
const arrivedNames = new Map();  // request path -> names of the last head the upstream got for it

// Splits whole HTTP/1.1 messages without bodies (or with a content-length) off a byte stream,
// looking for a head's end only where new bytes arrived.
class Messages {
  constructor(onMessage) {
    this.pending = Buffer.alloc(0);
    this.onMessage = onMessage;
  }

  push(bytes) {
    let from = Math.max(0, this.pending.length - 3);
    this.pending = Buffer.concat([this.pending, bytes]);
    for (;;) {
      const end = this.pending.indexOf('\r\n\r\n', from, 'latin1');
      if (end < 0) return;
      const head = this.pending.subarray(0, end).toString('latin1');
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
      if (this.pending.length < end + 4 + length) return;
      const body = this.pending.subarray(end + 4, end + 4 + length).toString('latin1');
      this.pending = this.pending.subarray(end + 4 + length);
      from = 0;
      this.onMessage(head, body);
    }
  }
}

const headNames = (head) => head.split('\r\n').slice(1).map((line) => line.slice(0, line.indexOf(':')));

// Answers every request on the connection in turn; "/answer-colliding" and "/answer-ordinary" get
// answers whose heads carry the names, anything else a small one.
function serve(socket) {
  const messages = new Messages((head) => {
    const requestPath = head.split(' ')[1];
    arrivedNames.set(requestPath, headNames(head));
    const names = { '/answer-colliding': colliding, '/answer-ordinary': ordinary }[requestPath];
    socket.write(`HTTP/1.1 200 OK\r\n${names ? fields(names) : ''}content-length: 2\r\n\r\nok`);
  });
  socket.on('data', (d) => messages.push(d));
  socket.on('error', () => {});
}

before(async () => {
  upServer = net.createServer(serve);
  upServer.listen(0, '127.0.0.1');
  await once(upServer, 'listening');
  ({ devicePort: proxyPort } = await startDeviceProxy(m));
});

after(() => {
  m.proxyStop();
  upServer.close();
});

// A kept-alive client connection: `ask` writes a request and resolves with its answer's head.
async function client() {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await once(socket, 'connect');
  const waiting = [];
  const messages = new Messages((head) => waiting.shift()(head));
  socket.on('data', (d) => messages.push(d));
  socket.on('error', () => {});
  return {
    ask: (request) => new Promise((resolve) => {
      waiting.push(resolve);
      socket.write(request, 'latin1');
    }),
    close: () => socket.destroy(),
  };
}

const url = (p) => `http://127.0.0.1:${upServer.address().port}${p}`;
const get = (p, names = []) => `GET ${url(p)} HTTP/1.1\r\nhost: up\r\n${fields(names)}\r\n`;

// The proxy hands connections to its two threads in turn, so of the two other clients connected
// after the heavy one, one runs beside it on the other thread. Each asks one ordinary exchange after
// another until the heavy one is answered; how many the freer of them got through is what the
// heavy one cost, in ordinary ones.
async function race(heavyRequest, otherRequest) {
  const heavy = await client();
  const others = [await client(), await client()];
  let heavyHead;
  const heavyDone = heavy.ask(heavyRequest).then((head) => { heavyHead = head; });
  const answered = await Promise.all(others.map(async (other) => {
    let count = 0;
    while (heavyHead === undefined) {
      assert.match(await other.ask(otherRequest), /^HTTP\/1\.1 200 /);
      count++;
    }
    return count;
  }));
  await heavyDone;
  for (const c of [heavy, ...others]) c.close();
  return { heavyHead, answered: Math.max(...answered) };
}

test('a head of names chosen to collide costs about what as many ordinary names cost, and other clients go on', async () => {
  // Each side against the same count of ordinary names on the other thread. Names costing the
  // square of their count took dozens of ordinary heads' time.
  const cases = [
    ['request', get('/request-colliding', colliding), get('/request-ordinary', ordinary)],
    ['answer', get('/answer-colliding'), get('/answer-ordinary')],
  ];
  for (const [side, heavyRequest, otherRequest] of cases) {
    const { heavyHead, answered } = await race(heavyRequest, otherRequest);
    assert.match(heavyHead, /^HTTP\/1\.1 200 /, side);
    assert.ok(answered <= 10, `${side}: ${answered} heads of ordinary names went through while one of colliding names did`);
    // Nothing was saved by leaving names out.
    const names = side === 'request' ? arrivedNames.get('/request-colliding') : headNames(heavyHead);
    assert.deepEqual(names.filter((n) => n.length === 6), colliding, side);
  }
});

// How the proxy frames HTTP/1.1 bodies in both directions, checked on the wire against a raw
// upstream that records every byte it receives: a body the proxy cannot delimit never becomes a
// request of its own, one length goes on, and chunk lines and trailers stay within their limits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { nextFlow, startDeviceProxy } from './fixtures/proxy-flows.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));

let proxyPort;   // the device listener: its flows are recorded
let upPort;
let upServer;
let received = '';  // everything the upstream was sent, on any connection

// Distinct tiny trailer fields, at least `n` bytes of them.
function trailers(n) {
  let out = '';
  for (let i = 0; out.length < n; i++) out += `t${i}: v\r\n`;
  return out;
}

// Raw answers by path; anything else gets "ok". Each is sent whole and the connection closed.
const answers = {
  '/identity-answer': 'HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\nuntil-close',
  '/identity-with-length': 'HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\ncontent-length: 3\r\n\r\nabc',
  '/length-twice': 'HTTP/1.1 200 OK\r\ncontent-length: 2, 2\r\nconnection: close\r\n\r\nok',
  '/long-extension': `HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n5;${'e'.repeat(1 << 20)}\r\nworld\r\n0\r\n\r\n`,
  '/long-trailers': `HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n${trailers(512 << 10)}\r\n`,
};

// Answers sent in two pieces, by path: [first, rest, split]. Split, the rest goes once the test
// calls `release`; otherwise both go at once.
const splitAnswers = {};
const release = {};

// Resolves once the upstream has received `text` since `received` was last cleared.
const receivedWaits = [];
function whenReceived(text) {
  return new Promise((resolve) => {
    receivedWaits.push({ text, resolve });
    noticeReceived();
  });
}
function noticeReceived() {
  for (const w of [...receivedWaits]) {
    if (!received.includes(w.text)) continue;
    receivedWaits.splice(receivedWaits.indexOf(w), 1);
    w.resolve();
  }
}

// Where a chunked body that starts at `at` ends, behind its trailers; -1 while it has not ended.
function chunkedEnd(text, at) {
  for (;;) {
    const eol = text.indexOf('\r\n', at);
    if (eol < 0) return -1;
    const size = parseInt(text.slice(at, eol), 16);
    if (size > 0) {
      at = eol + 2 + size + 2;
      continue;
    }
    if (text.startsWith('\r\n', eol + 2)) return eol + 4;
    const last = text.indexOf('\r\n\r\n', eol + 2);
    return last < 0 ? -1 : last + 4;
  }
}

// Takes whole requests off the front of `pending` (bodies by length or to a final chunk) and
// answers each; a request it cannot delimit waits for more.
function serveRaw(socket) {
  let pending = '';
  socket.on('data', (d) => {
    const text = d.toString('latin1');
    received += text;
    noticeReceived();
    pending += text;
    for (;;) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = pending.slice(0, end);
      let size = end + 4;
      const length = /\r\ncontent-length: *(\d+)/i.exec(head);
      if (length) size += Number(length[1]);
      if (/\r\ntransfer-encoding: *chunked/i.test(head)) {
        size = chunkedEnd(pending, end + 4);
        if (size < 0) return;
      }
      if (pending.length < size) return;
      pending = pending.slice(size);
      const requestPath = head.split(' ')[1];
      if (answers[requestPath]) {
        socket.end(answers[requestPath], 'latin1');
        return;
      }
      if (splitAnswers[requestPath]) {
        const [first, rest, split] = splitAnswers[requestPath];
        if (!split) {
          socket.end(first + rest, 'latin1');
          return;
        }
        socket.write(first, 'latin1');
        release[requestPath] = () => socket.end(rest, 'latin1');
        return;
      }
      socket.write('HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok');
    }
  });
  socket.on('error', () => {});
}

before(async () => {
  upServer = net.createServer(serveRaw);
  upServer.listen(0, '127.0.0.1');
  await once(upServer, 'listening');
  upPort = upServer.address().port;
  ({ devicePort: proxyPort } = await startDeviceProxy(m));
});

after(() => {
  m.proxyStop();
  upServer.close();
});

// Writes the pieces of a request and gives everything the proxy sends back until it closes; a
// proxy that closes while the pieces still go is no failure here.
async function exchange(...pieces) {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await once(socket, 'connect');
  // A proxy that keeps the connection open where it should have closed it fails the test, not
  // its time limit.
  socket.setTimeout(5000, () => socket.destroy());
  const answer = new Promise((resolve) => {
    let text = '';
    socket.on('data', (d) => { text += d.toString('latin1'); });
    socket.on('error', () => resolve(text));
    socket.on('close', () => resolve(text));
  });
  for (const piece of pieces) {
    if (socket.destroyed) break;
    socket.write(piece, 'latin1');
  }
  return answer;
}

const url = (p) => `http://127.0.0.1:${upPort}${p}`;
const statusLine = (text) => text.slice(0, text.indexOf('\r\n'));
const body = (text) => text.slice(text.indexOf('\r\n\r\n') + 4);
// The data of a whole chunked body.
function dechunk(text) {
  let out = '';
  for (let at = 0; ;) {
    const eol = text.indexOf('\r\n', at);
    const size = parseInt(text.slice(at, eol), 16);
    if (!size) return out;
    out += text.slice(eol + 2, eol + 2 + size);
    at = eol + 2 + size + 2;
  }
}
const settled = (p) => nextFlow(m, 'url', url(p), (f) => f.state !== 'pending');

test('a request whose transfer coding does not end in chunked is refused whole, nothing of it forwarded', async () => {
  const smuggled = 'GET /SMUGGLED HTTP/1.1\r\nhost: up\r\n\r\n';
  for (const coding of ['identity', 'chunked, identity', 'xchunked', 'gzip']) {
    received = '';
    const got = await exchange(`POST ${url('/te')} HTTP/1.1\r\nhost: up\r\ntransfer-encoding: ${coding}\r\n\r\n${smuggled}`);
    assert.equal(statusLine(got), 'HTTP/1.1 400 Bad Request', coding);
    assert.match(got, /\r\nconnection: close\r\n/i, coding);
    assert.doesNotMatch(got, /HTTP\/1\.1 200/, `${coding}: nothing was answered for the body`);
    assert.equal(received, '', `${coding}: the upstream received nothing`);
  }
  // Ending in chunked, the same bytes are one request's body.
  received = '';
  const chunked = `${smuggled.length.toString(16)}\r\n${smuggled}\r\n0\r\n\r\n`;
  const got = await exchange(
    `POST ${url('/te-chunked')} HTTP/1.1\r\nhost: up\r\ntransfer-encoding: gzip, chunked\r\nconnection: close\r\n\r\n${chunked}`);
  assert.equal(statusLine(got), 'HTTP/1.1 200 OK');
  assert.equal(received.match(/^POST /gm)?.length, 1);
  assert.equal(received.match(/^GET \/SMUGGLED/gm)?.length, 1, 'inside the body');
  assert.match(received, /\r\ntransfer-encoding: chunked\r\n/);
});

test('a head of tens of thousands of names reaches the server whole, less the names its connection header lists', async () => {
  const names = Array.from({ length: 46790 }, (_, i) => `n${i.toString(36)}`);
  const listed = names.filter((_, i) => i % 10 === 0);
  received = '';
  // Read to the proxy's close however long the head takes: a sanitized module on a loaded machine
  // spends seconds on it with nothing on the wire, which the exchange's limit on silence took for
  // a proxy that kept the connection; one that does keep it is left to the run's time limit.
  const socket = net.connect(proxyPort, '127.0.0.1');
  let got = '';
  socket.on('data', (d) => { got += d.toString('latin1'); });
  socket.on('error', () => {});
  socket.write(`GET ${url('/names')} HTTP/1.1\r\nhost: up\r\nconnection: close, ${listed.join(',')}\r\n`
    + `${names.map((n) => `${n}:v\r\n`).join('')}\r\n`, 'latin1');
  await once(socket, 'close');
  assert.equal(statusLine(got), 'HTTP/1.1 200 OK');
  const arrived = received.slice(received.indexOf('\r\n') + 2, received.indexOf('\r\n\r\n')).split('\r\n')
    .map((line) => line.slice(0, line.indexOf(':')));
  assert.deepEqual(arrived.filter((n) => n.startsWith('n')), names.filter((_, i) => i % 10 !== 0));
});

test('an answer coded otherwise than chunked runs to the close; with a length as well it fails', async () => {
  const got = await exchange(`GET ${url('/identity-answer')} HTTP/1.1\r\nhost: up\r\nconnection: close\r\n\r\n`);
  assert.equal(statusLine(got), 'HTTP/1.1 200 OK');
  assert.match(got, /\r\ntransfer-encoding: chunked\r\n/);
  assert.equal(dechunk(body(got)), 'until-close');
  const done = await settled('/identity-answer');
  assert.equal(done.state, 'done');
  assert.equal(done.responseSize, 11);

  const both = await exchange(`GET ${url('/identity-with-length')} HTTP/1.1\r\nhost: up\r\nconnection: close\r\n\r\n`);
  assert.equal(statusLine(both), 'HTTP/1.1 502 Bad Gateway');
  assert.equal((await settled('/identity-with-length')).state, 'failed');
});

test('equal lengths sent twice go on as one; lengths that differ are refused', async () => {
  const sent = [
    ['/listed', 'content-length: 5, 5\r\n'],
    ['/twice', 'content-length: 5\r\ncontent-length: 5\r\n'],
  ];
  for (const [p, lengths] of sent) {
    received = '';
    const got = await exchange(`POST ${url(p)} HTTP/1.1\r\nhost: up\r\n${lengths}connection: close\r\n\r\nhello`);
    assert.equal(statusLine(got), 'HTTP/1.1 200 OK', p);
    assert.deepEqual(received.match(/^content-length:.*$/gim), ['content-length: 5'], p);
    assert.ok(received.endsWith('\r\n\r\nhello'), p);
  }
  received = '';
  const differ = await exchange(`POST ${url('/differ')} HTTP/1.1\r\nhost: up\r\ncontent-length: 5, 6\r\n\r\nhello`);
  assert.doesNotMatch(differ, /^HTTP\/1\.1 2/);
  assert.equal(received, '');

  const answered = await exchange(`GET ${url('/length-twice')} HTTP/1.1\r\nhost: up\r\nconnection: close\r\n\r\n`);
  assert.equal(statusLine(answered), 'HTTP/1.1 200 OK');
  assert.deepEqual(answered.match(/^content-length:.*$/gim), ['content-length: 2']);
  assert.equal(body(answered), 'ok');
});

test('a request body with broken chunking is the app\'s fault: 400, and the flow says so', async () => {
  const bodies = [
    ['/overflow', 'ffffffffffffffff1\r\nhello\r\n0\r\n\r\n', 'bad chunk'],
    ['/hex-prefix', '0x5\r\nhello\r\n0\r\n\r\n', 'bad chunk extension'],
    ['/blank-after-size', '5 \r\nhello\r\n0\r\n\r\n', 'bad chunk extension'],
    ['/more-than-the-size', '5\r\nhelloEXTRA\r\n0\r\n\r\n', 'bad chunk'],
  ];
  for (const [p, chunks, error] of bodies) {
    const got = await exchange(`POST ${url(p)} HTTP/1.1\r\nhost: up\r\ntransfer-encoding: chunked\r\n\r\n${chunks}`);
    assert.equal(statusLine(got), 'HTTP/1.1 400 Bad Request', p);
    assert.match(got, /\r\nconnection: close\r\n/i, p);
    const flow = await settled(p);
    assert.equal(flow.state, 'failed', p);
    assert.equal(flow.error, `The app's request body could not be read: ${error}`, p);
  }
});

// Writes a request and keeps the connection open, as an app still uploading does; resolves once the
// proxy closed it, with what came back and the connection's error, if any. With `rest`, the request
// goes in two writes: the second once the upstream got `mark`.
async function uploading(first, rest, mark) {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await once(socket, 'connect');
  socket.setTimeout(10000, () => socket.destroy(new Error('the proxy kept the connection open')));
  let text = '';
  let error;
  socket.on('data', (d) => { text += d.toString('latin1'); });
  socket.on('error', (e) => { error = e.code ?? e.message; });
  const closed = once(socket, 'close');
  socket.write(first, 'latin1');
  if (rest !== undefined) {
    await whenReceived(mark);
    // A proxy that refused the first piece already has closed its side, and this side has followed.
    if (!socket.writableEnded) socket.write(rest, 'latin1');
  }
  await closed;
  return { text, error };
}

// Asks for `p` and resolves with all the proxy sent back; a split answer's rest is released once
// the app got `mark`.
async function answerInTwo(p, mark) {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await once(socket, 'connect');
  socket.setTimeout(10000, () => socket.destroy());
  let text = '';
  let released = false;
  socket.on('data', (d) => {
    text += d.toString('latin1');
    if (!released && text.includes(mark) && release[p]) {
      released = true;
      release[p]();
    }
  });
  socket.on('error', () => {});
  socket.write(`GET ${url(p)} HTTP/1.1\r\nhost: up\r\nconnection: close\r\n\r\n`);
  await once(socket, 'close');
  return text;
}

test('a refused body is answered 400 and its connection closes without a reset, though the app still uploads', async () => {
  // Each is followed by a mebibyte more of the same, written before the app reads anything.
  const more = 'e'.repeat(1 << 20);
  const refused = [
    ['/refuse-line', `5\r\nhello\r\n5;${'e'.repeat(8000)}`, 'a chunk line past 4096 bytes'],
    ['/refuse-trailers', `5\r\nhello\r\n0\r\n${trailers(512 << 10)}`, 'trailers past 417792 bytes'],
    ['/refuse-chunk', '5\r\nhello\r\nzz\r\n', 'bad chunk'],
  ];
  for (const [p, chunks, error] of refused) {
    const { text, error: failed } = await uploading(
      `POST ${url(p)} HTTP/1.1\r\nhost: up\r\ntransfer-encoding: chunked\r\n\r\n${chunks}${more}`);
    assert.equal(failed, undefined, `${p}: the connection ended cleanly`);
    assert.equal(statusLine(text), 'HTTP/1.1 400 Bad Request', p);
    assert.match(text, /\r\nconnection: close\r\n/i, p);
    const said = `The app's request body could not be read: ${error}`;
    assert.equal(body(text), said, p);
    const flow = await settled(p);
    assert.equal(flow.state, 'failed', p);
    assert.equal(flow.error, said, p);
  }
});

test('within their limits chunk lines and trailers pass; past them an answer fails its flow', async () => {
  const fine = `5;${'e'.repeat(4000)}\r\nhello\r\n0\r\n${trailers(100000)}\r\n`;
  const got = await exchange(`POST ${url('/up-fine')} HTTP/1.1\r\nhost: up\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n${fine}`);
  assert.equal(statusLine(got), 'HTTP/1.1 200 OK');
  assert.equal((await settled('/up-fine')).requestSize, 5);

  for (const [p, error] of [['/long-extension', 'a chunk line past 4096 bytes'], ['/long-trailers', 'trailers past 417792 bytes']]) {
    const answer = await exchange(`GET ${url(p)} HTTP/1.1\r\nhost: up\r\nconnection: close\r\n\r\n`);
    assert.doesNotMatch(answer, /0\r\n\r\n$/, `${p}: the answer does not end as a whole one`);
    const flow = await settled(p);
    assert.equal(flow.state, 'failed', p);
    assert.equal(flow.error, error, p);
  }
});

test('a chunk line counts whole, its digits and extensions, however its bytes arrive, in either direction', async () => {
  // Lines of 4,096 bytes (without their line end) pass; a byte more is refused.
  const lines = [
    ['extensions to the limit', `1;${'e'.repeat(4094)}`, true],
    ['leading zeros to the limit', `${'0'.repeat(4095)}1`, true],
    ['zeros and extensions past it', `000001;${'e'.repeat(4093)}`, false],
    ['leading zeros past it', `${'0'.repeat(4096)}1`, false],
    ['extensions past it', `1;${'e'.repeat(4095)}`, false],
  ];
  for (const [what, line, passes] of lines) {
    // Sent in one write, and cut before the line's last byte with the rest sent once the chunk
    // before it has gone on.
    for (const split of [false, true]) {
      const label = `${what}, ${split ? 'split' : 'whole'}`;
      const first = `5\r\nhello\r\n${line.slice(0, -1)}`;
      const rest = `${line.slice(-1)}\r\nx\r\n0\r\n\r\n`;

      const p = `/line-${lines.indexOf(lines.find((l) => l[1] === line))}-${split}`;
      received = '';
      const head = `POST ${url(p)} HTTP/1.1\r\nhost: up\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n`;
      const { text, error } = await (split ? uploading(head + first, rest, 'hello') : uploading(head + first + rest));
      assert.equal(error, undefined, label);
      if (passes) {
        assert.equal(statusLine(text), 'HTTP/1.1 200 OK', label);
        assert.equal(dechunk(received.slice(received.indexOf('\r\n\r\n') + 4)), 'hellox', label);
      } else {
        assert.equal(statusLine(text), 'HTTP/1.1 400 Bad Request', label);
        assert.equal(body(text), "The app's request body could not be read: a chunk line past 4096 bytes", label);
      }

      // The same line in an answer.
      const answerPath = p.replace('/line', '/answer-line');
      splitAnswers[answerPath] = [`HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n${first}`, rest, split];
      const answer = await answerInTwo(answerPath, 'hello');
      const flow = await settled(answerPath);
      if (passes) {
        assert.equal(flow.state, 'done', `answer: ${label}`);
        assert.equal(dechunk(body(answer)), 'hellox', `answer: ${label}`);
      } else {
        assert.equal(flow.state, 'failed', `answer: ${label}`);
        assert.equal(flow.error, 'a chunk line past 4096 bytes', `answer: ${label}`);
        assert.doesNotMatch(answer, /0\r\n\r\n$/, `answer: ${label}`);
      }
    }
  }
});

// The proxy's side towards servers, against raw sockets on 127.0.0.1 that record what they get
// byte for byte: pooled connections stay in step with their servers, status lines are read as
// clients read them, and a failed exchange says what failed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';
import { nextFlow, startDeviceProxy } from './fixtures/proxy-flows.mjs';
import { makeUpstreamCert } from './fixtures/upstream-cert.mjs';

const m = createRequire(import.meta.url)(path.resolve(process.env.TOVRAN_NODE));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-upstream-'));
let devicePort;
let ca;  // the proxy's, which apps inside its tunnels trust
const servers = [];
const accepted = new Set();  // the servers' sockets, ended with the suite

before(async () => {
  makeUpstreamCert(dir);
  process.env.SSL_CERT_FILE = path.join(dir, 'up.pem');
  ({ ca, devicePort } = await startDeviceProxy(m));
});

after(() => {
  m.proxyStop();
  for (const s of accepted) s.destroy();
  for (const s of servers) s.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function listen(server) {
  server.on('connection', (socket) => {
    accepted.add(socket);
    socket.on('close', () => accepted.delete(socket));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  servers.push(server);
  return server.address().port;
}

const injected = 'HTTP/1.1 200 OK\r\ncontent-length: 8\r\n\r\nINJECTED';

// A server that answers each request it reads with `script(request, socket)` (the raw text to
// write; the script may also write later or end the socket), over TLS for "localhost" when
// `secure`. `got.requests` lists every request it read, as "<request line> <body>"; `got.origin`
// is where it listens.
async function rawServer(script, secure = false) {
  const got = { requests: [] };
  const serve = (socket) => {
    let pending = '';
    socket.on('data', (d) => {
      pending += d.toString('latin1');
      for (let end; (end = pending.indexOf('\r\n\r\n')) >= 0;) {
        const head = pending.slice(0, end);
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) break;
        const request = { line: head.slice(0, head.indexOf('\r\n')), body: pending.slice(end + 4, end + 4 + length) };
        pending = pending.slice(end + 4 + length);
        got.requests.push(`${request.line} ${request.body}`);
        const answer = script(request, socket);
        if (answer) socket.write(answer);
      }
    });
    socket.on('error', () => {});
  };
  const server = secure
    ? tls.createServer({ key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')) }, serve)
    : net.createServer(serve);
  const port = await listen(server);
  got.origin = secure ? `https://localhost:${port}` : `http://127.0.0.1:${port}`;
  return got;
}

// The settled flows of `urls`, pulled together: a pull hands each change on only once.
async function settled(urls) {
  const found = new Map();
  for (let i = 0; i < 300 && found.size < urls.length; i++) {
    for (const f of await m.proxyNext(100)) if (urls.includes(f.url) && f.state !== 'pending') found.set(f.url, f);
  }
  return urls.map((u) => found.get(u) ?? assert.fail(`no settled flow for ${u}`));
}

const plainAnswer = (text) => `HTTP/1.1 200 OK\r\ncontent-length: ${text.length}\r\n\r\n${text}`;

// Requests through the proxy, one after another on one kept-alive connection to it.
function client() {
  return new http.Agent({ keepAlive: true, maxSockets: 1 });
}
function through(agent, origin, method, requestPath, { body, headers } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: devicePort, method, agent, path: `${origin}${requestPath}`,
      headers: { ...headers, ...(body === undefined ? {} : { 'content-length': Buffer.byteLength(body) }) },
    }, (res) => {
      let text = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body === undefined) {
      req.end();
    } else if (headers?.expect) {
      req.on('continue', () => req.end(body));
    } else {
      req.end(body);
    }
  });
}

// The app leaves mid-upload: a reset of its connection (`raw`, under a TLS one), or a half-close.
async function leave(way, socket, raw = socket) {
  const closed = once(raw, 'close');
  if (way === 'reset') {
    raw.resetAndDestroy();
  } else {
    socket.end();
  }
  await closed;
}

// The flow of `url` failed as a client leaving, and nothing was answered to it.
async function assertClientLeft(url, label, answered) {
  const flow = await nextFlow(m, 'url', url, (f) => f.state !== 'pending');
  assert.equal(flow.state, 'failed', label);
  assert.equal(flow.error, 'The client closed the connection before the answer came', label);
  assert.equal(answered, '', `${label}: nothing is answered to a client that left`);
}

test('an answer reaches only its own request, whatever else the server sent on the connection', async () => {
  // Each server answers the first request as the case says and every later one with its path.
  const cases = [
    ['a second answer right behind the body', 'GET', () => plainAnswer('hello') + injected],
    ['a second answer while the connection sat idle', 'GET', (socket) => {
      setTimeout(() => socket.write(injected), 30);
      return plainAnswer('hello');
    }, 150],
    ['a body on an answer to HEAD', 'HEAD', () => `HTTP/1.1 200 OK\r\ncontent-length: ${injected.length}\r\n\r\n${injected}`],
    ['a body on a 204', 'GET', () => `HTTP/1.1 204 No Content\r\n\r\n${injected}`],
    ['a body on a 304', 'GET', () => `HTTP/1.1 304 Not Modified\r\n\r\n${injected}`],
    ['a second answer, then the server closes', 'GET', (socket) => {
      socket.end(plainAnswer('hello') + injected);
      return '';
    }],
    ['a body on a 204, sent a moment later', 'GET', (socket) => {
      setTimeout(() => socket.write(injected), 30);
      return 'HTTP/1.1 204 No Content\r\n\r\n';
    }, 150],
  ];
  for (const secure of [false, true]) {
    for (const [name, method, first, pause = 0] of cases) {
      const what = `${name}${secure ? ' over TLS' : ''}`;
      const up = await rawServer((request, socket) => {
        if (request.line.includes(' /first ')) return first(socket);
        return plainAnswer(`answer to ${request.line.split(' ')[1]}`);
      }, secure);
      const agent = client();
      const answers = [await through(agent, up.origin, method, '/first')];
      await sleep(pause);
      answers.push(await through(agent, up.origin, 'GET', '/second'));
      answers.push(await through(agent, up.origin, 'POST', '/third', { body: 'three' }));
      agent.destroy();
      assert.equal(answers[1].text, 'answer to /second', what);
      assert.equal(answers[2].text, 'answer to /third', what);
      // Each request reached the server once.
      assert.deepEqual(up.requests, [`${method} /first HTTP/1.1 `, 'GET /second HTTP/1.1 ', 'POST /third HTTP/1.1 three'], what);
      const flows = await settled([`${up.origin}/second`, `${up.origin}/third`]);
      for (const flow of flows) assert.equal(flow.state, 'done', `${what}: ${flow.url}`);
    }
  }
});

test('a request with a body reaches a server that closed its idle connection', async () => {
  // Closes each connection a moment after answering on it, as servers with a short keep-alive
  // time-out do.
  const closing = (request, socket) => {
    setTimeout(() => socket.end(), 10);
    return plainAnswer(`got ${request.body}`);
  };
  const plain = await rawServer(closing);
  const secure = await rawServer(closing, true);
  const cases = [
    ['a POST', plain, {}],
    ['a POST that waits for 100-continue', plain, { expect: '100-continue' }],
    ['a POST over TLS', secure, {}],
  ];
  for (const [what, up, headers] of cases) {
    for (const idle of [50, 300]) {
      const agent = client();
      assert.equal((await through(agent, up.origin, 'GET', '/before')).text, 'got ', what);
      await sleep(idle);
      const answer = await through(agent, up.origin, 'POST', '/upload', { body: 'payload', headers });
      agent.destroy();
      assert.deepEqual(answer, { status: 200, text: 'got payload' }, `${what} after ${idle} ms`);
      assert.equal(up.requests.at(-1), 'POST /upload HTTP/1.1 payload', `${what} after ${idle} ms`);
    }
  }
});

test('status lines: codes out of range and unasked switches fail; a missing reason is an empty one', async () => {
  // Answers with the status line its path names, then "ok".
  const up = await rawServer((request, socket) => {
    const line = decodeURIComponent(request.line.split(' ')[1].slice(1));
    socket.end(`${line}\r\ncontent-length: 2\r\n\r\nok`);
    return '';
  });
  const cases = [
    ['HTTP/1.1 099 Low', 'HTTP/1.1 502 Bad Gateway', 'failed', "The server's status 099 is not a status"],
    ['HTTP/1.1 000 Zero', 'HTTP/1.1 502 Bad Gateway', 'failed', "The server's status 000 is not a status"],
    ['HTTP/1.1 101 Switching Protocols', 'HTTP/1.1 502 Bad Gateway', 'failed',
      'The server switched protocols, which the request did not ask for'],
    ['HTTP/1.1 200', 'HTTP/1.1 200 ', 'done'],
    ['HTTP/1.0 404', 'HTTP/1.1 404 ', 'done'],
    ['HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201', 'HTTP/1.1 201 ', 'done'],
    ['HTTP/1.1 999 Top', 'HTTP/1.1 999 Top', 'done'],
  ];
  for (const [line, answered, state, error] of cases) {
    const requestPath = `/${encodeURIComponent(line)}`;
    const socket = net.connect(devicePort, '127.0.0.1');
    await once(socket, 'connect');
    let got = '';
    socket.on('data', (d) => { got += d.toString('latin1'); });
    socket.write(`GET ${up.origin}${requestPath} HTTP/1.1\r\nhost: up\r\nconnection: close\r\n\r\n`);
    await once(socket, 'close');
    assert.equal(got.slice(0, got.indexOf('\r\n')), answered, line);
    const flow = await nextFlow(m, 'url', `${up.origin}${requestPath}`, (f) => f.state !== 'pending');
    assert.equal(flow.state, state, line);
    if (state === 'done') assert.equal(got.slice(got.indexOf('\r\n\r\n') + 4), 'ok', line);
    if (error) {
      assert.equal(flow.error, error, line);
      assert.equal(got.slice(got.indexOf('\r\n\r\n') + 4), `Proxy could not reach ${up.origin.slice('http://'.length)}: ${error}`, line);
    }
  }
});

// A listener that never accepts, with its queue full: a connection to it waits for ever.
async function unacceptingPort() {
  const child = spawn('python3', ['-c', [
    'import socket, sys, time',
    's = socket.socket()',
    "s.bind(('127.0.0.1', 0))",
    's.listen(0)',
    'print(s.getsockname()[1], flush=True)',
    'time.sleep(600)',
  ].join('\n')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  const port = Number(line.toString());
  const fillers = [];
  for (let i = 0; i < 3; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    fillers.push(s);
  }
  await sleep(100);
  return { port, close: () => { for (const s of fillers) s.destroy(); child.kill(); } };
}

test('a client that leaves while the connection to its server opens fails its flow with one text', async () => {
  // Accepts and says nothing: a TLS handshake with it never ends.
  const silent = net.createServer(() => {});
  const silentPort = await listen(silent);
  const unaccepting = await unacceptingPort();
  try {
    const cases = [
      ['a TCP connect that waits', `http://127.0.0.1:${unaccepting.port}`],
      ['a TLS handshake that waits', `https://127.0.0.1:${silentPort}`],
    ];
    for (const [what, origin] of cases) {
      for (let i = 0; i < 6; i++) {
        const url = `${origin}/leave-${i}`;
        const socket = net.connect(devicePort, '127.0.0.1');
        await once(socket, 'connect');
        socket.write(`GET ${url} HTTP/1.1\r\nhost: up\r\n\r\n`);
        await sleep(50 + 10 * i);
        socket.destroy();
        const flow = await nextFlow(m, 'url', url, (f) => f.state !== 'pending');
        assert.equal(flow.state, 'failed', `${what}, try ${i}`);
        assert.equal(flow.error, 'The client closed the connection before the answer came', `${what}, try ${i}`);
      }
    }
  } finally {
    unaccepting.close();
  }
});

test('a client that leaves mid-upload fails its flow with that one text, however much it sent and however it left', async () => {
  // Reads every request and never answers; `behind(p, n)` resolves once the request for `p` has
  // brought `n` bytes behind its head.
  const arrived = new Map();
  const waits = [];
  const notice = () => {
    for (const w of [...waits]) {
      if ((arrived.get(w.p) ?? -1) < w.n) continue;
      waits.splice(waits.indexOf(w), 1);
      w.resolve();
    }
  };
  const behind = (p, n) => new Promise((resolve) => {
    waits.push({ p, n, resolve });
    notice();
  });
  const silent = net.createServer((socket) => {
    let head = '';
    let requestPath;
    socket.on('data', (d) => {
      if (requestPath === undefined) {
        head += d.toString('latin1');
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        requestPath = head.split(' ')[1];
        arrived.set(requestPath, head.length - end - 4);
      } else {
        arrived.set(requestPath, arrived.get(requestPath) + d.length);
      }
      notice();
    });
    socket.on('error', () => {});
  });
  const origin = `http://127.0.0.1:${await listen(silent)}`;

  // Each upload: its head, and what of its body is sent before the client leaves. A length or a
  // chunk that promises more than was sent leaves the body unended; a whole one waits for the answer.
  const framings = {
    length: (size) => [`content-length: ${size + 100}`, 'x'.repeat(size)],
    chunked: (size) => ['transfer-encoding: chunked', `${(size + 100).toString(16)}\r\n${'x'.repeat(size)}`],
    whole: (size) => [`content-length: ${size}`, 'x'.repeat(size)],
  };
  for (const size of [0, 5, 1000, 64 << 10, 300 << 10, 1 << 20]) {
    for (const [framing, upload] of Object.entries(framings)) {
      for (const way of ['reset', 'half-close']) {
        const label = `${framing}, ${size} bytes, ${way}`;
        const requestPath = `/leave-${framing}-${size}-${way}`;
        const [field, sent] = upload(size);
        const socket = net.connect(devicePort, '127.0.0.1');
        await once(socket, 'connect');
        let answered = '';
        socket.on('data', (d) => { answered += d.toString('latin1'); });
        socket.on('error', () => {});
        socket.write(`POST ${origin}${requestPath} HTTP/1.1\r\nhost: up\r\n${field}\r\n\r\n${sent}`);
        // The exchange has begun, and what was sent has reached the server (past the proxy's own
        // buffers: the server gets a head once body bytes come or the body is whole).
        await nextFlow(m, 'url', `${origin}${requestPath}`, (f) => f.state === 'pending');
        if (size > 0 || framing === 'whole') await behind(requestPath, size);
        await leave(way, socket);
        await assertClientLeft(`${origin}${requestPath}`, label, answered);
      }
    }
  }
});

test('an upload to an HTTP/2 server cut short fails its flow as what happened first: the client leaving, or the server\'s reset', async () => {
  // Counts what each request brought; `/reset` requests are reset once 500 bytes came, others
  // are read and never answered.
  const arrived = new Map();
  const waits = [];
  const behind = (p, n) => new Promise((resolve) => {
    waits.push({ p, n, resolve });
    notice();
  });
  function notice() {
    for (const w of [...waits]) {
      if ((arrived.get(w.p) ?? -1) < w.n) continue;
      waits.splice(waits.indexOf(w), 1);
      w.resolve();
    }
  }
  const server = http2.createSecureServer({ key: fs.readFileSync(path.join(dir, 'up.key')), cert: fs.readFileSync(path.join(dir, 'up.pem')) });
  server.on('stream', (stream, head) => {
    const p = head[':path'];
    arrived.set(p, 0);
    stream.on('error', () => {});
    stream.on('data', (d) => {
      arrived.set(p, arrived.get(p) + d.length);
      notice();
      if (p.startsWith('/reset') && arrived.get(p) >= 500) stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    });
  });
  const port = await listen(server);
  const origin = `https://localhost:${port}`;

  // The app's connection: to the proxy itself, naming the server in its request line, or TLS inside
  // a tunnel the proxy opens and reads.
  const routes = {
    plain: async () => {
      const socket = net.connect(devicePort, '127.0.0.1');
      await once(socket, 'connect');
      return { socket, target: (p) => `${origin}${p}` };
    },
    tunnel: async () => {
      const raw = net.connect(devicePort, '127.0.0.1');
      await once(raw, 'connect');
      raw.write(`CONNECT localhost:${port} HTTP/1.1\r\nhost: localhost:${port}\r\n\r\n`);
      let head = '';
      await new Promise((resolve) => {
        const onData = (d) => {
          head += d.toString('latin1');
          if (!head.includes('\r\n\r\n')) return;
          raw.off('data', onData);
          resolve();
        };
        raw.on('data', onData);
      });
      const socket = tls.connect({ socket: raw, servername: 'localhost', ca: ca.cert, ALPNProtocols: ['http/1.1'] });
      await once(socket, 'secureConnect');
      return { socket, target: (p) => p, raw };
    },
  };
  for (const [route, open] of Object.entries(routes)) {
    for (const size of [1000, 300 << 10]) {
      for (const way of ['reset', 'half-close']) {
        const label = `${route}, ${size} bytes, ${way}`;
        const requestPath = `/leave-${route}-${size}-${way}`;
        const { socket, target, raw } = await open();
        let answered = '';
        socket.on('data', (d) => { answered += d.toString('latin1'); });
        socket.on('error', () => {});
        raw?.on('error', () => {});
        socket.write(`POST ${target(requestPath)} HTTP/1.1\r\nhost: localhost:${port}\r\ncontent-length: ${size + 100}\r\n\r\n${'x'.repeat(size)}`);
        await behind(requestPath, size);
        await leave(way, socket, raw ?? socket);
        await assertClientLeft(`${origin}${requestPath}`, label, answered);
      }
    }

    // The server resets the stream while the app, still there, has more to send: the reset is
    // what the flow and the app are told.
    const requestPath = `/reset-${route}`;
    const { socket, target, raw } = await open();
    let answered = '';
    socket.on('data', (d) => { answered += d.toString('latin1'); });
    socket.on('error', () => {});
    const closed = once(raw ?? socket, 'close');
    socket.write(`POST ${target(requestPath)} HTTP/1.1\r\nhost: localhost:${port}\r\ncontent-length: 100000\r\n\r\n${'x'.repeat(1000)}`);
    const flow = await nextFlow(m, 'url', `${origin}${requestPath}`, (f) => f.state !== 'pending');
    assert.equal(flow.state, 'failed', route);
    assert.equal(flow.error, 'the server reset the stream: INTERNAL_ERROR', route);
    // The proxy closes the connection once it has answered.
    await closed;
    assert.match(answered, /^HTTP\/1\.1 502 /, route);
    assert.match(answered, /the server reset the stream: INTERNAL_ERROR$/, route);
  }
});

// The upstream the proxy benchmarks load: a keep-alive HTTP/1.1 server, an HTTPS one (HTTP/1.1) and
// an HTTP/2 one, each served by `processes` worker processes sharing its port, so one process's
// event loop is never what a measurement measures. `/?size=N` answers N bytes (100 by default).
// Usage: node proxy_upstream.mjs <processes> <key.pem> <cert.pem>; prints {"h1","https","h2"} ports
// as one JSON line once every worker listens. Ends with its parent.
import cluster from 'node:cluster';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';

const [processes, keyFile, certFile] = [Number(process.argv[2]), process.argv[3], process.argv[4]];

if (cluster.isPrimary) {
  // Connections are handed to the workers in turn; the primary only accepts.
  cluster.schedulingPolicy = cluster.SCHED_RR;
  const listen = (port) => new Promise((resolve) => {
    const s = http.createServer();
    s.listen(port, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  const ports = { h1: await listen(0), https: await listen(0), h2: await listen(0) };
  let ready = 0;
  for (let i = 0; i < processes; i++) {
    const worker = cluster.fork({ UPSTREAM_PORTS: JSON.stringify(ports) });
    worker.on('message', () => {
      if (++ready === processes) console.log(JSON.stringify(ports));
    });
  }
  process.on('SIGTERM', () => { for (const w of Object.values(cluster.workers)) w.kill(); process.exit(0); });
  process.on('disconnect', () => process.exit(0));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
} else {
  const ports = JSON.parse(process.env.UPSTREAM_PORTS);
  const bodies = new Map();
  const bodyOf = (size) => {
    if (!bodies.has(size)) bodies.set(size, Buffer.alloc(size, 'x'));
    return bodies.get(size);
  };
  const answer = (req, res) => {
    const size = Number(new URL(req.url, 'http://x').searchParams.get('size') ?? 100);
    const body = bodyOf(Math.min(Math.max(size, 0), 64 << 20) | 0);
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': body.length });
    res.end(body);
  };
  const tlsOptions = { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) };
  const h1 = http.createServer({ keepAliveTimeout: 60000 }, answer);
  const secure = https.createServer({ ...tlsOptions, keepAliveTimeout: 60000 }, answer);
  const h2 = http2.createSecureServer(tlsOptions, answer);
  h1.keepAliveTimeout = secure.keepAliveTimeout = 60000;
  let listening = 0;
  const up = () => { if (++listening === 3) process.send('ready'); };
  h1.listen(ports.h1, '127.0.0.1', up);
  secure.listen(ports.https, '127.0.0.1', up);
  h2.listen(ports.h2, '127.0.0.1', up);
  process.on('disconnect', () => process.exit(0));
}

// What the proxy benchmarks share: free ports on 127.0.0.1 and mitmdump, run only while it is
// measured so its event loop takes nothing from the other measurements.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export function listening(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

export async function freePort() {
  const server = net.createServer();
  const port = await listening(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function waitForPort(port, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`nothing listens on ${port}`);
}

// Starts mitmdump with its settings in `confdir`, gives `measure` its port and root certificate,
// and stops it again; a failure prints and gives null.
export async function withMitm(confdir, measure, extra = []) {
  const port = await freePort();
  const mitm = spawn('mitmdump', ['-q', '--listen-host', '127.0.0.1', '-p', String(port),
    '--set', `confdir=${confdir}`, ...extra], { stdio: 'ignore' });
  const stop = () => mitm.kill();
  process.on('exit', stop);
  try {
    await waitForPort(port);
    return await measure(port, fs.readFileSync(path.join(confdir, 'mitmproxy-ca-cert.pem'), 'utf8'));
  } catch (e) {
    console.log(`mitmdump: ${e.message}`);
    return null;
  } finally {
    stop();
    process.off('exit', stop);
    await new Promise((resolve) => (mitm.exitCode !== null || mitm.signalCode !== null ? resolve() : mitm.once('exit', resolve)));
  }
}

export const fixed = (n, digits = 0) => (Number.isFinite(n) ? n.toFixed(digits) : 'n/a');
export const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) ? (a / b).toFixed(2) : 'n/a');

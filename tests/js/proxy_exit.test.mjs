// A host may end at any moment while the proxy works: every way a process ends, with a request in
// flight and a pull under way, ends it with the status it asked for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

// A reply of hundreds of MiB through the built module, against the scripted fake server of
// tests/lsp-fake. It runs on its own (see tests/CMakeLists.txt): the request's limit is fixed, and
// beside a full parallel run the pipe's reader and the fake's writer are starved of processors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sanitized } from './fixtures/peer-env.mjs';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const FAKE = path.resolve(import.meta.dirname, '../lsp-fake/fake-server.mjs');

let root;
before(() => {
  root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-lsp-large-')));
});
after(async () => {
  await m.lspStopAll();
  fs.rmSync(root, { recursive: true, force: true });
});

const ask = (method, params = null) => m.lspRequest(root, 'go', method, params);

test('a 200 MiB reply written at once arrives within the request limit', async () => {
  m.lspSetProgram('gopls', process.execPath, [FAKE]);
  const status = await m.lspEnsure(root, 'go');
  assert.equal(status.state, 'running', JSON.stringify(status));
  // The sanitized tree runs unoptimised and instrumented: there a 200 MiB reply alone took most
  // of the 10 s limit, so it proves the same path with a smaller one.
  const bytes = (sanitized ? 48 : 200) * 1024 * 1024;
  const result = await ask('fake/big', { bytes });
  assert.equal(result.length, bytes);
  assert.ok(result.startsWith('xxxx') && result.endsWith('xxxx'));
  // The reader goes on with the next reply after the large one.
  assert.equal(await ask('fake/echo', 7), 7);
});

// Real language servers from npm (installed by scripts/setup.sh into tests/lsp-servers) through
// the built module: start-up, diagnostics, hover, definition and a clean stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
const SERVERS = path.resolve(import.meta.dirname, '../lsp-servers');
const BIN = path.join(SERVERS, 'node_modules/.bin');
const missing = !fs.existsSync(path.join(BIN, 'typescript-language-server')) && 'run scripts/setup.sh to install the test servers';

let base;
before(() => {
  base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-lsp-real-')));
  process.env.PATH = `${BIN}:${process.env.PATH}`;
});
after(async () => {
  await m.lspStopAll();
  fs.rmSync(base, { recursive: true, force: true });
});

function project(name, files) {
  const root = path.join(base, name);
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
  return root;
}

// The next event matching `wanted`, pulling for up to `seconds`.
async function eventWhere(wanted, seconds = 120) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const e = await m.lspNextEvent(1000);
    if (e && wanted(e)) return e;
  }
  return null;
}

// Servers answer slowly while they still index; a time-out is retried.
async function request(root, language, method, params) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await m.lspRequest(root, language, method, params);
    } catch (e) {
      if (attempt === 4 || e.message !== 'the server did not answer in time') throw e;
    }
  }
}

// Live processes started from the test servers' folder (the servers and their helpers).
function serverProcesses() {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(SERVERS)) out.push(Number(entry));
    } catch {}
  }
  return out;
}

async function stopAndCheck(root, name) {
  await m.lspStopAll();
  const exited = await eventWhere((e) => e.kind === 'exited' && e.root === root, 30);
  assert.deepEqual(exited, { kind: 'exited', server: name, root });
  assert.equal(await eventWhere((e) => e.kind === 'exited', 2), null);
  // Helpers the server started end with it; give them a moment.
  for (let i = 0; i < 100 && serverProcesses().length; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(serverProcesses(), []);
}

async function exercise({ language, other, name, file, text, hoverAt, definitionAt }) {
  const root = project(`${language}-project`, { [file]: text });
  const uri = m.lspUriFor(path.join(root, file));
  const status = await m.lspEnsure(root, language);
  assert.equal(status.state, 'running', JSON.stringify(status));
  assert.equal(status.name, name);
  assert.equal(typeof status.capabilities, 'object');
  assert.ok(status.capabilities.hoverProvider, JSON.stringify(status.capabilities));
  if (other) assert.deepEqual(await m.lspEnsure(root, other), status);

  assert.equal(m.lspDidOpen(root, language, uri, 1, text), true);
  const diagnostics = await eventWhere(
    (e) => e.method === 'textDocument/publishDiagnostics' && e.params.uri === uri && e.params.diagnostics.length > 0,
  );
  assert.ok(diagnostics, 'no diagnostics arrived');
  assert.equal(diagnostics.server, name);
  assert.equal(diagnostics.root, root);

  const hover = await request(root, language, 'textDocument/hover', { textDocument: { uri }, position: hoverAt });
  assert.match(JSON.stringify(hover.contents), /twice/);
  const definition = await request(root, language, 'textDocument/definition', { textDocument: { uri }, position: definitionAt });
  const target = Array.isArray(definition) ? definition[0] : definition;
  assert.equal(target.uri ?? target.targetUri, uri);
  assert.equal((target.range ?? target.targetRange).start.line, 1);

  await stopAndCheck(root, name);
}

test('typescript-language-server', { skip: missing, timeout: 240_000 }, async () => {
  await exercise({
    language: 'typescript',
    other: 'javascript',
    name: 'typescript-language-server',
    file: 'src/a.ts',
    text: 'const n: number = "text";\nexport function twice(x: number) { return x * 2; }\nexport const y = twice(n);\n',
    hoverAt: { line: 1, character: 18 },
    definitionAt: { line: 2, character: 17 },
  });
});

test('pyright', { skip: missing, timeout: 300_000 }, async () => {
  await exercise({
    language: 'python',
    name: 'pyright',
    file: 'a.py',
    text: 'x: int = "text"\ndef twice(v: int) -> int:\n    return v * 2\ny = twice(2)\n',
    hoverAt: { line: 1, character: 5 },
    definitionAt: { line: 3, character: 5 },
  });
});

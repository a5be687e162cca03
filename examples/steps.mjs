// The example host's steps, one per family; each names the functions it needs and runs only when
// the module has them.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { androidRunDemo } from './android_run.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export default function register(step, tovran) {
  step('Module vocabulary', [], async () => {
    console.log(Object.keys(tovran).join(', '));
  });

  step('Workspace files', ['setRoots', 'listDirectory', 'saveFile', 'readFile'], async () => {
    const root = mkdtempSync(path.join(tmpdir(), 'tovran-example-'));
    try {
      tovran.setRoots([repo, root]);
      const entries = await tovran.listDirectory(repo);
      console.log(`${repo} holds ${entries.length} entries, first: ${entries.slice(0, 4).map((e) => e.name).join(', ')}`);
      const file = path.join(root, 'hello.txt');
      console.log('save:', await tovran.saveFile(file, 'Hello from the example host.\n'));
      console.log('read:', await tovran.readFile(file, true));
      console.log('outside the roots:', await tovran.readFile('/etc/hostname', true));
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  step('Languages and media', ['languageFor', 'mediaFor'], async () => {
    for (const name of ['main.rs', 'App.tsx', 'build.gradle.kts', 'logo.png']) {
      console.log(`${name}: language ${tovran.languageFor(name)}, media ${JSON.stringify(tovran.mediaFor(name))}`);
    }
  });

  step('Watching', ['watchStart', 'watchNext', 'watchStop', 'saveFile'], async () => {
    const root = mkdtempSync(path.join(tmpdir(), 'tovran-watch-'));
    try {
      tovran.setRoots([root]);
      const id = tovran.watchStart(root);
      await tovran.saveFile(path.join(root, 'changed.txt'), 'x');
      console.log('batch:', JSON.stringify(await tovran.watchNext(id, 2000)));
      tovran.watchStop(id);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  // TOVRAN_DETECT names a folder to detect; otherwise a small workspace with an Android app and a
  // Node folder is made for the step.
  step('Project detection', ['detectWorkspace', 'isDirectory'], async () => {
    const made = process.env.TOVRAN_DETECT ? null : mkdtempSync(path.join(tmpdir(), 'tovran-detect-'));
    const folder = process.env.TOVRAN_DETECT ?? made;
    try {
      if (made) {
        const put = (rel, text) => {
          mkdirSync(path.dirname(path.join(made, rel)), { recursive: true });
          writeFileSync(path.join(made, rel), text);
        };
        put('shop/settings.gradle.kts', 'rootProject.name = "Shop"\ninclude(":app")\n');
        put('shop/build.gradle.kts', 'plugins { id("com.android.application") version "8.5.0" apply false }\n');
        put('shop/app/build.gradle.kts', 'plugins { id("com.android.application") }\n');
        put('web/package.json', '{"name": "web"}\n');
      }
      console.log(`${folder} is a folder: ${tovran.isDirectory(folder)}`);
      for (const p of await tovran.detectWorkspace(folder)) {
        console.log(`${p.name} (${p.primary.providerId}) at ${p.rootPath}: ${p.primary.markers.join(', ')}`);
      }
    } finally {
      if (made) rmSync(made, { recursive: true, force: true });
    }
  });

  step('Git', ['gitOpen', 'gitStatus', 'gitLog'], async () => {
    console.log('open:', JSON.stringify(await tovran.gitOpen(repo)));
    const status = await tovran.gitStatus();
    console.log('status:', JSON.stringify(status).slice(0, 400));
    const log = await tovran.gitLog(5);
    for (const c of log ?? []) console.log(`  ${(c.shortHash ?? c.hash ?? '').slice(0, 8)} ${c.subject ?? ''}`);
  });

  step('Search', ['searchText', 'searchFiles'], async () => {
    const files = await tovran.searchFiles([repo], 'module', 5);
    console.log('files matching "module":', JSON.stringify(files));
    const text = JSON.parse(
      await tovran.searchText([repo], { query: 'napi_register_module_v1', caseSensitive: true, wholeWord: false, regex: false, fileMask: '*.cpp' }),
    );
    console.log(`text search: ${text.matchCount} matches in ${text.fileCount} files (${text.filesScanned} scanned)`);
  });

  step('Tasks and problems', ['taskStart', 'taskNext'], async () => {
    const source = 'fn main() { let x: i32 = "text"; }\n';
    const script = `printf '%s' '${source}' > /tmp/tovran_example.rs && rustc /tmp/tovran_example.rs -o /tmp/tovran_example 2>&1 || true; echo done`;
    console.log('start:', JSON.stringify(tovran.taskStart('example', '/bin/sh', ['-c', script], null, null, ['tovran.rustc'])));
    for (let i = 0; i < 100; i++) {
      const batch = await tovran.taskNext(200);
      if (!batch) continue;
      for (const p of batch.problems ?? []) console.log('problem:', JSON.stringify(p));
      if ((batch.exits ?? []).some((e) => e.taskId === 'example')) break;
    }
  });

  step('Build-tool JVMs', ['buildJvms'], async () => {
    console.log('running build JVMs:', JSON.stringify(await tovran.buildJvms()));
  });

  step('Language servers', ['lspEnsure', 'lspDidOpen', 'lspNextEvent', 'lspStopAll'], async () => {
    // The test servers that scripts/setup.sh installs, unless the machine has its own.
    process.env.PATH = `${path.join(repo, 'tests/lsp-servers/node_modules/.bin')}:${process.env.PATH}`;
    const root = mkdtempSync(path.join(tmpdir(), 'tovran-example-lsp-'));
    try {
      const file = path.join(root, 'main.ts');
      const text = 'const answer: number = "forty-two";\nexport { answer };\n';
      writeFileSync(file, text);
      const status = await tovran.lspEnsure(root, 'typescript');
      console.log('server:', status.state, status.name ?? '', status.install ?? status.reason ?? '');
      if (status.state !== 'running') return;
      const uri = tovran.lspUriFor(file);
      tovran.lspDidOpen(root, 'typescript', uri, 1, text);
      for (let i = 0; i < 60; i++) {
        const event = await tovran.lspNextEvent(1000);
        if (event?.method !== 'textDocument/publishDiagnostics' || event.params.uri !== uri) continue;
        if (event.params.diagnostics.length === 0) continue;
        for (const d of event.params.diagnostics) {
          console.log(`diagnostic: ${tovran.lspPathFor(uri)}:${d.range.start.line + 1}:${d.range.start.character + 1} ${d.message}`);
        }
        break;
      }
    } finally {
      await tovran.lspStopAll();
      rmSync(root, { recursive: true, force: true });
    }
  });

  step('Workspace, devices and an Android run', ['detectWorkspace', 'setWorkspace', 'workspaceDevices', 'runBegin'], () =>
    androidRunDemo(tovran));

  step('Debugging proxy', ['proxyCreateCa', 'proxyStart', 'proxyStop'], async () => {
    const { createServer } = await import('node:http');
    const { execFile } = await import('node:child_process');
    const { promisify } = await import('node:util');
    const upstream = createServer((req, res) => res.end(`upstream saw ${req.method} ${req.url}`));
    await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
    try {
      const ca = await tovran.proxyCreateCa();
      const bound = await tovran.proxyStart({
        port: 0, cert: ca.cert, key: ca.key, decryptAll: true, hosts: [], rules: [],
        devices: [{ id: 'example-device', name: 'Example device', port: 0 }],
      });
      console.log('proxy on', bound.port, 'device listeners:', JSON.stringify(bound.devices));
      const via = `http://127.0.0.1:${bound.devices[0].port}`;
      const url = `http://127.0.0.1:${upstream.address().port}/hello`;
      const { stdout } = await promisify(execFile)('curl', ['-sS', '-m', '30', '-x', via, url]);
      console.log('through the device listener:', stdout);
    } finally {
      tovran.proxyStop();
      upstream.close();
    }
  });

  step('Proxy traffic', ['proxyCreateCa', 'proxyStart', 'proxyNext', 'proxyDetail', 'proxyReplay', 'proxyStop'], async () => {
    // A local server and a request through the proxy; loopback clients count as a device here.
    const server = http.createServer((req, res) => res.end(`hello from ${req.url}`));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const target = `http://127.0.0.1:${server.address().port}/example`;
    try {
      const ca = await tovran.proxyCreateCa();
      const { port } = await tovran.proxyStart({
        port: 0, cert: ca.cert, key: ca.key, decryptAll: false, hosts: [], rules: [], devices: [], loopbackDevice: true,
      });
      console.log(`proxy on 127.0.0.1:${port}`);
      await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => res.resume().on('end', resolve)).on('error', reject);
      });
      let shown;
      for (let i = 0; i < 5; i++) {
        for (const f of await tovran.proxyNext(200)) {
          console.log(`  #${f.id} ${f.method} ${f.url} ${f.status ?? '-'} ${f.client?.name ?? '(device)'} ${f.state}`);
          if (f.state === 'done' && !shown) shown = f.id;
        }
      }
      if (shown) {
        const detail = tovran.proxyDetail(shown);
        console.log('detail:', detail.version, JSON.stringify(detail.response?.text));
        const again = tovran.proxyReplay(shown);
        console.log('replayed as flow', again);
        for (const f of await tovran.proxyNext(1000)) console.log(`  #${f.id} ${f.method} ${f.url} ${f.status ?? '-'} ${f.client?.name} ${f.state}`);
      }
    } finally {
      tovran.proxyStop();
      server.close();
    }
  });
}

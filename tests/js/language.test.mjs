// The language and media lookups through the built module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

test('languageFor maps special names and extensions', () => {
  const cases = [
    ['src/App.tsx', 'typescript'],
    ['Dockerfile', 'dockerfile'],
    ['Dockerfile.dev', 'plaintext'],
    ['Makefile', 'shell'],
    ['Main.KT', 'kotlin'],
    ['icon.svg', 'xml'],
    ['notes.', 'plaintext'],
    ['', 'plaintext'],
  ];
  for (const [p, id] of cases) assert.equal(m.languageFor(p), id, p);
  assert.throws(() => m.languageFor(1), { code: 'StringExpected' });
});

test('mediaFor describes media files from disk, null for anything else', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-language-'));
  try {
    const clip = path.join(dir, 'clip.MOV');
    fs.writeFileSync(clip, Buffer.alloc(1234));
    const stat = fs.statSync(clip);
    assert.deepEqual(m.mediaFor(clip), { kind: 'video', mime: 'video/quicktime', size: 1234, version: Math.floor(stat.mtimeMs) });
    assert.deepEqual(m.mediaFor(path.join(dir, 'shot.png')), { kind: 'image', mime: 'image/png', size: 0, version: 0 });
    assert.equal(m.mediaFor('notes.txt'), null);
    assert.equal(m.mediaFor('archive.tar.gz'), null);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

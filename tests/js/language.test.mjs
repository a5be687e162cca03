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
    // Whole milliseconds from the exact nanoseconds: a float's floor can land one millisecond off.
    const version = Number(fs.statSync(clip, { bigint: true }).mtimeNs / 1000000n);
    assert.deepEqual(m.mediaFor(clip), { kind: 'video', mime: 'video/quicktime', size: 1234, version });
    assert.deepEqual(m.mediaFor(path.join(dir, 'shot.png')), { kind: 'image', mime: 'image/png', size: 0, version: 0 });
    const ancient = path.join(dir, 'ancient.wav');
    fs.writeFileSync(ancient, Buffer.alloc(10));
    fs.utimesSync(ancient, new Date('1960-01-01T00:00:00Z'), new Date('1960-01-01T00:00:00Z'));
    assert.deepEqual(m.mediaFor(ancient), { kind: 'audio', mime: 'audio/wav', size: 10, version: 0 });
    assert.equal(m.mediaFor('notes.txt'), null);
    assert.equal(m.mediaFor('archive.tar.gz'), null);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

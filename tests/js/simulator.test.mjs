// The real tovran-simulator against stand-in simulator frameworks and a scripted iPhone, one
// sysroot per test: records, exit codes, start-up messages, input as the stand-in logs it, and
// the video as ffprobe and ffmpeg decode it.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const program = process.env.TOVRAN_SIMULATOR;
const fakes = process.env.TOVRAN_SIMULATOR_FAKES;
const UDID = '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0';
const CORE = 'Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator';
const KIT_SHARED = 'Contents/SharedFrameworks/SimulatorKit.framework/SimulatorKit';
const KIT_PRIVATE = 'Contents/Developer/Library/PrivateFrameworks/SimulatorKit.framework/SimulatorKit';

function place(file, target) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(file, target);
}

// A sysroot with CoreSimulator, Xcode.app holding SimulatorKit, and the given script.
function sysroot({ script = {}, iphone, core = true, kits = { 'Xcode.app': 'shared' } } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-sim-'));
  if (core) place(path.join(fakes, 'libtovran_fake_coresimulator.so'), path.join(root, CORE));
  for (const [app, where] of Object.entries(kits)) {
    const target = path.join(root, 'Applications', app, where === 'private' ? KIT_PRIVATE : KIT_SHARED);
    if (where === 'broken') {
      fs.mkdirSync(path.dirname(path.join(root, 'Applications', app, KIT_SHARED)), { recursive: true });
      fs.writeFileSync(path.join(root, 'Applications', app, KIT_SHARED), 'not a library');
    } else {
      place(path.join(fakes, 'libtovran_fake_simulatorkit.so'), target);
    }
    fs.mkdirSync(path.join(root, 'Applications', app, 'Contents/Developer'), { recursive: true });
  }
  fs.writeFileSync(path.join(root, 'simulator.json'), JSON.stringify(script));
  if (iphone) fs.writeFileSync(path.join(root, 'iphone.json'), JSON.stringify(iphone));
  return root;
}

const developer = (root, app = 'Xcode.app') => path.join(root, 'Applications', app, 'Contents/Developer');

function device({ udid = UDID, ports = [{ width: 64, height: 48, bgra: [0, 0, 255, 255] }], ...rest } = {}) {
  return { devices: [{ udid, ports, ...rest }] };
}

// A scripted iPhone, found by its name.
const phone = { authorization: 3, devices: [{ id: '00008110-001A2B3C4D5E', name: "Ann's iPhone" }],
  frames: [{ width: 48, height: 32, yuv: [81, 90, 240] }], interval_ms: 20 };

function parseRecords(buf) {
  const records = [];
  let i = 0;
  while (i + 5 <= buf.length) {
    const n = buf.readUInt32BE(i + 1);
    if (i + 5 + n > buf.length) break;
    records.push({ type: String.fromCharCode(buf[i]), payload: buf.subarray(i + 5, i + 5 + n) });
    i += 5 + n;
  }
  return records;
}

// Starts a streamer kept open for a memory test; `frames()` counts the frames it has sent.
// `output`, when given, is the descriptor its output goes to instead of a pipe the test reads.
function startForMemory(root, { args = [UDID, developer(root)], output } = {}) {
  let frames = 0;
  const started = start(args, root, {
    keepOpen: true,
    timeoutMs: 230000,
    output,
    watch: (recs) => (frames = recs.filter((x) => x.type === 'V').length),
    // Freed memory waits in AddressSanitizer's quarantine, and in each thread's share of it before
    // that; small ones keep the resident size the program's own.
    env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=1:thread_local_quarantine_size_kb=64` },
  });
  return { ...started, frames: () => frames };
}

// Starts the program; `until(records)` decides when enough has been seen (then input is closed).
// `watch(records)`, when given, sees the records so far whenever output arrives.
function start(args, root, { lines = [], until = () => true, watch, timeoutMs = 20000, keepOpen = false, env = {}, output } = {}) {
  const child = spawn(program, args, {
    env: { ...process.env, ...env, TOVRAN_SIMULATOR_SYSROOT: root ?? '' },
    stdio: ['pipe', output ?? 'pipe', 'pipe'],
  });
  const out = [];
  let err = '';
  let done = false;
  child.stdout?.on('data', (d) => {
    out.push(d);
    if (watch) watch(parseRecords(Buffer.concat(out)));
    if (!done && !keepOpen && until(parseRecords(Buffer.concat(out)))) {
      done = true;
      child.stdin.end();
    }
  });
  child.stderr.on('data', (d) => (err += d));
  child.stdin.on('error', () => {});
  for (const line of lines) child.stdin.write(line);
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const finished = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, records: parseRecords(Buffer.concat(out)), stderr: err });
    });
  });
  return { child, finished };
}

const run = (args, root, opts) => start(args, root, opts).finished;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errorOf = (r) => r.records.filter((x) => x.type === 'E').map((x) => x.payload.toString());
const waitFor = async (cond, ms = 10000) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) if (cond()) return true;
  return false;
};
const readLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
const residentKb = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
// What a process has read of all its files; once it runs, its input.
const bytesRead = (pid) => Number(/rchar: (\d+)/.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

describe('program entry and streams', () => {
  test('fewer than two arguments: the usage text as the only record, status 1', async () => {
    for (const args of [[], ['only-udid']]) {
      const r = await run(args, '');
      assert.equal(r.code, 1);
      assert.deepEqual(r.records.map((x) => x.type), ['E']);
      assert.equal(errorOf(r)[0], 'Usage: tovran-simulator <udid> <developer dir>');
    }
  });

  test('"--iphone" with other than two more arguments is Simulator mode', async () => {
    const root = sysroot({ script: device() });
    for (const args of [['--iphone', developer(root)], ['--iphone', developer(root), 'a', 'b']]) {
      const r = await run(args, root);
      assert.equal(r.code, 1);
      assert.deepEqual(errorOf(r), ['That simulator is not on this Mac.']);
    }
  });

  test('closed input ends with status 0; an unfinished last command never runs', async () => {
    const root = sysroot({ script: device() });
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true });
    child.stdin.write('{"t":"key","usage":4}\n{"t":"key","usage":5}');
    // Input is closed only once the first key has played: queued input is not waited for.
    const log = path.join(root, 'hid.log');
    assert.ok(await waitFor(() => readLines(log).length >= 2));
    child.stdin.end();
    const r = await finished;
    assert.equal(r.code, 0);
    assert.deepEqual(readLines(log), ['key 4 1', 'key 4 2']);
  });

  test('a closed output ends with status 0 at the next record', async () => {
    const root = sysroot({ script: device() });
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true });
    await new Promise((resolve) => child.stdout.once('data', resolve));
    child.stdout.destroy();
    child.stdin.write('{"t":"keyframe"}\n');
    const r = await finished;
    assert.equal(r.code, 0);
  });

  test('split, joined and ignored command lines', async () => {
    const root = sysroot({ script: device() });
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true });
    for (const chunk of ['{"t":"ke', 'y","usage":1}\n{"t":"key","usage":2}\r\n', '[1]\n7\n\n{bad\n{"t":5}\n{"t":"nope"}\n', '{"t":"key","usage":3}\n']) {
      child.stdin.write(chunk);
      await sleep(30);
    }
    const log = path.join(root, 'hid.log');
    assert.ok(await waitFor(() => readLines(log).length >= 6));
    child.stdin.end();
    await finished;
    assert.deepEqual(readLines(log), ['key 1 1', 'key 1 2', 'key 2 1', 'key 2 2', 'key 3 1', 'key 3 2']);
  });

  test('a line nested 70,000 deep and a line of megabytes are ignored, and the next command still runs', { timeout: 120000 }, async () => {
    const deep = `{"t":"key","usage":5,"a":${'['.repeat(70000)}${']'.repeat(70000)}}\n`;
    // A typed text of 6 MB is no command; it comes in pieces as a pipe delivers it.
    const long = JSON.stringify({ t: 'text', text: 'b'.repeat(6 << 20) }) + '\n';
    for (const [what, lines] of [['deep', [deep]], ['long', long.match(/[^]{1,65536}/g)]]) {
      const root = sysroot({ script: device() });
      const log = path.join(root, 'hid.log');
      const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true, timeoutMs: 100000 });
      for (const piece of [...lines, '{"t":"key","usage":99}\n']) child.stdin.write(piece);
      const ended = () => child.exitCode !== null || child.signalCode !== null;
      await waitFor(() => readLines(log).includes('key 99 2') || ended(), 90000);
      child.stdin.end();
      const r = await finished;
      assert.deepEqual([r.code, r.signal], [0, null], what);
      assert.deepEqual(readLines(log), ['key 99 1', 'key 99 2'], what);
    }
  });
});

describe('simulator screen source', { concurrency: true }, () => {
  test('start-up failures, each with its message and status 1', async () => {
    const cases = [
      { what: 'no SimulatorKit anywhere', root: sysroot({ script: device(), kits: {} }), dir: (r) => developer(r),
        message: 'SimulatorKit could not be loaded from Xcode.app: no such file.' },
      { what: 'folder outside an app', root: sysroot({ script: device(), kits: {} }), dir: () => '/nowhere/Developer',
        message: 'SimulatorKit could not be loaded from /nowhere/Developer: no such file.' },
      { what: 'no CoreSimulator', root: sysroot({ script: device(), core: false }), dir: (r) => developer(r),
        message: 'CoreSimulator could not be loaded. Is Xcode installed?' },
      { what: 'UDID in lower case', root: sysroot({ script: device() }), dir: (r) => developer(r), udid: UDID.toLowerCase(),
        message: 'That simulator is not on this Mac.' },
    ];
    for (const c of cases) {
      const r = await run([c.udid ?? UDID, c.dir(c.root)], c.root);
      assert.equal(r.code, 1, c.what);
      assert.deepEqual(errorOf(r), [c.message], c.what);
      assert.equal(r.records.at(-1).type, 'E', c.what);
    }
  });

  test('SimulatorKit from the installations in text order, logging only tried files', async () => {
    const root = sysroot({ script: device(), kits: { 'Xcode-beta.app': 'broken', 'Xcode.app': 'private', 'Xcode_2.app': 'shared' } });
    const given = path.join(root, 'Other/Developer');
    const r = await run([UDID, given], root, { until: (recs) => recs.some((x) => x.type === 'V') });
    assert.equal(r.code, 0);
    const lines = r.stderr.split('\n').filter(Boolean);
    assert.equal(lines.length, 1, r.stderr);
    assert.match(lines[0], /^SimulatorKit from .*Xcode-beta\.app\/Contents\/SharedFrameworks\/SimulatorKit\.framework\/SimulatorKit: /);
    assert.deepEqual(readLines(path.join(root, 'coresimulator.log')), [developer(root)]);

    const broken = sysroot({ script: device(), kits: { 'Xcode.app': 'broken' } });
    const failed = await run([UDID, developer(broken)], broken);
    assert.equal(failed.code, 1);
    assert.match(errorOf(failed)[0], /^SimulatorKit could not be loaded from Xcode\.app: .+\.$/);
    const reason = errorOf(failed)[0].slice('SimulatorKit could not be loaded from Xcode.app: '.length, -1);
    assert.ok(failed.stderr.endsWith(`: ${reason}\n`), failed.stderr);
  });

  test('trailing slashes on the developer folder change no folder tried', async () => {
    const root = sysroot({ script: device(), kits: {} });
    const app = path.join(root, 'Other/Xcode.app');
    place(path.join(fakes, 'libtovran_fake_simulatorkit.so'), path.join(app, KIT_SHARED));
    const dir = path.join(app, 'Contents/Developer');
    fs.mkdirSync(dir, { recursive: true });
    const log = path.join(root, 'coresimulator.log');
    for (const slashes of ['', '/', '//']) {
      fs.rmSync(log, { force: true });
      const r = await run([UDID, dir + slashes], root, { until: (recs) => recs.some((x) => x.type === 'V') });
      assert.deepEqual(errorOf(r), [], slashes);
      assert.equal(r.code, 0, slashes);
      assert.equal(r.stderr, '', slashes);
      assert.deepEqual(readLines(log), [dir], slashes);
    }
  });

  test('the larger screen is streamed, and a late screen is waited for', async () => {
    const two = sysroot({ script: device({ ports: [{ width: 40, height: 40 }, { width: 50, height: 60 }, { width: 60, height: 50 }] }) });
    let r = await run([UDID, developer(two)], two, { until: (recs) => recs.some((x) => x.type === 'V') });
    assert.deepEqual(JSON.parse(r.records[0].payload), { width: 50, height: 60 });
    const late = sysroot({ script: device({ screen_after: 5 }) });
    r = await run([UDID, developer(late)], late, { until: (recs) => recs.some((x) => x.type === 'V') });
    assert.equal(r.code, 0);
    assert.deepEqual(r.records.map((x) => x.type).slice(0, 2), ['S', 'V']);
  });

  test('a device without a screen gives up after 600 tries', { timeout: 120000 }, async () => {
    const root = sysroot({ script: device({ ports: [{ screen: false }] }) });
    const r = await run([UDID, developer(root)], root, { timeoutMs: 110000 });
    assert.equal(r.code, 1);
    assert.deepEqual(errorOf(r), ['The simulator has no screen to show. Is it booted?']);
  });
});

describe('simulator input', () => {
  const cases = [
    { what: 'touch clamps', line: { t: 'touch', phase: 'down', x: 1.5, y: -0.2 },
      log: ['mouse 1 0 second=none target=50 kind=1 flag=0 1 1'] },
    { what: 'touch up with text numbers', line: { t: 'touch', phase: 'up', x: '0.25', y: '0.5' },
      log: ['mouse 0.25 0.5 second=none target=50 kind=2 flag=0 1 1'] },
    { what: 'not finite does nothing', line: { t: 'touch', x: 'nan', y: 0.5 }, log: [] },
    { what: 'scroll', line: { t: 'scroll', x: 0.5, y: 0.99, dy: 0.2 },
      log: ['0.95 kind=1', '0.91 kind=1', '0.87 kind=1', '0.83 kind=1', '0.79 kind=1', '0.75 kind=1', '0.75 kind=2']
        .map((s) => `mouse 0.5 ${s.replace(' kind', ' second=none target=50 kind')} flag=0 1 1`) },
    { what: 'switcher', line: { t: 'button', name: 'switcher' },
      log: ['button 0 1 target=51', 'button 0 2 target=51', 'button 0 1 target=51', 'button 0 2 target=51'] },
    { what: 'siri', line: { t: 'button', name: 'siri' }, log: ['button 4194306 1 target=51', 'button 4194306 2 target=51'] },
    { what: 'shifted text', line: { t: 'text', text: 'aA!' },
      log: ['key 4 1', 'key 4 2', 'key 225 1', 'key 4 1', 'key 4 2', 'key 225 2', 'key 225 1', 'key 30 1', 'key 30 2', 'key 225 2'] },
    { what: 'usage past 32 bits', line: { t: 'key', usage: 4294967296 }, log: [] },
  ];
  test('each command as the exact messages delivered', async () => {
    const root = sysroot({ script: device() });
    const log = path.join(root, 'hid.log');
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true });
    let expected = 0;
    for (const c of cases) {
      fs.rmSync(log, { force: true });
      // A marker key after each command shows that everything before it was delivered.
      child.stdin.write(JSON.stringify(c.line) + '\n{"t":"key","usage":99}\n');
      assert.ok(await waitFor(() => readLines(log).includes('key 99 2')), c.what);
      assert.deepEqual(readLines(log).slice(0, -2), c.log, c.what);
      expected++;
    }
    child.stdin.end();
    assert.equal((await finished).code, 0);
    assert.equal(expected, cases.length);
  });

  test('text is cut after 1000 UTF-16 units, and completions that never come only slow delivery', async () => {
    const root = sysroot({ script: { ...device(), complete: false } });
    const log = path.join(root, 'hid.log');
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true });
    child.stdin.write('{"t":"key","usage":7}\n');
    assert.ok(await waitFor(() => readLines(log).length === 2, 5000));
    child.stdin.end();
    await finished;

    const cut = sysroot({ script: device() });
    const r = start([UDID, developer(cut)], cut, { keepOpen: true });
    r.child.stdin.write(JSON.stringify({ t: 'text', text: 'b'.repeat(1500) }) + '\n{"t":"key","usage":99}\n');
    assert.ok(await waitFor(() => readLines(path.join(cut, 'hid.log')).includes('key 99 2'), 15000));
    assert.equal(readLines(path.join(cut, 'hid.log')).length, 2000 + 2);
    r.child.stdin.end();
    await r.finished;
  });
});

describe('simulator input flood', () => {
  test('a burst of keys or of texts in one write plays every command, in order', { timeout: 120000 }, async () => {
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    const typed = (text) => [...text].flatMap((c) => [`key ${4 + letters.indexOf(c)} 1`, `key ${4 + letters.indexOf(c)} 2`]);
    const keys = Array.from({ length: 1000 }, (_, i) => 100 + i);
    // Each text differs from its neighbours, so a lost or repeated one shows in the log.
    const texts = Array.from({ length: 300 }, (_, i) => [...letters.slice(0, 20)].map((_, k) => letters[(i + k * 7) % 26]).join(''));
    const cases = [
      { what: '1,000 keys', lines: keys.map((usage) => ({ t: 'key', usage })), log: keys.flatMap((u) => [`key ${u} 1`, `key ${u} 2`]) },
      { what: '300 texts of 20 letters', lines: texts.map((text) => ({ t: 'text', text })), log: texts.flatMap(typed) },
    ];
    for (const c of cases) {
      const root = sysroot({ script: device() });
      const log = path.join(root, 'hid.log');
      const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true, timeoutMs: 110000 });
      child.stdin.write(c.lines.map((l) => JSON.stringify(l) + '\n').join('') + '{"t":"key","usage":99}\n');
      assert.ok(await waitFor(() => readLines(log).includes('key 99 2'), 100000), `${c.what}: the marker after the burst played`);
      assert.deepEqual(readLines(log), [...c.log, 'key 99 1', 'key 99 2'], c.what);
      child.stdin.end();
      assert.equal((await finished).code, 0, c.what);
    }
  });

  // The stand-in holds the first key until the test lets it go, so the keys wait for as long as
  // the controls behind them take, however slow the machine.
  test('keyframe, pause and resume behind 10,000 queued keys take effect while the keys wait, and every key still plays in order', { timeout: 120000 }, async () => {
    const root = sysroot({ script: { ...device(), hold: true } });
    const log = path.join(root, 'hid.log');
    const hold = path.join(root, 'hold');
    execFileSync('mkfifo', [hold]);
    // How many messages had been delivered when each keyframe reached the host.
    const playedAtKeyframe = [];
    const { child, finished } = start([UDID, developer(root)], root, {
      keepOpen: true,
      timeoutMs: 110000,
      watch: (recs) => {
        const keyframes = recs.filter((x) => x.type === 'V' && nalTypes(x.payload).includes(5)).length;
        while (playedAtKeyframe.length < keyframes) playedAtKeyframe.push(readLines(log).length);
      },
    });
    assert.ok(await waitFor(() => playedAtKeyframe.length === 1, 30000), 'the first frame');
    const keys = Array.from({ length: 10000 }, (_, i) => 1000 + i);
    child.stdin.write(keys.map((usage) => `{"t":"key","usage":${usage}}\n`).join('') +
      '{"t":"keyframe"}\n{"t":"pause"}\n{"t":"resume"}\n{"t":"key","usage":99}\n');
    assert.ok(await waitFor(() => playedAtKeyframe.length === 3, 100000), 'a keyframe for "keyframe" and one for "resume"');
    const [, keyframe, resume] = playedAtKeyframe;
    assert.deepEqual([keyframe, resume], [0, 0], 'messages played before the keyframes of "keyframe" and "resume"');
    await (await fs.promises.open(hold, 'w')).close();
    assert.ok(await waitFor(() => readLines(log).includes('key 99 2'), 100000), 'the key after the controls played');
    assert.deepEqual(readLines(log), [...keys, 99].flatMap((u) => [`key ${u} 1`, `key ${u} 2`]));
    child.stdin.end();
    assert.equal((await finished).code, 0);
  });

  // What the messages delivered leave pressed: keys, buttons, and the finger where it last went.
  const heldAfter = (lines) => {
    const held = new Map();
    for (const line of lines) {
      const mouse = /^mouse (\S+ \S+) .*kind=(\d)/.exec(line);
      if (mouse) {
        if (mouse[2] === '1') held.set('finger', mouse[1]);
        else if (held.get('finger') === mouse[1]) held.delete('finger');
      } else {
        const [what, code, direction] = line.split(' ');
        if (direction === '1') held.set(`${what} ${code}`, true);
        else held.delete(`${what} ${code}`);
      }
    }
    return [...held.keys()];
  };

  test('the end of input, or a closed output, behind 10,000 queued keys ends the streamer at once, releasing what is pressed', { timeout: 120000 }, async () => {
    const keys = '{"t":"key","usage":7}\n'.repeat(10000);
    const cases = [
      { what: 'a key pressed', lines: keys, closeWhen: (log) => log.length % 2 === 1 },
      { what: 'shift and a letter of a text pressed', lines: JSON.stringify({ t: 'text', text: 'AAAA' }) + '\n' + keys,
        closeWhen: (log) => log.at(-1) === 'key 4 1' },
      { what: 'a finger down, then a key', lines: '{"t":"touch","phase":"down","x":0.25,"y":0.5}\n{"t":"touch","x":0.5,"y":0.75}\n' + keys,
        closeWhen: (log) => log.at(-1) === 'key 7 1' },
      { what: 'a finger down between keys', lines: '{"t":"key","usage":6}\n{"t":"touch","phase":"down","x":0.25,"y":0.5}\n' + keys,
        closeWhen: (log) => log.at(-1)?.startsWith('mouse') },
    ];
    // A host that leaves closes its end of the output as well: the streamer sees that when its next
    // record is written, here the keyframe asked for, with the input still open.
    const leaves = [
      ['input closed', (child) => child.stdin.end()],
      ['output closed', (child) => {
        child.stdout.destroy();
        child.stdin.write('{"t":"keyframe"}\n');
      }],
    ];
    for (const [how, leave] of leaves) await Promise.all(cases.map(async (c) => {
      const what = `${c.what}, ${how}`;
      // Completions never come: each message waits its full second, so the keys would play for hours.
      const root = sysroot({ script: { ...device(), complete: false } });
      const log = path.join(root, 'hid.log');
      const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true, timeoutMs: 60000 });
      child.stdin.write(c.lines);
      assert.ok(await waitFor(() => c.closeWhen(readLines(log)), 30000), what);
      const pressed = heldAfter(readLines(log));
      assert.notDeepEqual(pressed, [], `${what}: something is pressed when the host leaves`);
      leave(child);
      const r = await finished;
      assert.deepEqual([r.code, r.signal], [0, null], what);
      const played = readLines(log);
      assert.ok(played.length < 100, `${what}: ${played.length} messages before the end`);
      assert.deepEqual(heldAfter(played), [], `${what}: released at the end: ${played.slice(-4).join(', ')}`);
    }));
  });

  test('a swipe behind queued keys plays its press where it starts, its moves in order and its lift where it ends', { timeout: 60000 }, async () => {
    const root = sysroot({ script: device() });
    const log = path.join(root, 'hid.log');
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true, timeoutMs: 50000 });
    const moves = [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.85];
    child.stdin.write('{"t":"key","usage":7}\n'.repeat(300) + [
      { t: 'touch', phase: 'down', x: 0.1, y: 0.5 },
      ...moves.map((x) => ({ t: 'touch', phase: 'move', x, y: 0.5 })),
      { t: 'touch', phase: 'up', x: 0.9, y: 0.5 },
      { t: 'key', usage: 99 },
    ].map((l) => JSON.stringify(l) + '\n').join(''));
    assert.ok(await waitFor(() => readLines(log).includes('key 99 2'), 40000));
    child.stdin.end();
    await finished;
    const played = readLines(log);
    assert.deepEqual(played.slice(0, 600), Array(300).fill(['key 7 1', 'key 7 2']).flat());
    const swipe = played.slice(600, -2).map((l) => /^mouse (\S+) 0\.5 .*kind=(\d)/.exec(l)).map((m) => [Number(m[1]), Number(m[2])]);
    assert.deepEqual(swipe[0], [0.1, 1], 'the press where the swipe starts');
    assert.deepEqual(swipe.at(-1), [0.9, 2], 'the lift where it ends');
    const between = swipe.slice(1, -1);
    assert.ok(between.length >= 1 && between.every(([x, kind], i) => kind === 1 && moves.includes(x) && (i === 0 || x > between[i - 1][0])),
      `moves in order: ${JSON.stringify(between)}`);
  });

  test('past 16 MiB of queued texts the reading stops, so the host\'s pipe fills; the end of input is still seen at once', { timeout: 150000 }, async () => {
    // Completions never come: each message waits its full second.
    const root = sysroot({ script: { ...device(), complete: false } });
    let frames = 0;
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true, timeoutMs: 140000, watch: (recs) => (frames = recs.length) });
    assert.ok(await waitFor(() => frames >= 2, 30000), 'the first frame');
    const before = bytesRead(child.pid);
    // Pastes of 1000 letters, each holding at least 2 KB while it waits: some 4,000 to 8,000 of them
    // fill the backlog (a sanitized build reads lines slowly, so fewer, longer ones).
    const line = JSON.stringify({ t: 'text', text: 'a'.repeat(1000) }) + '\n';
    const count = 20000;
    child.stdin.write(line.repeat(count));
    // The reader waits for room in poll, watching for the end of input; it reads otherwise.
    const polls = { x64: ['7', '271'], arm64: ['73'] }[process.arch];
    const readerPolls = () => {
      try {
        const task = `/proc/${child.pid}/task`;
        const tid = fs.readdirSync(task).find((t) => fs.readFileSync(`${task}/${t}/comm`, 'utf8') === 'tovran.stdin\n');
        return tid !== undefined && polls.includes(fs.readFileSync(`${task}/${tid}/syscall`, 'utf8').split(' ')[0]);
      } catch {
        return false;
      }
    };
    assert.ok(await waitFor(readerPolls, 100000), 'the reader stops reading');
    const read = (bytesRead(child.pid) - before) / line.length;
    assert.ok(read > 3000 && read < 10000, `the streamer read about ${Math.round(read)} of ${count} texts`);
    child.stdin.destroy();
    const r = await finished;
    assert.deepEqual([r.code, r.signal], [0, null]);
    assert.deepEqual(heldAfter(readLines(path.join(root, 'hid.log'))), []);
  });

  test('a flood of scrolls holds no memory beyond the bounded backlog, and commands after it still run', { timeout: 240000 }, async () => {
    const root = sysroot({ script: device() });
    const { child, finished, frames } = startForMemory(root);
    const batch = '{"t":"scroll","x":0.5,"y":0.5,"dy":0.1}\n'.repeat(10000);
    // Writes scrolls, then a keyframe: its frame comes once every line before it has been read.
    const flood = async (count) => {
      for (let i = 0; i < count / 10000; i++) {
        if (!child.stdin.write(batch)) await new Promise((r) => child.stdin.once('drain', r));
      }
      const seen = frames();
      child.stdin.write('{"t":"keyframe"}\n');
      return waitFor(() => frames() > seen, 200000);
    };
    assert.ok(await waitFor(() => frames() >= 1, 60000));
    // Each scroll plays for 60 ms: these would take hours to play. The first ones bring the
    // allocator to its working size.
    assert.ok(await flood(20000));
    const before = residentKb(child.pid);
    assert.ok(await flood(100000));
    const grown = residentKb(child.pid) - before;
    assert.ok(grown < 16 * 1024, `resident size grew ${grown} kB over 100,000 scrolls`);
    child.stdin.end();
    const r = await finished;
    assert.deepEqual([r.code, r.signal], [0, null]);
  });
});

// The 'V' payloads as one Annex-B stream, and what ffprobe says of its frames.
function probe(records) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-h264-')), 'stream.h264');
  fs.writeFileSync(file, Buffer.concat(records.filter((x) => x.type === 'V').map((x) => x.payload)));
  const streams = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file])).streams;
  const frames = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_frames', '-of', 'json', file])).frames;
  return { file, stream: streams[0], frames };
}

// NAL unit types of an Annex-B payload.
function nalTypes(payload) {
  const types = [];
  for (let i = 0; i + 4 < payload.length; i++)
    if (payload[i] === 0 && payload[i + 1] === 0 && payload[i + 2] === 0 && payload[i + 3] === 1) types.push(payload[i + 4] & 0x1f);
  return types;
}

describe('video', () => {
  test('High profile, no B-frames, keyframes exactly where asked, colours kept', async () => {
    // Each screen change waits for a file the test writes once the records before it are out.
    const root = sysroot({
      script: device({
        ports: [{ width: 64, height: 48, bgra: [255, 0, 0, 255] }],
        changes: [
          { wait_for: 'go1', width: 64, height: 48, bgra: [0, 255, 0, 255] },
          { wait_for: 'go2', width: 80, height: 40, bgra: [0, 0, 255, 255] },
          { wait_for: 'go3', width: 81, height: 41, bgra: [40, 80, 160, 255] },
        ],
      }),
    });
    const { child, finished } = start([UDID, developer(root)], root, { keepOpen: true });
    const seen = [];
    child.stdout.on('data', (d) => seen.push(d));
    const videos = () => parseRecords(Buffer.concat(seen)).filter((x) => x.type === 'V').length;
    for (const [count, file] of [[1, 'go1'], [2, 'go2'], [3, 'go3']]) {
      assert.ok(await waitFor(() => videos() === count, 20000), `frame ${count}`);
      fs.writeFileSync(path.join(root, file), '');
    }
    assert.ok(await waitFor(() => videos() === 4, 20000));
    child.stdin.write('{"t":"keyframe"}\n');
    assert.ok(await waitFor(() => videos() === 5, 20000));
    child.stdin.write('{"t":"pause"}\n{"t":"keyframe"}\n{"t":"resume"}\n');
    assert.ok(await waitFor(() => videos() === 6, 20000));
    child.stdin.end();
    const r = await finished;
    assert.equal(r.code, 0);
    const types = r.records.map((x) => x.type).join('');
    assert.equal(types, 'SVVSVSVVV', 'a new size announced before its first frame; keyframe, nothing while paused, resume');
    assert.deepEqual(r.records.filter((x) => x.type === 'S').map((x) => JSON.parse(x.payload)),
      [{ width: 64, height: 48 }, { width: 80, height: 40 }, { width: 81, height: 41 }]);
    const frames = r.records.filter((x) => x.type === 'V');
    const keys = frames.map((v) => nalTypes(v.payload)[0] === 7);
    assert.deepEqual(keys, [true, false, true, true, true, true]);
    for (const v of frames.filter((_, i) => keys[i])) assert.deepEqual(nalTypes(v.payload).slice(0, 3), [7, 8, 5]);

    const probed = probe(r.records);
    assert.equal(probed.stream.profile, 'High');
    assert.equal(probed.stream.has_b_frames, 0);
    assert.deepEqual(probed.frames.map((f) => f.key_frame), [1, 0, 1, 1, 1, 1]);
    assert.equal(probed.stream.color_space, 'smpte170m');

    // Flat screens decode to their colour: the first frame (blue in BGRA order) and the second (green).
    const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', probe(r.records.slice(0, 3)).file, '-f', 'rawvideo', '-pix_fmt', 'bgra', '-']);
    const frameBytes = 64 * 48 * 4;
    const mid = (k) => Array.from(raw.subarray(k * frameBytes + (24 * 64 + 32) * 4, k * frameBytes + (24 * 64 + 32) * 4 + 3));
    for (const [got, want] of [[mid(0), [255, 0, 0]], [mid(1), [0, 255, 0]]])
      for (let c = 0; c < 3; c++) assert.ok(Math.abs(got[c] - want[c]) <= 12, `${got} vs ${want}`);
  });

  test('keyframe, pause and resume requests while the host reads no output hold no memory, and are answered once it reads', { timeout: 240000 }, async () => {
    const root = sysroot({ script: device() });
    const log = path.join(root, 'hid.log');
    const { child, finished, frames } = startForMemory(root);
    assert.ok(await waitFor(() => frames() >= 1, 60000), 'the first frame');
    // The frames still made fill the output's buffer; then encoding waits for the host to read.
    child.stdout.pause();
    let key = 0;
    // Writes rounds of requests, then a key: it plays once every line before it has been handed over.
    const flood = async (rounds) => {
      const batch = '{"t":"keyframe"}\n{"t":"pause"}\n{"t":"resume"}\n'.repeat(1000);
      for (let i = 0; i < rounds / 1000; i++) {
        if (!child.stdin.write(batch)) await new Promise((r) => child.stdin.once('drain', r));
      }
      child.stdin.write(`{"t":"key","usage":${++key}}\n`);
      return waitFor(() => readLines(log).includes(`key ${key} 2`), 200000);
    };
    assert.ok(await flood(10000));
    const before = residentKb(child.pid);
    assert.ok(await flood(100000));
    const grown = residentKb(child.pid) - before;
    // Each request kept would hold some 40 bytes: 12 MB here.
    assert.ok(grown < 3 * 1024, `resident size grew ${grown} kB over 100,000 rounds of requests`);
    const seen = frames();
    child.stdout.resume();
    assert.ok(await waitFor(() => frames() > seen, 60000), 'the frames asked for come once the host reads');
    child.stdin.end();
    assert.equal((await finished).code, 0);
  });

  test('screen changes while the host reads no output hold no memory, and the latest screen comes once it reads', { timeout: 240000 }, async () => {
    // Two floods of changes; each has been handed over once the stand-in writes its mark. The
    // simulator's starts when the test says so; the iPhone sends its frames without a pause.
    const sources = [
      { what: 'a simulator', count: 300000,
        root: () => sysroot({ script: device({ changes: [
          { wait_for: 'go1', repeat: 50000, done: 'done1' },
          { wait_for: 'go2', repeat: 300000, done: 'done2' },
          { width: 80, height: 40, bgra: [0, 255, 0, 255] },
        ] }) }),
        args: (root) => [UDID, developer(root)],
        // The screen as it was last is the one encoded.
        shown: (records) => records.slice(records.findIndex((x) => x.type === 'S' && JSON.parse(x.payload).width === 80))
          .some((x) => x.type === 'V') },
      { what: 'an iPhone', count: 300000,
        root: () => sysroot({ iphone: { ...phone, frames: [{ width: 2, height: 2, yuv: [81, 90, 240] }], interval_ms: 0,
          count: 320000, marks: { 20000: 'done1', 320000: 'done2' } } }),
        args: () => ['--iphone', '', "Ann's iPhone"],
        shown: (records) => records.filter((x) => x.type === 'V').length >= 2 },
    ];
    for (const source of sources) {
      const root = source.root();
      // An output the host reads nothing of: a pipe filled before the streamer starts, so that its
      // very first record waits, and with it every encode after.
      const fifo = path.join(root, 'output');
      execFileSync('mkfifo', [fifo]);
      const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      const filler = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      let filled = 0;
      try {
        for (;;) filled += fs.writeSync(filler, Buffer.alloc(65536));
      } catch (e) {
        if (e.code !== 'EAGAIN') throw e;
      }
      fs.closeSync(filler);
      const output = fs.openSync(fifo, fs.constants.O_WRONLY);
      const { child, finished } = startForMemory(root, { args: source.args(root), output });
      fs.closeSync(output);
      const flood = (n) => {
        fs.writeFileSync(path.join(root, `go${n}`), '');
        return waitFor(() => fs.existsSync(path.join(root, `done${n}`)), 200000);
      };
      assert.ok(await flood(1), source.what);
      const before = residentKb(child.pid);
      assert.ok(await flood(2), source.what);
      const grown = residentKb(child.pid) - before;
      // Each change kept would hold 32 bytes or more: 10 MB here.
      assert.ok(grown < 4 * 1024, `${source.what}: resident size grew ${grown} kB over ${source.count} screen changes`);

      const chunks = [];
      const records = () => parseRecords(Buffer.concat(chunks).subarray(filled));
      const pipe = new net.Socket({ fd: reader, readable: true, writable: false });
      pipe.on('data', (d) => chunks.push(d));
      assert.ok(await waitFor(() => source.shown(records()), 60000), `${source.what}: the latest screen once the host reads`);
      child.stdin.end();
      const r = await finished;
      assert.deepEqual([r.code, r.signal], [0, null], source.what);
      pipe.destroy();
    }
  });

  test('a burst of screen changes is throttled', async () => {
    const root = sysroot({ script: device({ changes: [{ after_ms: 200, repeat: 100, every_ms: 1, stamp: true }] }) });
    const r = await run([UDID, developer(root)], root, { lines: [], keepOpen: true, timeoutMs: 2000 });
    const frames = r.records.filter((x) => x.type === 'V').length;
    // 100 damages over the time they really took (a loaded machine stretches them): at most one
    // encode per 1/60 s of it, plus the first screen and one at each end.
    const stamps = fs.readFileSync(path.join(root, 'damage.log'), 'utf8').trim().split('\n').map(BigInt);
    const spanMs = Number(stamps[stamps.length - 1] - stamps[0]) / 1e6;
    assert.equal(stamps.length, 100);
    assert.ok(frames >= 2 && frames <= Math.floor(spanMs / (1000 / 60)) + 3, `${frames} frames over ${spanMs} ms`);
  });
});

describe('iPhone mode', () => {
  test('streams, pauses and resumes with the last picture as a keyframe', async () => {
    // The device hands over three frames 20 ms apart and, as the framework does, replaces one
    // still waiting for the encoder: a slow machine encodes fewer. Its mark says all three were
    // handed over, so the pause runs on the encoding queue behind the last; the resume is sent
    // once the capture stopped, or it would replace the pause still waiting.
    const root = sysroot({ iphone: { ...phone, count: 3, marks: { 3: 'sent' } } });
    const { child, finished } = start(['--iphone', '00008110001A2b3c4d5e', 'Someone'], root, { keepOpen: true, timeoutMs: 60000 });
    const seen = [];
    child.stdout.on('data', (d) => seen.push(d));
    const keyframes = () => parseRecords(Buffer.concat(seen)).filter((x) => x.type === 'V' && nalTypes(x.payload)[0] === 7).length;
    const capture = path.join(root, 'capture.log');
    assert.ok(await waitFor(() => fs.existsSync(path.join(root, 'sent')), 60000), 'the frames handed over');
    child.stdin.write('{"t":"touch","x":0.5,"y":0.5}\n{"t":"pause"}\n');
    assert.ok(await waitFor(() => readLines(capture).at(-1) === 'stop', 60000), 'the capture stopped');
    child.stdin.write('{"t":"resume"}\n');
    assert.ok(await waitFor(() => keyframes() === 2, 60000), 'the keyframe of the resume');
    child.stdin.end();
    const r = await finished;
    assert.equal(r.code, 0);
    const vs = r.records.filter((x) => x.type === 'V');
    // The frames encoded (one to three), the first a keyframe, then the resume's keyframe.
    assert.ok(vs.length >= 2 && vs.length <= 4, `${vs.length} frames`);
    assert.deepEqual(vs.map((v) => nalTypes(v.payload)[0] === 7), [true, ...Array(vs.length - 2).fill(false), true]);
    assert.deepEqual(readLines(path.join(root, 'capture.log')), ['start', 'stop', 'start']);
    assert.ok(!fs.existsSync(path.join(root, 'hid.log')));
  });

  test('a flood of pause and resume holds no memory, and the capture ends as last asked', { timeout: 240000 }, async () => {
    const root = sysroot({ iphone: phone });
    const log = path.join(root, 'capture.log');
    const { child, finished, frames } = startForMemory(root, { args: ['--iphone', '', "Ann's iPhone"] });
    assert.ok(await waitFor(() => frames() >= 1, 60000), 'the first frame');
    // Writes rounds of requests, then `last`; all are handed over once the streamer has read them.
    const flood = async (rounds, last) => {
      const start = bytesRead(child.pid);
      const batch = '{"t":"pause"}\n{"t":"resume"}\n'.repeat(1000);
      for (let i = 0; i < rounds / 1000; i++) {
        if (!child.stdin.write(batch)) await new Promise((r) => child.stdin.once('drain', r));
      }
      child.stdin.write(last);
      return waitFor(() => bytesRead(child.pid) - start >= (rounds / 1000) * batch.length + last.length, 200000);
    };
    assert.ok(await flood(20000, ''));
    const before = residentKb(child.pid);
    assert.ok(await flood(150000, '{"t":"pause"}\n'));
    const grown = residentKb(child.pid) - before;
    // Each request kept would hold 32 bytes: 9 MB here.
    assert.ok(grown < 4 * 1024, `resident size grew ${grown} kB over 150,000 rounds of pause and resume`);
    assert.ok(await waitFor(() => readLines(log).at(-1) === 'stop', 60000), 'paused, as last asked');
    const seen = frames();
    child.stdin.write('{"t":"resume"}\n');
    assert.ok(await waitFor(() => readLines(log).at(-1) === 'start' && frames() > seen, 60000), 'resumed');
    child.stdin.end();
    assert.equal((await finished).code, 0);
  });

  test('failures: camera, discovery by name, input, output, disconnection, runtime error', { timeout: 60000 }, async () => {
    const cases = [
      { script: { ...phone, authorization: 2 }, args: ['x', 'y'],
        message: 'Tovran needs Camera access to show an iPhone. Allow it in System Settings, Privacy & Security, Camera.' },
      { script: { ...phone, authorization: 0, grant: false }, args: ['x', 'y'],
        message: 'Tovran needs Camera access to show an iPhone. Allow it in System Settings, Privacy & Security, Camera.' },
      { script: { ...phone, devices: [] }, args: ['', 'Bob'],
        message: 'Connect Bob with a cable and unlock it. Its screen can be shown only over USB.' },
      { script: { ...phone, input: false, input_error: 'The device is locked' }, args: ['', "Ann's iPhone"],
        message: "Ann's iPhone's screen could not be opened: The device is locked" },
      { script: { ...phone, can_add_input: false }, args: ['', "Ann's iPhone"], message: "Ann's iPhone's screen could not be opened." },
      { script: { ...phone, can_add_output: false }, args: ['', "Ann's iPhone"], message: "Ann's iPhone's screen could not be read." },
      { script: { ...phone, disconnect_after: 2, devices: [{ id: 'ff', name: 'A' }, { id: 'ee', name: 'A' }] }, args: ['', 'A'],
        message: 'A was disconnected.' },
      { script: { ...phone, runtime_error_after: 1, runtime_error: 'Frames stopped' }, args: ['00008110-001a2b3c4d5e', 'x'],
        message: 'x stopped sending its screen: Frames stopped' },
      { script: { ...phone, runtime_error_after: 0, devices: [{ id: 'abc', name: 'late', after_turns: 5 }] }, args: ['ABC', 'late'],
        message: 'late stopped sending its screen.' },
    ];
    await Promise.all(cases.map(async (c) => {
      const root = sysroot({ iphone: c.script });
      const r = await run(['--iphone', ...c.args], root, { keepOpen: true, timeoutMs: 30000 });
      assert.equal(r.code, 1, c.message);
      assert.deepEqual(errorOf(r), [c.message]);
      assert.equal(r.records.at(-1).type, 'E');
    }));
  });
});

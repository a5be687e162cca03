// The screen streamer as a host drives it: start it on a simulator, read its records, save the
// video and let ffprobe describe it. Here the simulator is the stand-in the tests use.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export async function streamDemo(build) {
  const program = path.join(build, 'simulator', 'tovran-simulator');
  const fakes = path.join(build, 'simulator');
  if (!fs.existsSync(program) || !fs.existsSync(path.join(fakes, 'libtovran_fake_coresimulator.so'))) return;
  console.log('\n== tovran-simulator: stream a stand-in simulator for a second');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-demo-sim-'));
  const developer = path.join(root, 'Applications/Xcode.app/Contents/Developer');
  const copy = (from, to) => {
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.copyFileSync(from, to);
  };
  copy(path.join(fakes, 'libtovran_fake_coresimulator.so'), path.join(root, 'Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator'));
  copy(path.join(fakes, 'libtovran_fake_simulatorkit.so'), path.join(root, 'Applications/Xcode.app/Contents/SharedFrameworks/SimulatorKit.framework/SimulatorKit'));
  fs.mkdirSync(developer, { recursive: true });
  const udid = '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0';
  fs.writeFileSync(path.join(root, 'simulator.json'), JSON.stringify({
    devices: [{ udid, ports: [{ width: 393, height: 852, bgra: [200, 120, 40, 255] }],
      changes: [{ after_ms: 100, repeat: 30, every_ms: 20 }] }],
  }));

  const child = spawn(program, [udid, developer], { env: { ...process.env, TOVRAN_SIMULATOR_SYSROOT: root } });
  const chunks = [];
  child.stdout.on('data', (d) => chunks.push(d));
  setTimeout(() => child.stdin.write('{"t":"text","text":"Hi"}\n'), 300);
  setTimeout(() => child.stdin.end(), 1000);
  const code = await new Promise((resolve) => child.on('close', resolve));

  const buf = Buffer.concat(chunks);
  const video = [];
  const counts = {};
  for (let i = 0; i + 5 <= buf.length;) {
    const type = String.fromCharCode(buf[i]);
    const n = buf.readUInt32BE(i + 1);
    const payload = buf.subarray(i + 5, i + 5 + n);
    counts[type] = (counts[type] ?? 0) + 1;
    if (type === 'S') console.log(`screen ${payload}`);
    if (type === 'V') video.push(payload);
    i += 5 + n;
  }
  const file = path.join(root, 'stream.h264');
  fs.writeFileSync(file, Buffer.concat(video));
  console.log(`exit ${code}, records ${JSON.stringify(counts)}, video saved to ${file}`);
  try {
    const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,profile,width,height,has_b_frames',
      '-count_frames', '-show_entries', 'stream=nb_read_frames', '-of', 'default=nw=1', file]);
    console.log(probe.toString().trim().split('\n').join(', '));
  } catch {
    console.log('ffprobe is not installed');
  }
  const typed = path.join(root, 'hid.log');
  if (fs.existsSync(typed)) console.log(`typed into the simulator: ${fs.readFileSync(typed, 'utf8').trim().split('\n').join(' | ')}`);
}

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

// The survey reads the daemon log below GRADLE_USER_HOME of this process.
const gradleHome = realpathSync(mkdtempSync(join(tmpdir(), 'tovran-gradle-')));
process.env.GRADLE_USER_HOME = gradleHome;

const started = [];
// A shell that stays alive with a command line that looks like a build JVM's.
function standIn(...args) {
  const child = spawn('/bin/sh', ['-c', 'while :; do sleep 0.2; done', 'java', ...args], { stdio: 'ignore' });
  started.push(child);
  return child;
}
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
after(() => { for (const c of started) try { c.kill('SIGKILL'); } catch {} });

const daemon = standIn('-cp', '/opt/gradle/lib/gradle-daemon-main-8.5.jar', 'org.gradle.launcher.daemon.bootstrap.GradleDaemon', '8.5');
mkdirSync(join(gradleHome, 'daemon', '8.5'), { recursive: true });
writeFileSync(join(gradleHome, 'daemon', '8.5', `daemon-${daemon.pid}.out.log`), 'Starting build in new daemon [currentDir=/work/app, pid=1]\n');
const worker = standIn('-cp', 'x.jar', 'worker.org.gradle.process.internal.worker.GradleWorkerMain', "'Gradle Worker Daemon 1'");
const server = standIn('-DkotlinLanguageServer.version=1.3.9', '-cp', 'server.jar', 'org.javacs.kt.MainKt');

async function survey() {
  await new Promise((r) => setTimeout(r, 300));
  return (await m.buildJvms()).filter((j) => [daemon.pid, worker.pid, server.pid].includes(j.pid));
}

test('buildJvms lists stand-in build JVMs with their kinds, details and stoppability', async () => {
  const rows = await survey();
  const byPid = Object.fromEntries(rows.map((r) => [r.pid, r]));
  const d = byPid[daemon.pid];
  assert.ok(d, 'the daemon is listed');
  assert.deepEqual(Object.keys(d), ['pid', 'parent', 'kind', 'memoryBytes', 'cpuSeconds', 'ageSeconds', 'stoppable', 'detail', 'project']);
  assert.equal(d.parent, process.pid);
  assert.equal(d.kind, 'gradle-daemon');
  assert.equal(d.detail, '8.5');
  assert.equal(d.project, '/work/app');
  assert.equal(d.stoppable, true);
  for (const key of ['memoryBytes', 'cpuSeconds', 'ageSeconds']) assert.equal(typeof d[key], 'number');
  assert.equal(d.memoryBytes % 1024, 0);

  assert.deepEqual(Object.keys(byPid[worker.pid]), ['pid', 'parent', 'kind', 'memoryBytes', 'cpuSeconds', 'ageSeconds', 'stoppable']);
  assert.equal(byPid[worker.pid].kind, 'gradle-worker');
  assert.equal(byPid[worker.pid].stoppable, false);
  assert.equal(byPid[server.pid].kind, 'language-server');
  assert.equal(byPid[server.pid].detail, 'kotlin-language-server');
  assert.equal(byPid[server.pid].stoppable, true);
  const ages = (await m.buildJvms()).map((r) => r.ageSeconds);
  assert.deepEqual(ages, [...ages].sort((a, b) => a - b), 'youngest first');
});

test('stopBuildJvms stops only stoppable JVMs the survey still lists', async () => {
  assert.equal(await m.stopBuildJvms([]), 0);
  assert.equal(await m.stopBuildJvms([worker.pid, process.pid], 0), 0);
  assert.ok(alive(worker.pid), 'a worker is never signalled');
  assert.equal(await m.stopBuildJvms([server.pid, daemon.pid, 999999999]), 2);
  await new Promise((r) => setTimeout(r, 100));
  assert.ok(!alive(daemon.pid) || (await survey()).every((j) => j.pid !== daemon.pid));
  assert.ok(!alive(server.pid) || (await survey()).every((j) => j.pid !== server.pid));
});

test('stopBuildJvms with no grace kills what ignores SIGTERM at once', async () => {
  const stubborn = spawn('/bin/sh', ['-c', 'trap "" TERM; while :; do sleep 0.2; done', 'java', 'org.jetbrains.kotlin.daemon.KotlinCompileDaemon', '/m2/kotlin-daemon-embeddable/1.9.22/x.jar'], { stdio: 'ignore' });
  started.push(stubborn);
  const exited = new Promise((r) => stubborn.on('exit', (code, signal) => r(signal)));
  await new Promise((r) => setTimeout(r, 300));
  const row = (await m.buildJvms()).find((j) => j.pid === stubborn.pid);
  assert.equal(row.kind, 'kotlin-daemon');
  assert.equal(row.detail, '1.9.22');
  assert.equal(await m.stopBuildJvms([stubborn.pid], 0), 1);
  assert.equal(await exited, 'SIGKILL');
});

test('wrong argument types throw before any work', () => {
  assert.throws(() => m.stopBuildJvms(['1']), { code: 'NumberExpected' });
  assert.throws(() => m.stopBuildJvms(1), { code: 'ArrayExpected' });
});

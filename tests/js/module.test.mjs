// The module as the host sees it: one exported symbol, and JS functions drawn only from the
// module's vocabulary, family by family in the module order; and what every family that starts
// programs shares.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const modulePath = path.resolve(process.env.TOVRAN_NODE);
const m = createRequire(import.meta.url)(modulePath);

// Module rows in registration order, each with its functions by call style.
const VOCABULARY = [
  ['git', {
    sync: ['gitRoot', 'gitContains', 'gitWorktreeTaskPrefix', 'gitWorktreeDefaultRoot', 'gitWorktreeDirectoryName'],
    background: ['gitLog', 'gitInit', 'gitOpen', 'gitPull', 'gitPush', 'gitBlame', 'gitFetch', 'gitMerge', 'gitReset',
      'gitStage', 'gitStash', 'gitCommit', 'gitRebase', 'gitRevert', 'gitSquash', 'gitStatus', 'gitDiscard',
      'gitUnstage', 'gitBranches', 'gitCheckout', 'gitRollback', 'gitSubjects', 'gitLogGraph', 'gitRevParse',
      'gitShowFile', 'gitStashPop', 'gitWorktrees', 'gitBlameText', 'gitDiffPatch', 'gitFirstPush', 'gitMergeBase',
      'gitStashDrop', 'gitStashList', 'gitApplyPatch', 'gitCherryPick', 'gitMergeAbort', 'gitRebaseOnto',
      'gitRebaseSkip', 'gitStashApply', 'gitRebaseAbort', 'gitWorktreeAdd', 'gitCommitDetail', 'gitCreateBranch',
      'gitDeleteBranch', 'gitRenameBranch', 'gitStageContent', 'gitWorktreeRows', 'gitFileAtCommit',
      'gitWorktreeCheck', 'gitWorktreePrune', 'gitAbortOperation', 'gitConflictStages', 'gitRebaseContinue',
      'gitWorktreeCreate', 'gitWorktreeRemove', 'gitUnmergedCommits', 'gitWorktreeDiscard', 'gitWorktreeCheckIn',
      'gitWorktreeRowsFor', 'gitContinueOperation', 'gitRebaseInteractive', 'gitLastCommitMessage',
      'gitWorktreeDiscardIn'],
    runtime: [],
  }],
  ['jvm', { sync: [], background: ['buildJvms', 'stopBuildJvms'], runtime: [] }],
  ['lsp', {
    sync: ['lspDidOpen', 'lspUriFor', 'lspDidSave', 'lspInstalled', 'lspPathFor', 'lspDidClose', 'lspDidChange',
      'lspSetProgram'],
    background: ['lspStopAll'],
    runtime: ['lspEnsure', 'lspRequest', 'lspNextEvent'],
  }],
  ['run', {
    sync: ['runBegin', 'runCancel', 'androidBuildArguments', 'androidInstallArguments'],
    background: ['androidAppPid', 'appleLaunchApp', 'appleInstallApp', 'androidApkOutput', 'androidLaunchApp',
      'appleProductInfo', 'androidInstallApk', 'androidDeviceProfile', 'androidWaitForDevice', 'applePrepareSimulator'],
    runtime: [],
  }],
  ['task', {
    sync: ['taskLog', 'taskStart', 'taskCancel', 'taskRunning', 'taskShutdown', 'taskCancelAll', 'taskRunningIds'],
    background: [],
    runtime: ['taskNext'],
  }],
  ['files', {
    sync: ['addRoot', 'setRoots', 'isAllowed'],
    background: ['paste', 'rename', 'readFile', 'saveFile', 'fileStamps', 'createFile', 'listDirectory',
      'createDirectory'],
    runtime: [],
  }],
  ['proxy', {
    sync: ['proxySend', 'proxyStop', 'proxyClear', 'proxyDetail', 'proxyImport', 'proxyListen', 'proxyRemove',
      'proxyReplay', 'proxyResume', 'proxyRunning', 'proxyUnlisten', 'proxySetRules', 'proxySetDecrypt',
      'proxySetRecording', 'proxyForgetRefusals'],
    background: [],
    runtime: ['proxyNext', 'proxyStart', 'proxySearch', 'proxyCreateCa'],
  }],
  ['watch', { sync: ['watchStop', 'watchStart'], background: [], runtime: ['watchNext'] }],
  ['detect', { sync: ['isDirectory'], background: ['detectWorkspace', 'detectProjectAs'], runtime: [] }],
  ['search', { sync: ['searchWarm', 'searchTouched'], background: [], runtime: ['searchText', 'searchFiles', 'findFilesNamed'] }],
  ['language', { sync: ['mediaFor', 'languageFor'], background: [], runtime: [] }],
  ['toolchain', {
    sync: ['setVariant', 'setWorkspace', 'invalidateToolchains'],
    background: ['appleSetup', 'androidSetup', 'flutterSetup', 'stopEmulator', 'bootSimulator', 'runningDevices',
      'workspaceTasks', 'workspaceDevices', 'shutdownSimulator', 'workspaceVariants', 'toolchainInstalled',
      'workspaceToolchains', 'bootSimulatorHidden', 'toolchainInstallation', 'androidEmulatorLaunch'],
    runtime: [],
  }],
];

const familyOf = new Map();
VOCABULARY.forEach(([family, styles], index) => {
  for (const name of [...styles.sync, ...styles.background, ...styles.runtime]) familyOf.set(name, index);
});

test('the vocabulary holds 165 names: 52 synchronous, 101 background, 12 runtime', () => {
  const count = (style) => VOCABULARY.reduce((n, [, s]) => n + s[style].length, 0);
  assert.equal(familyOf.size, 165);
  assert.deepEqual([count('sync'), count('background'), count('runtime')], [52, 101, 12]);
});

test('the module exports only vocabulary functions, families contiguous and in module order', () => {
  const names = Object.keys(m);
  let last = -1;
  for (const name of names) {
    assert.ok(familyOf.has(name), `${name} is not part of the vocabulary`);
    assert.equal(typeof m[name], 'function', name);
    const family = familyOf.get(name);
    assert.ok(family >= last, `${name} registers out of module order`);
    last = family;
  }
});

test('the shared library exports exactly the registration entry', () => {
  const out = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  const symbols = out.trim().split('\n').map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(symbols, ['napi_register_module_v1']);
});

// Runs a script in a fresh node with the module as `m`, so a crash fails the test instead of
// stopping the suite.
function runNode(source) {
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);
    ${source}`], { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${r.signal ?? ''} ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const gitRepo = () => {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), 'tovran-module-')));
  execFileSync('git', ['init', '-q', dir]);
  return dir;
};

test('children start on worker threads while the host rewrites process.env, without a crash', () => {
  // Every start used to copy `environ` on its worker thread while setenv moved it.
  const out = runNode(`
    let stop = false, runs = 0, writes = 0;
    const lane = async (call) => { while (!stop) { await call(); runs++; } };
    const lanes = [0, 1, 2].flatMap(() => [lane(() => m.buildJvms()), lane(() => m.gitOpen(${JSON.stringify(gitRepo())}))]);
    // New names make setenv grow and move the variable table; old ones go again, keeping it large.
    const until = Date.now() + 4000;
    while (Date.now() < until) {
      for (let i = 0; i < 200; i++, writes++) {
        process.env['TOVRAN_RACE_' + writes] = 'x'.repeat(writes % 50);
        if (writes >= 2000) delete process.env['TOVRAN_RACE_' + (writes - 2000)];
      }
      await new Promise((r) => setImmediate(r));
    }
    stop = true;
    await Promise.all(lanes);
    console.log(JSON.stringify({ ran: runs > 0, wrote: writes > 0 }));
  `);
  assert.deepEqual(out, { ran: true, wrote: true });
});

test('a one-shot run refuses values holding a NUL character instead of cutting them', async () => {
  const dir = gitRepo();
  writeFileSync(path.join(dir, 'keep'), 'x');
  assert.equal(await m.gitOpen(dir), dir);
  const staged = await m.gitStage(['keep\u0000 --extra']);
  assert.equal(staged.ok, false);
  assert.equal(execFileSync('git', ['-C', dir, 'diff', '--cached', '--name-only'], { encoding: 'utf8' }), '', 'git never saw "keep"');
});

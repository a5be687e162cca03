// The module as the host sees it: one exported symbol, and JS functions drawn only from the
// module's vocabulary, family by family in the module order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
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

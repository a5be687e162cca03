// Fixture repositories for the git suites: built by the real git in a temporary folder, with a
// fixed identity and dates under a temporary HOME that holds the only configuration git reads.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tovran-git-js-')));
fs.mkdirSync(path.join(base, 'home'));
fs.writeFileSync(path.join(base, 'home', '.gitconfig'),
  '[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n');
Object.assign(process.env, {
  HOME: path.join(base, 'home'),
  XDG_CONFIG_HOME: path.join(base, 'home', '.config'),
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada Tester',
  GIT_AUTHOR_EMAIL: 'ada@example.com',
  GIT_COMMITTER_NAME: 'Ada Tester',
  GIT_COMMITTER_EMAIL: 'ada@example.com',
  GIT_AUTHOR_DATE: '2024-01-02T03:04:05Z',
  GIT_COMMITTER_DATE: '2024-01-02T03:04:05Z',
});
delete process.env.GIT_CONFIG_COUNT;

export const m = createRequire(import.meta.url)(process.env.TOVRAN_NODE);

export const removeBase = () => fs.rmSync(base, { recursive: true, force: true });

let serial = 0;
// A fresh folder name under the base.
export const fresh = (name) => path.join(base, `${name}-${++serial}`);

export const git = (dir, ...args) => execFileSync('git', args, { cwd: dir, encoding: 'utf8' }).trim();
// Raw standard output, for byte comparisons.
export const gitRaw = (dir, ...args) => execFileSync('git', args, { cwd: dir });
export const write = (dir, file, text) => {
  fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
  fs.writeFileSync(path.join(dir, file), text);
};
export const read = (dir, file) => fs.readFileSync(path.join(dir, file), 'utf8');

// A fresh repository with one commit of a.txt; gives its folder.
export function repo(name = 'repo') {
  const dir = fresh(name);
  fs.mkdirSync(dir);
  git(dir, 'init', '-q');
  write(dir, 'a.txt', 'one\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'first');
  return dir;
}

export function commit(dir, message, file, text) {
  write(dir, file, text);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', message);
  return git(dir, 'rev-parse', 'HEAD');
}

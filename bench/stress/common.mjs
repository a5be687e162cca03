// Shared pieces of the fault and load runs: the module, process figures and a figure printer.
import { createRequire } from 'node:module';
import fs from 'node:fs';

export const modulePath = process.env.TOVRAN_NODE ?? new URL('../../build/libs/tovran-node/tovran_node.node', import.meta.url).pathname;
export const m = createRequire(import.meta.url)(modulePath);

// Resident memory (MiB) and thread count of this process, from /proc.
export function usage() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { rssMiB: Math.round(field('VmRSS') / 1024), threads: field('Threads') };
}

// Thread names of this process with their counts, for a report on threads left behind.
export function threadNames() {
  const names = {};
  for (const t of fs.readdirSync('/proc/self/task')) {
    try {
      const name = fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim();
      names[name] = (names[name] ?? 0) + 1;
    } catch { /* the thread ended meanwhile */ }
  }
  return names;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Prints one run's figures as a line of JSON and fails the run when a check failed.
export function report(name, figures, failures) {
  console.log(JSON.stringify({ run: name, ...figures, failures }));
  if (failures.length) process.exitCode = 1;
}

// An example host: loads the module the way the IDE does and exercises each family it has.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modulePath = process.env.TOVRAN_NODE ?? path.join(here, '..', 'build', 'libs', 'tovran-node', 'tovran_node.node');
const tovran = createRequire(import.meta.url)(modulePath);

const names = Object.keys(tovran);
console.log(`tovran_node loaded from ${modulePath}: ${names.length} JS functions`);

// Each step runs only when its family is in this build.
const steps = [];
export function step(title, needs, run) {
  steps.push({ title, needs, run });
}

const { default: register } = await import('./steps.mjs');
register(step, tovran);

for (const { title, needs, run } of steps) {
  if (!needs.every((n) => typeof tovran[n] === 'function')) continue;
  console.log(`\n== ${title}`);
  try {
    await run();
  } catch (e) {
    console.log(`failed: ${e.code ?? ''} ${e.message}`);
    process.exitCode = 1;
  }
}

const { streamDemo } = await import('./streamer.mjs');
await streamDemo(path.join(here, '..', 'build'));

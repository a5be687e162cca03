// proxySearch over answers an app or a server chose to compress, against the same answers stored
// plain, as the host calls it from node: 100 imported answers of 1 MiB of JSON-like text, gzip
// (level 6, about 5:1) or plain, each searched for a word no body holds (so every body is read
// whole). The plain and the compressed answers are imported in turn, 3 rounds each, and searched
// 5 times after the first in each round; figures are medians, the first search apart (it decodes):
//   - compressed/plain for repeated searches (what a host searching as the user types pays);
//   - the first search over the compressed answers, which decodes every one of them;
//   - beside them the JS a host would otherwise run: zlib.gunzipSync and a lower-cased includes()
//     over the compressed bodies, and the includes() alone over the plain strings;
//   - the same compressed answers in a store the flows nearly fill (plain answers of 4 MiB
//     imported first): there the decoded texts have no room and every search decodes again.
// The host's resident size after the compressed answers' searches, against right after their
// import, shows what the kept texts hold.
// Run: node bench/proxy_search_bench.mjs [path to tovran_node.node]
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { fixed, median, ratio } from './proxy_peers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const modulePath = path.resolve(process.argv[2] ?? process.env.TOVRAN_NODE ?? path.join(here, '../build/libs/tovran-node/tovran_node.node'));
const m = createRequire(import.meta.url)(modulePath);

const N = 100;
const ROUNDS = 3;
const SEARCHES = 5;
const MiB = 1 << 20;
const QUERY = 'NoBodyHoldsThis';
const rss = () => process.memoryUsage().rss / MiB;

// 1 MiB of records that differ from each other, so it compresses as API answers do.
function answer(seed) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < MiB; i++) {
    const n = (seed * 7919 + i * 104729) % 1000003;
    const part = `{"id":${n},"name":"item ${n.toString(36)}","price":${(n % 9973) / 100},"tags":["t${n % 97}","u${n % 89}"],"ok":${n % 3 === 0}},`;
    parts.push(part);
    size += part.length;
  }
  return parts.join('').slice(0, MiB);
}

const records = (bodies, headers) => bodies.map((body, i) => ({
  started: Date.now(), method: 'GET', url: `http://api.test/items/${i}`, status: 200,
  responseHeaders: headers, ...body,
}));

// The times of the first search and of the ones after it, added to `into`.
async function searches(into = { first: [], repeated: [] }) {
  let t = performance.now();
  const first = await m.proxySearch(QUERY);
  into.first.push(performance.now() - t);
  for (let i = 0; i < SEARCHES; i++) {
    t = performance.now();
    const found = await m.proxySearch(QUERY);
    into.repeated.push(performance.now() - t);
    if (found.length !== 0 || first.length !== 0) throw new Error(`found ${found.length}`);
  }
  return into;
}

function jsFilter(filter) {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const t = performance.now();
    filter();
    times.push(performance.now() - t);
  }
  return median(times);
}

async function main() {
  const plain = Array.from({ length: N }, (_, i) => answer(i + 1));
  const gzipped = plain.map((text) => zlib.gzipSync(text));
  const compressedMiB = gzipped.reduce((n, b) => n + b.length, 0) / MiB;
  const q = QUERY.toLowerCase();

  const plainRecords = records(plain.map((text) => ({ responseBody: text })), [['content-type', 'application/json']]);
  const compressedRecords = records(gzipped.map((b) => ({ responseBase64: b.toString('base64') })),
    [['content-type', 'application/json'], ['content-encoding', 'gzip']]);
  const ofPlain = { first: [], repeated: [] };
  const ofCompressed = { first: [], repeated: [] };
  let before, searched;
  for (let round = 0; round < ROUNDS; round++) {
    m.proxyClear();
    m.proxyImport(plainRecords);
    await searches(ofPlain);
    m.proxyClear();
    m.proxyImport(compressedRecords);
    before = rss();
    await searches(ofCompressed);
    searched = rss();
  }
  m.proxyClear();

  // The store (256 MiB) nearly full of plain 4 MiB answers first, so the compressed ones leave it
  // about 1 MiB of room.
  const filler = Buffer.alloc(4 * MiB, 'f').toString();
  const fillers = Math.floor((256 - compressedMiB - 1) / 4);
  m.proxyImport(records(Array.from({ length: fillers }, () => ({ responseBody: filler })), [['content-type', 'text/plain']]));
  m.proxyImport(compressedRecords);
  const ofFull = await searches();
  m.proxyClear();

  const jsPlain = jsFilter(() => plain.filter((text) => text.toLowerCase().includes(q)));
  const jsCompressed = jsFilter(() => gzipped.filter((b) => zlib.gunzipSync(b).toString().toLowerCase().includes(q)));

  const [compressed, flat, full] = [ofCompressed, ofPlain, ofFull].map((o) => ({ first: median(o.first), repeated: median(o.repeated) }));
  console.log(`${N} answers of 1 MiB (${fixed(compressedMiB, 1)} MiB compressed by gzip), ${ROUNDS} rounds of a first search and ${SEARCHES} after it:`);
  console.log(`  repeated proxySearch: compressed ${fixed(compressed.repeated, 1)} ms, plain ${fixed(flat.repeated, 1)} ms, ` +
    `compressed/plain ${ratio(compressed.repeated, flat.repeated)}`);
  console.log(`  first proxySearch: compressed ${fixed(compressed.first, 1)} ms (decodes each answer), plain ${fixed(flat.first, 1)} ms, ` +
    `compressed/plain ${ratio(compressed.first, flat.first)}`);
  console.log(`  JS filter: gunzip + includes ${fixed(jsCompressed, 1)} ms, includes alone ${fixed(jsPlain, 1)} ms; ` +
    `proxySearch/JS repeated ${ratio(compressed.repeated, jsCompressed)} compressed, ${ratio(flat.repeated, jsPlain)} plain`);
  console.log(`  store nearly full (${fillers} plain answers of 4 MiB first): repeated ${fixed(full.repeated, 1)} ms, ` +
    `first ${fixed(full.first, 1)} ms, repeated/first ${ratio(full.repeated, full.first)}`);
  console.log(`  host resident size after the compressed answers' searches: ${fixed(searched - before)} MiB more than right after their import`);
}

await main();

// Replay conformance: the host's history reads must give a fresh terminal the screen of the whole
// recording. For every case the replay_case tool (argument 1) returns the recording cut by its
// grids and the host's reads of it; two fresh headless terminals (the front end's xterm.js with
// its Unicode rules) take the whole recording and a read, and their screens are compared cell by
// cell (characters, width, colours, attribute flags, wrapped lines, the normal buffer with its
// scrollback and the alternate one), with the active buffer, cursor and modes.
//
// Cases: the recordings in recordings/ (real programs through a PTY, see record.sh), a table of
// small hand-written streams, and seeded generated programs (REPLAY_GEN_N of them, default 200;
// REPLAY_GEN_SEED moves the first seed). Checks per case:
//   - the compacted whole read is a subsequence of the recording and matches its screen;
//   - a whole read at t1 followed by the read from t1 (same stream) at t2 matches the screen at
//     t2 (random t1 < t2);
//   - for recordings, trimming the retained text to 64 KiB after each chunk still gives the
//     alternate buffer, cursor and modes through the saved segments.
// Each recording's compaction ratio is printed. Exit 1 on any mismatch.

Buffer.poolSize = 0; // before the graphemes add-on is loaded (see web/terminal-unicode.mjs)

const { spawn } = await import('node:child_process');
const { readFileSync, readdirSync } = await import('node:fs');
const { gunzipSync } = await import('node:zlib');
const path = await import('node:path');
const readline = await import('node:readline');
const { screenOf, difference, ReferenceFailure } = await import('./screens.mjs');
const { rng, generatedProgram } = await import('./generate.mjs');
const { syntheticCases } = await import('./synthetic.mjs');

const here = path.dirname(new URL(import.meta.url).pathname);
const toolPath = process.argv[2];
if (!toolPath) {
  console.error('replay: give the path of the replay_case tool.');
  process.exit(2);
}
const genCount = Number(process.env.REPLAY_GEN_N ?? 200);
const genSeed = Number(process.env.REPLAY_GEN_SEED ?? 1);
const TRIM_BUDGET = 65536;

// ---- the tool: one JSON case a line in, one answer a line out ----
const tool = spawn(toolPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = [];
readline.createInterface({ input: tool.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
tool.on('exit', (code) => {
  for (const resolve of waiting.splice(0)) resolve({ error: `replay_case ended with ${code}.` });
});
function ask(c) {
  return new Promise((resolve) => {
    waiting.push(resolve);
    tool.stdin.write(`${JSON.stringify(c)}\n`);
  });
}

const bytesOf = (segments) => Buffer.concat(segments.map((s) => Buffer.from(s.data, 'utf8')));

function isSubsequence(small, big) {
  let j = 0;
  for (let i = 0; i < big.length && j < small.length; i++) if (big[i] === small[j]) j++;
  return j === small.length;
}

// ---- checks ----
const failures = [];
// Cases on which the reference terminal itself threw, whole or replayed: nothing to compare.
const referenceFailures = [];

// Runs a check; a throw of the reference terminal is listed, not failed.
async function guarded(c, check) {
  try {
    return await check();
  } catch (e) {
    if (!(e instanceof ReferenceFailure)) throw e;
    referenceFailures.push(c.name);
    console.log(`reference ${c.name}: ${e.message}`);
    return null;
  }
}
function fail(name, what) {
  failures.push(`${name}: ${what}`);
  console.log(`FAIL ${name}: ${what}`);
}

// The whole read against the recording; returns the ratio, or null on a failure.
// The screen of a replay whose recording the reference terminal took without throwing: a throw
// now is the replay's fault.
async function replayScreen(segmentLists, options) {
  try {
    return await screenOf(segmentLists, options);
  } catch (e) {
    if (!(e instanceof ReferenceFailure)) throw e;
    return { grid: `the replay made the reference terminal throw (${e.message})` };
  }
}

// Generated and hand-written cases are small: a thousand lines of scrollback hold all they scroll.
const scrollbackOf = (c) => (c.recording ? 50000 : 1000);

async function checkWhole(c) {
  const a = await ask({ data: c.data, epochs: c.epochs });
  if (a.error) return fail(c.name, a.error), null;
  const raw = bytesOf(a.raw);
  const compacted = bytesOf(a.whole);
  if (!isSubsequence(compacted, raw)) return fail(c.name, 'the whole read is not a subsequence of the recording'), null;
  const options = { scrollback: scrollbackOf(c) };
  const d = difference(await screenOf([a.raw], options), await replayScreen([a.whole], options));
  if (d) return fail(c.name, `whole read: ${d}`), null;
  return raw.length ? compacted.length / raw.length : 1;
}

// A character boundary at or after pos in the recording's bytes.
function boundary(bytes, pos) {
  while (pos < bytes.length && (bytes[pos] & 0xc0) === 0x80) pos++;
  return pos;
}

// The string of the first n bytes (n on a character boundary), and the epochs inside them.
function prefixCase(c, bytes, n) {
  return { data: bytes.subarray(0, n).toString('utf8'), epochs: c.epochs.filter((e) => e[0] <= n) };
}

// Segments cut into the lists before and after byte offset `at`.
function splitAt(segments, at) {
  const before = [];
  const after = [];
  let offset = 0;
  for (const s of segments) {
    const bytes = Buffer.from(s.data, 'utf8');
    if (offset + bytes.length <= at) before.push(s);
    else if (offset >= at) after.push(s);
    else {
      before.push({ ...s, data: bytes.subarray(0, at - offset).toString('utf8') });
      after.push({ ...s, data: bytes.subarray(at - offset).toString('utf8') });
    }
    offset += bytes.length;
  }
  return [before, after];
}

async function checkReads(c, r) {
  const bytes = Buffer.from(c.data, 'utf8');
  if (bytes.length < 2) return;
  const t2 = boundary(bytes, r.int(2, bytes.length));
  const t1 = boundary(bytes, r.int(1, t2 - 1));
  if (t1 === 0 || t1 >= t2) return;
  const p = prefixCase(c, bytes, t2);
  const a = await ask({ ...p, from: t1, chunk: r.int(64, 8192) });
  if (a.error) return fail(c.name, a.error);
  if (!a.incremental || a.startOffset !== t1) {
    return fail(c.name, `the read from ${t1} was not incremental (startOffset ${a.startOffset})`);
  }
  // The recording reaches the terminal in two writes split at t1, as a viewer had it: the widget
  // does not always draw the same bytes alike in one write and in two.
  const options = { scrollback: scrollbackOf(c) };
  const d = difference(await screenOf(splitAt(a.raw, t1), options), await replayScreen([a.first, a.next], options));
  if (d) fail(c.name, `whole read at ${t1} and read from it at ${t2}: ${d}`);
}

// The recording up to its last alternate-screen exit: it ends on the alternate screen.
function endOnAlternate(data) {
  const exits = [...data.matchAll(/\x1b\[\?(?:1049|1047|47)l/g)];
  return exits.length ? data.slice(0, exits[exits.length - 1].index) : data;
}

async function checkTrim(c) {
  const data = endOnAlternate(c.data);
  const a = await ask({ data, epochs: c.epochs, trim: TRIM_BUDGET, chunk: 8192 });
  if (a.error) return fail(c.name, a.error);
  const expected = await screenOf([a.raw], { normal: false });
  if (expected.active !== 'alternate') return; // never on the alternate screen
  if (Buffer.byteLength(data) > 2 * TRIM_BUDGET && a.savedSegments === 0) {
    return fail(c.name, 'trimmed on the alternate screen, yet no saved segments were kept');
  }
  const d = difference(expected, await replayScreen([a.whole], { normal: false }));
  if (d) return fail(c.name, `trimmed to ${TRIM_BUDGET} bytes: ${d}`);
  console.log(`recording ${c.name} trimmed to ${TRIM_BUDGET} bytes: ${a.savedSegments} saved segments, same alternate screen`);
}

// ---- cases ----
const recordingsDir = path.join(here, 'recordings');
const recordings = readdirSync(recordingsDir)
  .filter((f) => f.endsWith('.rec.gz'))
  .sort()
  .map((f) => {
    const bytes = gunzipSync(readFileSync(path.join(recordingsDir, f)));
    const data = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return { name: f.replace('.rec.gz', ''), data, epochs: [[0, 100, 30]], recording: true };
  });

const started = Date.now();
const pick = rng(genSeed);
for (const c of recordings) {
  const ratio = await guarded(c, () => checkWhole(c));
  if (ratio !== null) console.log(`recording ${c.name}: ${Buffer.byteLength(c.data)} bytes, ratio ${ratio.toFixed(3)}`);
  // On the main screen nothing may be left out.
  if (c.name.endsWith('_inline') && ratio !== null && ratio !== 1) fail(c.name, `ratio ${ratio} on the main screen`);
  for (let i = 0; i < 3; i++) await guarded(c, () => checkReads(c, pick));
  await guarded(c, () => checkTrim(c));
}
for (const c of syntheticCases()) {
  const ratio = await guarded(c, () => checkWhole(c));
  if (ratio !== null) console.log(`synthetic ${c.name}: ratio ${ratio.toFixed(3)}`);
  if (c.ratio !== undefined && ratio !== null && !c.ratio(ratio)) fail(c.name, `unexpected ratio ${ratio.toFixed(3)}`);
  await guarded(c, () => checkReads(c, pick));
}
let sum = 0;
let counted = 0;
for (let i = 0; i < genCount; i++) {
  const c = generatedProgram(genSeed + i);
  const ratio = await guarded(c, () => checkWhole(c));
  if (ratio !== null) {
    sum += ratio;
    counted++;
  }
  await guarded(c, () => checkReads(c, pick));
}
if (genCount) console.log(`generated: ${genCount} programs from seed ${genSeed}, mean ratio ${(sum / Math.max(counted, 1)).toFixed(3)}`);
tool.stdin.end();
if (referenceFailures.length) console.log(`replay: the reference terminal threw on ${referenceFailures.length} cases`);
console.log(`replay: ${failures.length} failures in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failures.length ? 1 : 0);

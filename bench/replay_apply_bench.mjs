// The receiving end of an attach: how long a fresh headless terminal (the front end's xterm.js
// with its Unicode rules) takes to apply 4 MiB of a coding agent's redraw loop whole, against the
// host's compacted whole read of it. Run on demand:
//
//   node bench/replay_apply_bench.mjs build/tests/replay/replay_case [bytes]

Buffer.poolSize = 0; // before the graphemes add-on is loaded (see web/terminal-unicode.mjs)

const { spawnSync } = await import('node:child_process');
const path = await import('node:path');
const { newTerminal, apply } = await import('../tests/replay/screens.mjs');

const here = path.dirname(new URL(import.meta.url).pathname);
const tool = process.argv[2];
const bytes = Number(process.argv[3] ?? 4 * 1024 * 1024);
if (!tool) {
  console.error('replay_apply_bench: give the path of the replay_case tool.');
  process.exit(2);
}
const loop = spawnSync('python3', [path.join(here, '../tests/replay/agent_redraw.py'), '--bytes', String(bytes)], {
  encoding: 'utf8',
  maxBuffer: 1 << 30,
});
if (loop.status !== 0) {
  console.error('replay_apply_bench: the redraw loop did not run.');
  process.exit(1);
}
const read = spawnSync(tool, [], {
  input: `${JSON.stringify({ data: loop.stdout, epochs: [[0, 100, 30]] })}\n`,
  encoding: 'utf8',
  maxBuffer: 1 << 30,
});
const answer = JSON.parse(read.stdout);
if (answer.error) {
  console.error(`replay_apply_bench: ${answer.error}`);
  process.exit(1);
}

async function timeApply(segments, rounds) {
  let best = Infinity;
  for (let i = 0; i < rounds; i++) {
    const t = newTerminal();
    const start = process.hrtime.bigint();
    await apply(t, segments);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
    t.dispose();
  }
  return best;
}

const size = (segments) => segments.reduce((n, s) => n + Buffer.byteLength(s.data), 0);
const whole = await timeApply(answer.raw, 3);
const compacted = await timeApply(answer.whole, 3);
console.log(`whole:     ${size(answer.raw)} bytes applied in ${whole.toFixed(1)} ms`);
console.log(`compacted: ${size(answer.whole)} bytes applied in ${compacted.toFixed(1)} ms`);
console.log(`ratio: ${(compacted / whole).toFixed(3)} of the time, ${(size(answer.whole) / size(answer.raw)).toFixed(4)} of the bytes`);

// same_screen.mjs FILE: whether two replays give a fresh terminal the same screen. FILE holds
// {"expected": [[segment]...], "actual": [[segment]...], "normal"?: bool}: each side is a list of
// segment lists ({cols, rows, data}) applied in turn; with "normal" false the normal buffer is not
// compared. Prints "same screen" and exits 0, or prints the first difference and exits 1.

Buffer.poolSize = 0; // before the graphemes add-on is loaded (see web/terminal-unicode.mjs)

const { readFileSync } = await import('node:fs');
const { screenOf, difference } = await import('./screens.mjs');

const file = process.argv[2];
if (!file) {
  console.error('same_screen: give the file with the two replays.');
  process.exit(2);
}
const c = JSON.parse(readFileSync(file, 'utf8'));
const options = { normal: c.normal !== false };
const d = difference(await screenOf(c.expected, options), await screenOf(c.actual, options));
console.log(d ? `same_screen: ${d}` : 'same screen');
process.exit(d ? 1 : 0);

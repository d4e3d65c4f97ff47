// How long a key takes to show on the program's page: keys into `cat` (raw, no echo: cat itself
// sends each glyph back) in a terminal of the page (a test build, through the test bridge with a
// real host, keeper and bash, headless Chromium at 800x600), one at a time, each timed from its
// keydown in the page to the terminal's first render that shows the glyph. The reference is a bare
// xterm page (same widget, options and Chromium) in front of `cat` in a PTY of the same grid behind
// a loopback python3-websockets server. Prints p50 and p99 of both and their ratios.
//
//   node bench/keystroke_latency.mjs [BUILD_DIR] [KEYS]   (defaults: build 500)
import path from "node:path";
import {
  buildTestPage, openPellora, openReference, paneGrid, rendererOf, root, runInBrowser, scratch,
  startBridge, startReferenceServer,
} from "./page_bench.mjs";

const buildDir = path.resolve(root, process.argv[2] ?? "build");
const keys = Number(process.argv[3] ?? 500);
const warmUp = 10;
const work = scratch("pellora-page-keys");
const glyph = "k";
// A key whose glyph has not shown by then fails the run.
const keyDeadlineMs = 30_000;

// Installs the clock in the page: `arm()` makes the next keydown start it; the first render after
// that whose screen holds one more glyph than at arming stops it. `source` names the terminal:
// "pellora:<session id>" for the page's pane, "reference" for the bare page's.
function installClock(page, source) {
  return page.evaluate(
    ([source, glyph]) => {
      const pane = source.startsWith("pellora:") ? window.__pelloraTest.panes[source.slice(8)] : null;
      const target = pane ?? window.referenceTerminal;
      const text = pane ? () => pane.text() : () => target.screen();
      const count = () => text().split(glyph).length - 1;
      const clock = { pending: null };
      window.addEventListener(
        "keydown",
        () => {
          if (clock.pending && !clock.pending.began) clock.pending.began = performance.now();
        },
        { capture: true },
      );
      target.onRender(() => {
        const pending = clock.pending;
        if (!pending || !pending.began) return;
        const now = performance.now();
        if (count() <= pending.before) return;
        clock.pending = null;
        pending.resolve(now - pending.began);
      });
      clock.arm = () => {
        let resolve;
        const shown = new Promise((r) => (resolve = r));
        clock.pending = { before: count(), began: 0, resolve };
        clock.shown = shown;
      };
      window.__keyClock = clock;
    },
    [source, glyph],
  );
}

async function oneKey(page) {
  await page.evaluate(() => window.__keyClock.arm());
  await page.keyboard.press(glyph);
  return page.evaluate(
    (deadline) =>
      Promise.race([
        window.__keyClock.shown,
        new Promise((_, reject) =>
          setTimeout(() => reject(new Error(`no glyph on screen ${deadline} ms after its key`)), deadline),
        ),
      ]),
    keyDeadlineMs,
  );
}

async function measure(page) {
  for (let i = 0; i < warmUp; i++) await oneKey(page);
  const times = [];
  for (let i = 0; i < keys; i++) times.push(await oneKey(page));
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

await runInBrowser(async (browser) => {
  const pageDir = await buildTestPage(work);
  const { url } = await startBridge(buildDir, work, pageDir);
  const page = await openPellora(browser, url);
  const grid = await paneGrid(page);
  if (keys + warmUp > (grid.rows - 2) * grid.cols) {
    throw new Error(`${keys + warmUp} glyphs do not fit a ${grid.cols}x${grid.rows} screen`);
  }
  const id = await page.evaluate(() => document.querySelector(".terminal-pane.is-visible").getAttribute("data-session-id"));
  // The screen cleared, then `cat` alone on the terminal; the marker shows only once printf ran.
  await page.keyboard.type("stty raw -echo; printf '\\033[H\\033[2J\\033[3Jkeys-%s' ready; cat");
  await page.keyboard.press("Enter");
  await page.waitForFunction((id) => window.__pelloraTest.panes[id].text().includes("keys-ready"), id, { timeout: 60_000 });
  await installClock(page, `pellora:${id}`);
  const pellora = await measure(page);
  const pelloraRenderer = await rendererOf(page);
  await page.close();

  const socket = await startReferenceServer(work, ["pty", `${grid.cols}x${grid.rows}`]);
  const reference = await openReference(browser, work, socket, grid);
  await installClock(reference, "reference");
  const bare = await measure(reference);
  const referenceRenderer = await rendererOf(reference);

  console.log(`${keys} keys after ${warmUp} unmeasured, grid ${grid.cols}x${grid.rows}`);
  console.log(`page: p50 ${pellora.p50.toFixed(2)} ms, p99 ${pellora.p99.toFixed(2)} ms, renderer ${pelloraRenderer}`);
  console.log(`bare xterm: p50 ${bare.p50.toFixed(2)} ms, p99 ${bare.p99.toFixed(2)} ms, renderer ${referenceRenderer}`);
  console.log(`page/bare: p50 ${(pellora.p50 / bare.p50).toFixed(2)}, p99 ${(pellora.p99 / bare.p99).toFixed(2)}`);
});

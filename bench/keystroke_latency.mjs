// How long a key takes to show on the program's page: 500 keys into `cat` (raw, no echo: cat
// itself sends each glyph back) in a terminal of the page (test bridge, real host, keeper and bash,
// headless Chromium at 800x600), one at a time, each from its keydown in the page until the rows
// drawn on screen show its glyph; the reference is a bare xterm page (same widget, options and
// Chromium) in front of the same command in a PTY behind a loopback python3-websockets server.
// Prints p50 and p99 of both and their ratios.
//
//   node bench/keystroke_latency.mjs [BUILD_DIR] [KEYS]   (defaults: build 500)
import path from "node:path";
import {
  launchBrowser, load, openPellora, openReference, paneGrid, rendererOf, root, scratch, startBridge,
  startReferenceServer,
} from "./page_bench.mjs";

const buildDir = path.resolve(root, process.argv[2] ?? "build");
const keys = Number(process.argv[3] ?? 500);
const work = scratch("pellora-page-keys");
const command = "clear; stty raw -echo; cat";

// Arms the page: its next keydown starts a clock that stops when the rows drawn hold one more
// "k" than they did.
async function oneKey(page) {
  const timing = page.evaluate(
    () =>
      new Promise((resolve) => {
        const rows = document.querySelector(".xterm-rows");
        const count = () => (rows.textContent.match(/k/g) ?? []).length;
        const before = count();
        let began = 0;
        const observer = new MutationObserver(() => {
          if (began && count() > before) {
            observer.disconnect();
            resolve(performance.now() - began);
          }
        });
        observer.observe(rows, { subtree: true, childList: true, characterData: true });
        window.addEventListener("keydown", () => (began = performance.now()), { capture: true, once: true });
      }),
  );
  await page.keyboard.press("k");
  return timing;
}

async function measure(page) {
  const times = [];
  for (let i = 0; i < keys; i++) times.push(await oneKey(page));
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

console.log(`load before: ${load()}`);
const browser = await launchBrowser();
try {
  const { url } = await startBridge(buildDir, work);
  const page = await openPellora(browser, url);
  const grid = await paneGrid(page);
  if (keys > (grid.rows - 1) * grid.cols) throw new Error(`${keys} glyphs do not fit a ${grid.cols}x${grid.rows} screen`);
  await page.keyboard.type(command);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !/[$#]/.test(document.querySelector(".terminal-pane.is-visible .xterm-rows").textContent), null, { timeout: 60_000 });
  const pellora = await measure(page);
  const pelloraRenderer = await rendererOf(page);
  await page.close();

  const socket = await startReferenceServer(work, ["pty", `stty cols ${grid.cols} rows ${grid.rows}; ${command}`]);
  const reference = await openReference(browser, work, socket, grid);
  const bare = await measure(reference);
  const referenceRenderer = await rendererOf(reference);

  console.log(`${keys} keys, grid ${grid.cols}x${grid.rows}`);
  console.log(`page: p50 ${pellora.p50.toFixed(2)} ms, p99 ${pellora.p99.toFixed(2)} ms, renderer ${pelloraRenderer}`);
  console.log(`bare xterm: p50 ${bare.p50.toFixed(2)} ms, p99 ${bare.p99.toFixed(2)} ms, renderer ${referenceRenderer}`);
  console.log(`page/bare: p50 ${(pellora.p50 / bare.p50).toFixed(2)}x, p99 ${(pellora.p99 / bare.p99).toFixed(2)}x`);
} finally {
  await browser.close();
  console.log(`load after: ${load()}`);
  process.exit(process.exitCode ?? 0);
}

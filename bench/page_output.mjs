// How fast session output reaches the screen of the program's page: `cat` of a coloured log and a
// marker in a terminal of the page (test bridge, real host, keeper and bash, headless Chromium at
// 800x600), timed from the Return key until the marker is drawn; the reference is a bare xterm page
// (same widget, options and Chromium) that gets the same bytes in 8 KiB messages from a loopback
// python3-websockets server. Prints MB/s of both, their ratio, each page's longest stall between
// frames, and the renderer.
//
//   node bench/page_output.mjs [BUILD_DIR] [MB]   (defaults: build 200)
import fs from "node:fs";
import path from "node:path";
import {
  openPellora, openReference, paneGrid, rendererOf, root, runInBrowser, scratch, startBridge,
  startReferenceServer, withStallWatch,
} from "./page_bench.mjs";

const buildDir = path.resolve(root, process.argv[2] ?? "build");
const mb = Number(process.argv[3] ?? 200);
const bytes = Math.round(mb * 1_000_000);
const work = scratch("pellora-page-output");
const marker = "bench-output-42-done";

// A coloured build log of `bytes` bytes, then the marker (the reference's copy only: the page's
// marker comes from bash, so the typed command line never shows it).
const log = path.join(work, "out.log");
{
  const out = fs.openSync(log, "w");
  let written = 0;
  let n = 0;
  const parts = [];
  while (written < bytes) {
    n++;
    const line = `\x1b[1;3${n % 8}m[${String(n).padStart(8)}]\x1b[0m \x1b[3${(n + 3) % 8}mcompiling\x1b[0m src/module_${n % 977}/file_${n % 131}.cpp -O2 ok é\r\n`;
    parts.push(line);
    written += Buffer.byteLength(line);
    if (parts.length === 4096) fs.writeSync(out, parts.splice(0).join(""));
  }
  fs.writeSync(out, parts.join(""));
  fs.closeSync(out);
  fs.truncateSync(log, bytes);
  fs.copyFileSync(log, log + ".ref");
  fs.appendFileSync(log + ".ref", `\x1b[0m\r\n${marker}\r\n`);
}
const seen = (text) => (page) =>
  page.waitForFunction(
    (text) => {
      const rows = document.querySelector(".xterm-rows");
      return !!rows && rows.textContent.includes(text);
    },
    text,
    { timeout: 1_800_000, polling: "raf" },
  );

await runInBrowser(async (browser) => {
  const { url } = await startBridge(buildDir, work);
  const page = await openPellora(browser, url);
  const grid = await paneGrid(page);
  await page.keyboard.type(`cat ${log}; printf '\\033[0m\\r\\nbench-output-%s-done\\r\\n' $((6*7))`);
  const pellora = await withStallWatch(page, async () => {
    const began = Date.now();
    await page.keyboard.press("Enter");
    await seen(marker)(page);
    return Date.now() - began;
  });
  const pelloraRenderer = await rendererOf(page);
  await page.close();

  const socket = await startReferenceServer(work, ["stream", log + ".ref"]);
  const reference = await openReference(browser, work, socket, grid);
  const bare = await withStallWatch(reference, async () => {
    const began = Date.now();
    await reference.evaluate(() => window.startStream());
    await seen(marker)(reference);
    return Date.now() - began;
  });
  const referenceRenderer = await rendererOf(reference);

  const rate = (ms) => bytes / 1e6 / (ms / 1000);
  console.log(`grid ${grid.cols}x${grid.rows}, ${mb} MB`);
  console.log(`page: ${pellora.result} ms, ${rate(pellora.result).toFixed(1)} MB/s, longest stall ${pellora.stall.toFixed(0)} ms, renderer ${pelloraRenderer}`);
  console.log(`bare xterm: ${bare.result} ms, ${rate(bare.result).toFixed(1)} MB/s, longest stall ${bare.stall.toFixed(0)} ms, renderer ${referenceRenderer}`);
  console.log(`page/bare throughput: ${(rate(pellora.result) / rate(bare.result)).toFixed(2)}`);
});

// Replay of a 4 MiB history with 0, 10 and 100 grid changes in a terminal pane, by step and by
// the history worker, until the pane reports it replayed; the reference is a bare xterm terminal
// (same widget, options and Chromium) that writes and resizes the same segments. Prints the times,
// their ratios to the reference and the longest stall of the page.
//
//   node bench/replay.mjs [MiB]     (default 4; needs node_modules and /usr/bin/chromium)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { serveFolder } from "./page_bench.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const mib = Number(process.argv[2] ?? 4);
const total = Math.round(mib * 1024 * 1024);

// Coloured lines, some long enough to wrap, split into `changes + 1` segments at changing grids.
function history(changes) {
  const grids = [[80, 24], [120, 40], [60, 20], [100, 30]];
  const per = Math.ceil(total / (changes + 1));
  const segments = [];
  let n = 0;
  for (let s = 0; s <= changes; s++) {
    const [cols, rows] = grids[s % grids.length];
    let data = "";
    while (data.length < per) {
      n++;
      data += n % 7 === 0
        ? `\x1b[3${n % 8}m${"long wrapped output ".repeat(1 + (n % 9))}\x1b[0m\r\n`
        : `\x1b[1;3${n % 8}m${String(n).padStart(7)}\x1b[0m build step ${n % 100} ok é 👍\r\n`;
    }
    segments.push({ cols, rows, data: data.slice(0, per) + "\x1b[0m\r\n" });
  }
  return segments;
}

const out = fs.mkdtempSync(path.join(os.tmpdir(), "pellora-replay-bench-"));
await build({
  configFile: false, root: path.join(here, "replay_page"), base: "./", logLevel: "error",
  define: { __PELLORA_TEST__: "false" }, worker: { format: "es" },
  build: { outDir: out, emptyOutDir: true, target: "es2022" },
});
const { origin, server } = await serveFolder(out);

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.on("pageerror", (e) => console.log("replay: page error: " + e.message));
  await page.goto(origin);
  await page.waitForFunction(() => !!window.replayBench);
  console.log(`replay: ${mib} MiB of history, Chromium headless at 800x600`);
  for (const changes of [0, 10, 100]) {
    const segments = history(changes);
    const reference = await page.evaluate((s) => window.replayBench.replayInReference(s), segments);
    const step = await page.evaluate((s) => window.replayBench.replayInPane(s, false), segments);
    const line = (name, r) =>
      `replay: ${String(changes).padStart(3)} grid changes, ${name.padEnd(9)} ${r.ms.toFixed(0).padStart(6)} ms` +
      ` (x${(r.ms / reference.ms).toFixed(2)} of the reference), longest stall ${r.stallMs.toFixed(0)} ms` +
      (r.renderer ? `, ${r.renderer} renderer` : "");
    console.log(line("reference", reference));
    console.log(line("step", step));
    if (changes > 0) console.log(line("worker", await page.evaluate((s) => window.replayBench.replayInPane(s, true), segments)));
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(out, { recursive: true, force: true });
}

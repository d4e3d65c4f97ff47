// Terminal panes in headless Chromium (Debian's /usr/bin/chromium through playwright-core), on a
// test-only page built from tests/web/terminal/chromium with a host played in the page:
//  - replay slots on real Web Locks: of three hidden panes one replays at a time, across two
//    windows of the origin; showing one promotes it; an unmounted one never blocks the rest;
//  - the history worker asset runs as a module worker and refuses an open sequence.
//
// node panes_in_chromium.mjs   (from anywhere; builds the page into a temporary folder)
// Prints one "panes: …" line per step; exits 0 when every step passed, 1 otherwise.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { launchChromium, reporter, serveFolder } from "../chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { step, fail } = reporter("panes");

const out = fs.mkdtempSync(path.join(os.tmpdir(), "pellora-panes-"));
await build({
  configFile: false,
  root: path.join(here, "chromium"),
  base: "./",
  logLevel: "error",
  define: { __PELLORA_TEST__: "true" },
  worker: { format: "es" },
  build: { outDir: out, emptyOutDir: true, target: "es2022", minify: false },
});

const { origin, server } = await serveFolder(out);

const browser = await launchChromium();
const timeout = 60_000;
try {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const first = await context.newPage();
  const second = await context.newPage();
  first.on("pageerror", (e) => fail("page error: " + e.message));
  second.on("pageerror", (e) => fail("page error: " + e.message));
  for (const page of [first, second]) {
    await page.goto(origin);
    await page.waitForFunction(() => !!window.panesTest, null, { timeout });
  }
  const attached = (page) => page.evaluate(() => window.panesTest.attached());
  const waitAttached = (page, list) =>
    page.waitForFunction((want) => JSON.stringify(window.panesTest.attached()) === JSON.stringify(want), list, { timeout });

  // Three hidden panes in the first window, one in the second: one replay at a time.
  await first.evaluate(() => {
    for (const id of ["a", "b", "c"]) window.panesTest.mount(id, false);
  });
  await waitAttached(first, ["a"]);
  await second.evaluate(() => window.panesTest.mount("w2", false));
  // Let every lock request reach the lock manager, then check nothing else was granted.
  await first.evaluate(() => navigator.locks.query()).then((state) => {
    if (state.held.length !== 1) fail(`expected one held replay lock, got ${state.held.length}`);
  });
  await second.waitForFunction(() => navigator.locks.query().then((s) => s.pending.length >= 3), null, { timeout });
  if (JSON.stringify(await attached(first)) !== '["a"]' || (await attached(second)).length !== 0) {
    fail("a second hidden pane attached while the first held the replay slot");
  } else {
    step("of the hidden panes of two windows one replays at a time");
  }

  // Showing c promotes it past the queue; b goes away while it waits.
  await first.evaluate(() => window.panesTest.show("c"));
  await waitAttached(first, ["a", "c"]);
  step("showing a waiting pane promotes it at once");
  await first.evaluate(() => window.panesTest.unmount("b"));

  await first.evaluate(() => {
    window.panesTest.reply("a", "history of a\r\n");
    window.panesTest.reply("c", "history of c\r\n");
  });
  await first.waitForFunction(() => window.panesTest.paneText("c").includes("history of c"), null, { timeout });
  await second.waitForFunction(() => JSON.stringify(window.panesTest.attached()) === '["w2"]', null, { timeout });
  await second.evaluate(() => window.panesTest.reply("w2", "history of w2\r\n"));
  await second.waitForFunction(() => window.panesTest.paneText("w2").includes("history of w2"), null, { timeout });
  await first.evaluate(() => window.panesTest.mount("d", false));
  await waitAttached(first, ["a", "c", "d"]);
  step("an unmounted pane never blocks the rest; the other window's pane had its turn");

  // Grid following on the visible pane c: a larger host grid shrinks the font to fit the pane;
  // a click claims the pane's own grid back.
  const resizes = (page, id) => page.evaluate((id) => window.panesTest.events().filter((e) => e.startsWith(`resize ${id} `)), id);
  const announced = (await resizes(first, "c")).at(-1);
  const match = /^resize c (\d+)x(\d+)/.exec(announced ?? "");
  if (!match) fail("the visible pane announced no viewport: " + JSON.stringify(await resizes(first, "c")));
  const own = { cols: Number(match?.[1]), rows: Number(match?.[2]) };
  await first.evaluate(() => window.panesTest.emitGrid("c", 200, 60));
  await first.waitForFunction(() => {
    const g = window.panesTest.geometry("c");
    return g && g.grid.cols === 200 && g.grid.rows === 60 && g.fontSize < 14 && g.fits;
  }, null, { timeout });
  step(`a 200x60 host grid shrinks the font below 14 px and fits the pane (own grid ${own.cols}x${own.rows})`);
  const before = (await resizes(first, "c")).length;
  await first.locator('.terminal-pane[data-session-id="c"] .xterm-screen').click();
  await first.waitForFunction((n) => window.panesTest.events().filter((e) => e.startsWith("resize c ")).length > n, before, { timeout });
  const claimed = (await resizes(first, "c")).at(-1);
  if (claimed === `resize c ${own.cols}x${own.rows} claim`) step("a click claims the pane's own grid back");
  else fail(`a click sent ${claimed}, expected resize c ${own.cols}x${own.rows} claim`);
  await first.evaluate((g) => window.panesTest.emitGrid("c", g.cols, g.rows), own);
  await first.waitForFunction(() => window.panesTest.geometry("c")?.fontSize === 14, null, { timeout });
  step("the host following the claim puts the font back to 14 px");

  const answers = await first.evaluate(async () => {
    const ok = await window.panesTest.worker({
      seed: null, start: { cols: 40, rows: 10 },
      segments: [{ cols: 40, rows: 10, data: "one\r\n" }, { cols: 20, rows: 5, data: "\x1b[32mtwo 👍\x1b[0m" }],
    });
    const open = await window.panesTest.worker({
      seed: null, start: { cols: 40, rows: 10 }, segments: [{ cols: 40, rows: 10, data: "x\x1b]0;t" }],
    });
    return { ok, open };
  });
  if (answers.ok.ok && answers.ok.cols === 20 && answers.ok.rows === 5 && answers.ok.data.includes("two 👍")) {
    step("the history worker replays in a module worker");
  } else {
    fail("the history worker answered " + JSON.stringify(answers.ok));
  }
  if (!answers.open.ok && answers.open.reason === "a sequence is open at the end of the journal") {
    step("the history worker refuses an open sequence");
  } else {
    fail("the history worker answered " + JSON.stringify(answers.open));
  }
} catch (e) {
  fail(String(e && e.message ? e.message : e));
} finally {
  await browser.close();
  server.close();
  fs.rmSync(out, { recursive: true, force: true });
}

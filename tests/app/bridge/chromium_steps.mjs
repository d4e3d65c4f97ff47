// What the bridge's Chromium scripts share: the headless Chromium they drive, readers of the test
// build's panes, and a page connected to the host.
import { launchChromium as launchWith, pixelAt, reporter } from "../../web/chromium.mjs";

export { pixelAt, reporter };

export const timeout = 90_000;

// No WebGL: the terminal draws with its DOM renderer, whose rows the scripts read.
export const launchChromium = () => launchWith(["--disable-3d-apis"]);

// The session of the pane on show, or null.
export const shownSession = (page) =>
  page.evaluate(() => document.querySelector(".terminal-pane.is-visible")?.getAttribute("data-session-id") ?? null);

export const paneText = (page, id) => page.evaluate((id) => window.__pelloraTest.panes[id]?.text() ?? "", id);

// Waits until a line of the pane matches `pattern` (its source, with the "m" flag).
export const waitLine = (page, id, pattern) =>
  page.waitForFunction(
    ([id, source]) => new RegExp(source, "m").test(window.__pelloraTest.panes[id]?.text() ?? ""),
    [id, pattern.source],
    { timeout },
  );

// The shell's prompt is the last thing on screen (keys typed before it may be read by the
// command still running, or dropped when the shell takes the terminal back).
export const waitPrompt = (page, id) =>
  page.waitForFunction((id) => /[$#]\s*$/.test(window.__pelloraTest.panes[id]?.text().trimEnd() ?? ""), id, { timeout });

// The page's trace lines so far.
export const traces = (page) => page.evaluate(() => [...(window.__pelloraTest?.traces ?? [])]);

// The last viewport the page traced for session `id`, or null.
export function lastViewport(list, id) {
  const re = new RegExp(`^viewport session=${id} cols=(\\d+) rows=(\\d+)`);
  const found = list.map((l) => re.exec(l)).filter(Boolean).at(-1);
  return found ? { cols: Number(found[1]), rows: Number(found[2]) } : null;
}

// An 800x600 page of the bridge's URL with the host connected (started from the page's offer when
// it is missing) and a terminal pane on show; a page error fails the script.
export async function openConnectedPage(browser, url, fail) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => fail("page error: " + e.message));
  await page.goto(url.href);
  const hostState = page.locator("#host-state");
  await hostState.filter({ hasText: /^(missing|connected)$/ }).waitFor({ timeout });
  if ((await hostState.textContent()) === "missing") await page.locator("#start-host").click();
  await hostState.filter({ hasText: /^connected$/ }).waitFor({ timeout });
  await page.waitForFunction(() => !!document.querySelector(".terminal-pane.is-visible"), null, { timeout });
  return { context, page };
}

// After a failure: what every open page shows, as `read` (run in the page) sees it, on the log.
export async function logOpenPages(browser, tag, read) {
  for (const open of browser.contexts().flatMap((c) => c.pages())) {
    const seen = await open.evaluate(read).catch((error) => String(error));
    console.log(`${tag}: the page showed ` + JSON.stringify(seen, null, 1));
  }
}

// The built-in page in headless Chromium through the test bridge, as a new user with a light
// desktop meets it, with a real host, keeper and bash:
//  - no host: the page offers to start it ("Pellora host is not running");
//  - pressing "Start host" shows the host starting (the button disabled, "Starting the host");
//  - a line typed at once, while the host starts and before any terminal exists, runs in the first
//    terminal once it is ready;
//  - the status line names the project, never the window's label;
//  - the title bar, the status line and the tab bar are drawn in the light theme (pixels);
//  - the tab chosen last is shown again after a reload, and after the host was replaced and the
//    app reloaded the page.
//
// node page_host_start_in_chromium.mjs URL PELLORA_EXE
// Prints one "host-start: …" line per step; exits 0 when every step passed, 1 otherwise.
import { spawn } from "node:child_process";
import { launchChromium, logOpenPages, pixelAt, reporter, timeout } from "./chromium_steps.mjs";

const url = new URL(process.argv[2]);
const pelloraExe = process.argv[3];
const { step, fail } = reporter("host-start");
const light = "rgb(236, 236, 239)";

const browser = await launchChromium();

// The shown pane's rows as text (the terminal draws with its DOM renderer here).
const waitRow = (page, pattern) =>
  page.waitForFunction((source) => {
    const rows = document.querySelector(".terminal-pane.is-visible .xterm-rows");
    return !!rows && new RegExp(source, "m").test([...rows.children].map((r) => r.textContent).join("\n"));
  }, pattern.source, { timeout });
const shownSession = (page) =>
  page.evaluate(() => document.querySelector(".terminal-pane.is-visible")?.getAttribute("data-session-id") ?? null);
const waitShown = (page) =>
  page.waitForFunction(() => !!document.querySelector(".terminal-pane.is-visible"), null, { timeout });
const hostState = (page) => page.evaluate(() => window.pellora.getState());
// Asks the host until `check` holds for its state; the last state at the deadline.
async function untilState(page, check) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const state = await hostState(page).catch(() => null);
    if (state && check(state)) return state;
    if (Date.now() > deadline) return state;
    await page.waitForTimeout(100);
  }
}
// A point inside an element's box, given as fractions of its width and height.
async function pointIn(page, selector, fx, fy) {
  const box = await page.locator(selector).first().boundingBox();
  if (!box) throw new Error(`no ${selector} on show`);
  return { x: Math.floor(box.x + box.width * fx), y: Math.floor(box.y + box.height * fy) };
}

try {
  // The system prefers dark; the stored preference is light.
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, colorScheme: "dark" });
  const page = await context.newPage();
  page.on("pageerror", (e) => fail("page error: " + e.message));
  await page.goto(url.href);
  await page.evaluate(() => localStorage.setItem("pellora.desktop.theme.v1", "light"));
  await page.reload();

  await page.locator("#host-state").filter({ hasText: /^missing$/ }).waitFor({ timeout });
  const heading = await page.locator(".host-missing-modal h2").textContent();
  if (heading === "Pellora host is not running") step(`a missing host is offered: "${heading}"`);
  else fail(`the host prompt reads ${JSON.stringify(heading)}`);

  // Start, and type at once.
  const button = page.locator("#start-host");
  await button.click();
  const pressed = await page.evaluate(() => {
    const pressedButton = document.getElementById("start-host");
    return pressedButton ? { disabled: pressedButton.disabled, text: pressedButton.textContent } : "gone";
  });
  await page.keyboard.type("echo early-$((6*7))");
  await page.keyboard.press("Enter");
  // A terminal takes the keyboard once it is ready; it has not taken it yet.
  const typedBeforeReady = await page.evaluate(() => !document.activeElement?.classList.contains("xterm-helper-textarea"));
  if (pressed.disabled && pressed.text === "Starting the host") step("pressing Start host shows the host starting");
  else fail(`after the press the button was ${JSON.stringify(pressed)}`);
  if (!typedBeforeReady) fail("the first terminal was ready before the keys were typed: nothing was kept");

  const ran = await waitRow(page, /^early-42$/).then(() => true, () => false);
  if (ran) step("a line typed while the host started ran in the first terminal");
  else fail("the line typed while the host started never ran in the first terminal");
  if (await page.locator(".host-missing-modal").count() !== 0) fail("the host prompt stayed after the terminal was ready");

  // The status line.
  const state = await hostState(page);
  const project = state.projects.find((p) => p.id === state.currentProjectId);
  const status = await page.locator(".page-status").textContent();
  const label = url.searchParams.get("label");
  if (project && status === `${project.name} · host: connected` && !(await page.textContent("body")).includes(label)) {
    step(`the status line reads "${status}"`);
  } else {
    fail(`the status line reads ${JSON.stringify(status)} for project ${JSON.stringify(project?.name)} (label ${label})`);
  }

  // What is on screen around the terminal.
  const seen = {};
  for (const [name, selector, fx] of [["title bar", ".page-titlebar", 0.6], ["status line", ".page-status", 0.95],
    ["tab bar", ".project-bar", 0.98]]) {
    const at = await pointIn(page, selector, fx, 0.5);
    seen[name] = await pixelAt(page, at.x, at.y);
  }
  if (Object.values(seen).every((colour) => colour === light)) step("the title bar, status line and tab bar are drawn light");
  else fail(`with the light theme the screen shows ${JSON.stringify(seen)}`);

  // A second terminal, then back to the first.
  const first = await shownSession(page);
  await page.locator("button.new-terminal").click();
  await page.waitForFunction((first) => {
    const id = document.querySelector(".terminal-pane.is-visible")?.getAttribute("data-session-id");
    return !!id && id !== first;
  }, first, { timeout });
  await page.locator(`button.terminal-tab[data-session-id="${first}"]`).click();
  const told = await untilState(page, (s) => s.selectedSessionId === first);
  if (told?.selectedSessionId !== first) {
    fail(`the host's selected session is ${told?.selectedSessionId}, not the chosen ${first}`);
  }

  await page.reload();
  await waitShown(page);
  const afterReload = await shownSession(page);
  if (afterReload === first) step("after a reload the page shows the tab chosen before");
  else fail(`after a reload the page shows ${afterReload}, not ${first}`);

  // Another host takes over; the app reconnects and reloads the page.
  const reloaded = page.waitForEvent("load", { timeout });
  spawn(pelloraExe, ["--replace", "--host", "--keep-environment"], { detached: true, stdio: "ignore" }).unref();
  await reloaded;
  await waitShown(page);
  const afterTakeover = await shownSession(page);
  if (afterTakeover === first) step("after another host took over the reloaded page shows the tab chosen before");
  else fail(`after another host took over the page shows ${afterTakeover}, not ${first}`);
} catch (e) {
  fail(String(e && e.stack ? e.stack : e));
  await logOpenPages(browser, "host-start", () => ({
    host: document.getElementById("host-state")?.textContent,
    status: document.querySelector(".page-status")?.textContent,
    panes: [...document.querySelectorAll(".terminal-pane")].map((p) => [p.getAttribute("data-session-id"), p.className,
      [...(p.querySelector(".xterm-rows")?.children ?? [])].map((r) => r.textContent).join("\n").trimEnd().slice(-300)]),
    focus: document.activeElement?.className,
  }));
} finally {
  await browser.close();
}

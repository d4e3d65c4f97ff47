// Drives the test bridge's page (the program's own build of it) in headless Chromium (Debian's
// /usr/bin/chromium through playwright-core): no host at first, so the page shows "missing"; its
// Start host button starts a real host ("connected"); a line typed into the terminal runs in the
// project's first session and its output shows in the terminal. A /bridge link with a wrong token
// is refused with 403.
//
// node page_in_chromium.mjs URL   (the URL `ui_bridge --print-url` printed)
// Prints one "page: …" line per step; exits 0 when every step passed, 1 otherwise.
import http from "node:http";
import { launchChromium, reporter } from "./chromium_steps.mjs";

const url = new URL(process.argv[2]);
const { step, fail } = reporter("page");

// The status of a WebSocket upgrade request to `path` on the bridge.
function upgradeStatus(path) {
  return new Promise((resolve) => {
    const request = http.get({
      host: url.hostname, port: url.port, path,
      headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" },
    });
    request.on("response", (response) => { response.resume(); resolve(response.statusCode); });
    request.on("upgrade", (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.on("error", (e) => resolve("error " + e.message));
  });
}

const label = url.searchParams.get("label");
const token = url.searchParams.get("token");
const wrong = (token.endsWith("0") ? token.slice(0, -1) + "1" : token.slice(0, -1) + "0");
const refused = await upgradeStatus(`/bridge?label=${label}&token=${wrong}`);
if (refused === 403) step("a wrong token is refused with 403");
else fail(`a wrong token got ${refused}`);

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const timeout = 60_000;
  await page.goto(url.href);
  const hostState = page.locator("#host-state");
  await hostState.filter({ hasText: /^missing$/ }).waitFor({ timeout });
  step("the host is missing");
  await page.locator("#start-host").click();
  await hostState.filter({ hasText: /^connected$/ }).waitFor({ timeout });
  step("Start host connected it");

  // The terminal has its session once it takes the focus.
  await page.waitForFunction(() => {
    const active = document.activeElement;
    return !!active && active.classList.contains("xterm-helper-textarea") &&
      !!active.closest(".terminal-pane.is-visible.is-active");
  }, null, { timeout });
  await page.keyboard.type("echo pellora-$((6*7))");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => {
    const rows = document.querySelector(".terminal-pane.is-visible .xterm-rows");
    return !!rows && /^pellora-42\s*$/m.test([...rows.children].map((r) => r.textContent).join("\n"));
  }, null, { timeout });
  step("the pane shows pellora-42");
} catch (e) {
  fail(String(e && e.message ? e.message : e));
} finally {
  await browser.close();
}

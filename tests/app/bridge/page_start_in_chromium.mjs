// The page in headless Chromium through the test bridge, with a stored "light" window theme and a
// stored zoom of 110: when the page first renders into its root, the document already carries the
// light theme (root attribute, colour scheme, theme colour, background) and what is painted behind
// the title bar and the status line (the first opaque background from the element on show there
// up to the root) is the light theme's too; the first command the page sends is the web view's zoom
// factor 1.1.
//
// node page_start_in_chromium.mjs URL
// Prints one "start: …" line per step; exits 0 when every step passed, 1 otherwise.
import { launchChromium, reporter, timeout } from "./chromium_steps.mjs";

const url = new URL(process.argv[2]);
const { step, fail } = reporter("start");

const browser = await launchChromium();

try {
  // The system prefers dark, so "light" can only come from the stored preference.
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, colorScheme: "dark" });
  await context.addInitScript(() => {
    // Every command the page sends, in order.
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const message = JSON.parse(data);
        if (message.t === "invoke") window.__sent.push({ cmd: message.cmd, args: message.args });
      } catch {
        // not a command
      }
      return send.call(this, data);
    };
    // The document as it was when the page first rendered into its root.
    const observer = new MutationObserver(() => {
      const root = document.getElementById("root");
      if (!root || !root.firstElementChild || window.__firstRender) return;
      const html = document.documentElement;
      // The background painted behind the middle of an element's box, as far as styles tell.
      const paintedBehind = (selector) => {
        const box = document.querySelector(selector)?.getBoundingClientRect();
        if (!box || box.width === 0 || box.height === 0) return `no ${selector} on show`;
        for (let e = document.elementFromPoint(box.left + box.width * 0.6, box.top + box.height / 2); e; e = e.parentElement) {
          const colour = getComputedStyle(e).backgroundColor;
          if (colour !== "transparent" && !/^rgba\(.*, 0\)$/.test(colour)) return colour;
        }
        return "nothing";
      };
      window.__firstRender = {
        theme: html.getAttribute("data-theme"),
        colorScheme: html.style.colorScheme,
        themeColour: document.querySelector('meta[name="theme-color"]')?.getAttribute("content") ?? null,
        background: getComputedStyle(html).backgroundColor,
        titleBar: paintedBehind(".page-titlebar"),
        statusLine: paintedBehind(".page-status"),
      };
      observer.disconnect();
    });
    observer.observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  page.on("pageerror", (e) => fail("page error: " + e.message));
  await page.goto(url.href);
  await page.evaluate(() => {
    localStorage.setItem("pellora.desktop.theme.v1", "light");
    localStorage.setItem("pellora.zoom", "110");
  });
  await page.reload();
  await page.waitForFunction(() => !!window.__firstRender && window.__sent.length > 0, null, { timeout });
  const first = await page.evaluate(() => window.__firstRender);
  if (first.theme === "light" && first.colorScheme === "light" && first.themeColour === "#ececef" &&
      first.background === "rgb(236, 236, 239)") {
    step("a stored light theme is on the document when the page first renders");
  } else {
    fail(`at the first render the document showed ${JSON.stringify(first)}`);
  }
  if (first.titleBar === "rgb(236, 236, 239)" && first.statusLine === "rgb(236, 236, 239)") {
    step("the title bar and the status line are painted in the light theme at the first render");
  } else {
    fail(`at the first render the title bar was painted ${first.titleBar} and the status line ${first.statusLine}`);
  }
  const sent = await page.evaluate(() => window.__sent);
  if (sent[0]?.cmd === "__window.setZoom" && sent[0]?.args?.zoom === 1.1 &&
      sent.filter((s) => s.cmd === "__window.setZoom").length === 1) {
    step("a stored zoom of 110 is the first thing the page asks of its window: zoom factor 1.1");
  } else {
    fail(`the page sent ${JSON.stringify(sent.slice(0, 5))}`);
  }
} catch (e) {
  fail(String(e && e.stack ? e.stack : e));
} finally {
  await browser.close();
}

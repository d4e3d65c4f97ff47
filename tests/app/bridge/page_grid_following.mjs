// The page (a test build) in headless Chromium at 800x600 through the test bridge, with a real host,
// keeper and bash, and a second viewer of the same session played over a bridge WebSocket of its own
// (another window label), since one project's desktop windows never attach one session twice:
//  - the viewer claims 200x60: bash sees "60 200" (asked by a gridless write, which claims
//    nothing), the page's font shrinks below 14 px and the whole 200x60 grid fits the pane's box;
//  - a click in the pane claims the grid back: bash sees the pane's own fitting grid again and the
//    font returns to 14 px;
//  - a hidden, inactive pane answers the cursor-position query its shell prints, and the answer
//    reaches the shell, but keys fed to its terminal go nowhere.
//
// node page_grid_following.mjs URL
// Prints one "grid: …" line per step; exits 0 when every step passed, 1 otherwise.
import {
  lastViewport, launchChromium, logOpenPages, openConnectedPage, paneText, reporter, shownSession, timeout, traces, waitLine, waitPrompt,
} from "./chromium_steps.mjs";

const url = new URL(process.argv[2]);
const { step, fail } = reporter("grid");

const browser = await launchChromium();

// ---- helpers run in the page ----
const paneReady = (page, id) =>
  page.waitForFunction((id) => {
    const pane = window.__pelloraTest?.panes?.[id];
    return !!pane && !pane.loading();
  }, id, { timeout });
const lastMatch = async (page, id, pattern) =>
  (await paneText(page, id)).split("\n").map((l) => pattern.exec(l.trimEnd())).filter(Boolean).at(-1) ?? null;

// What a pane shows: its terminal's grid and font, and whether the drawn screen lies inside the
// pane's box (the pane less its padding).
const paneView = (page, id) =>
  page.evaluate((id) => {
    const test = window.__pelloraTest.panes[id];
    const pane = document.querySelector(`.terminal-pane[data-session-id="${id}"]`);
    const screen = pane.querySelector(".xterm-screen").getBoundingClientRect();
    const box = pane.getBoundingClientRect();
    const style = getComputedStyle(pane);
    const inner = {
      left: box.left + parseFloat(style.paddingLeft),
      top: box.top + parseFloat(style.paddingTop),
      right: box.right - parseFloat(style.paddingRight),
      bottom: box.bottom - parseFloat(style.paddingBottom),
    };
    // Font sizes go in hundredths of a pixel: the drawn grid may overrun the box by a fraction of one.
    const slack = 1;
    return {
      grid: test.grid(),
      font: test.fontSize(),
      screen: { width: screen.width, height: screen.height },
      box: { width: inner.right - inner.left, height: inner.bottom - inner.top },
      fits: screen.left >= inner.left - slack && screen.top >= inner.top - slack &&
        screen.right <= inner.right + slack && screen.bottom <= inner.bottom + slack &&
        screen.width > 0 && screen.height > 0,
      visible: pane.classList.contains("is-visible"),
      active: pane.classList.contains("is-active"),
    };
  }, id);

// The other viewer: a bridge WebSocket of its own, opened from the page's origin, that sends
// commands and waits for their answers.
async function openViewer(page, label) {
  await page.evaluate(async (label) => {
    const token = new URLSearchParams(location.search).get("token");
    const socket = new WebSocket(`ws://${location.host}/bridge?label=${encodeURIComponent(label)}&token=${token}`);
    const waiting = new Map();
    let counter = 0;
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      const waiter = waiting.get(message.id);
      if (!waiter || (message.t !== "result" && message.t !== "error")) return;
      waiting.delete(message.id);
      if (message.t === "result") waiter.resolve(message.ok);
      else waiter.reject(new Error(message.err));
    };
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error("the viewer's socket did not open"));
    });
    window.__viewer = {
      invoke(cmd, args) {
        const id = ++counter;
        return new Promise((resolve, reject) => {
          waiting.set(id, { resolve, reject });
          socket.send(JSON.stringify({ t: "invoke", id, cmd, args }));
        });
      },
    };
  }, label);
  return {
    invoke: (cmd, args) => page.evaluate(([cmd, args]) => window.__viewer.invoke(cmd, args), [cmd, args]),
    // Typed by the viewer without a grid: this claims nothing.
    type: (sessionId, data) =>
      page.evaluate(([sessionId, data]) => window.__viewer.invoke("write_session", { sessionId, data }), [sessionId, data]),
  };
}

try {
  const { page } = await openConnectedPage(browser, url, fail);
  const id = await shownSession(page);
  await paneReady(page, id);
  await waitPrompt(page, id);
  // The pane's own grid: the one it announced, once the host has given it to the session.
  const fitted = lastViewport(await traces(page), id);
  if (!fitted) throw new Error("the pane announced no viewport");
  await page.waitForFunction(
    ([id, cols, rows]) => {
      const pane = window.__pelloraTest.panes[id];
      return pane.grid().cols === cols && pane.grid().rows === rows && pane.fontSize() === 14;
    },
    [id, fitted.cols, fitted.rows],
    { timeout },
  );
  const own = await paneView(page, id);
  step(`the page shows session ${id} at its own grid ${own.grid.cols}x${own.grid.rows}`);
  const viewer = await openViewer(page, "terminal-viewer");

  // ---- another viewer claims a larger grid ----
  await viewer.invoke("resize_session", { sessionId: id, cols: 200, rows: 60, claim: true });
  await page.waitForFunction((id) => {
    const pane = window.__pelloraTest.panes[id];
    const grid = pane.grid();
    return grid.cols === 200 && grid.rows === 60 && pane.fontSize() < 14;
  }, id, { timeout });
  await viewer.type(id, 'echo "follow-$(stty size)"\r');
  await waitLine(page, id, /^follow-\d+ \d+$/);
  await waitPrompt(page, id);
  const followed = (await lastMatch(page, id, /^follow-(\d+ \d+)$/))?.[1];
  const big = await paneView(page, id);
  if (followed === "60 200" && big.font < 14 && big.fits && big.grid.cols === 200 && big.grid.rows === 60) {
    step(`after another viewer's claim stty size gives 60 200, the font is ${big.font} px and the grid fits the pane`);
  } else {
    fail(`after another viewer's claim: stty size ${JSON.stringify(followed)}, pane ${JSON.stringify(big)}`);
  }

  // ---- a click claims the grid back ----
  const mark = (await traces(page)).length;
  const screenBox = await page.locator(`.terminal-pane[data-session-id="${id}"] .xterm-screen`).boundingBox();
  await page.mouse.click(screenBox.x + screenBox.width / 4, screenBox.y + screenBox.height / 4);
  await page.waitForFunction(
    ([id, mark]) => (window.__pelloraTest.traces ?? []).slice(mark).some((l) => l.startsWith(`viewport session=${id} cols=`) && l.endsWith(" (forced)")),
    [id, mark],
    { timeout },
  );
  const claim = (await traces(page)).slice(mark).find((l) => l.startsWith(`viewport session=${id} cols=`) && l.endsWith(" (forced)"));
  const [, claimCols, claimRows] = /cols=(\d+) rows=(\d+)/.exec(claim).map(Number);
  await page.waitForFunction(
    ([id, cols, rows]) => {
      const pane = window.__pelloraTest.panes[id];
      const grid = pane.grid();
      return grid.cols === cols && grid.rows === rows && pane.fontSize() === 14;
    },
    [id, claimCols, claimRows],
    { timeout },
  );
  await viewer.type(id, 'echo "claimed-$(stty size)"\r');
  await waitLine(page, id, /^claimed-\d+ \d+$/);
  await waitPrompt(page, id);
  const claimed = (await lastMatch(page, id, /^claimed-(\d+) (\d+)$/))?.slice(1).map(Number);
  const back = await paneView(page, id);
  if (claimCols === own.grid.cols && claimRows === own.grid.rows && claimed?.[0] === claimRows &&
      claimed?.[1] === claimCols && back.font === 14 && back.fits) {
    step(`a click in the pane claims it back and stty size follows the pane's grid ${claimCols}x${claimRows}`);
  } else {
    fail(`after the click: claimed ${claimCols}x${claimRows} (the pane fits ${own.grid.cols}x${own.grid.rows}), ` +
      `stty size ${JSON.stringify(claimed)}, pane ${JSON.stringify(back)}`);
  }

  // ---- a hidden, inactive pane ----
  const state = await page.evaluate(() => window.pellora.getState());
  const created = await viewer.invoke("create_session", { projectId: state.currentProjectId, shellId: null, cols: 80, rows: 24 });
  const hidden = created.id;
  await page.waitForFunction((hidden) => !!document.querySelector(`.terminal-tab[data-session-id="${hidden}"]`), hidden, { timeout });
  await page.locator(`.terminal-tab[data-session-id="${id}"]`).click();
  await page.waitForFunction(
    ([id, hidden]) => {
      const shown = document.querySelector(`.terminal-pane[data-session-id="${id}"]`);
      const other = document.querySelector(`.terminal-pane[data-session-id="${hidden}"]`);
      return !!shown && !!other && shown.classList.contains("is-active") && !other.classList.contains("is-visible") &&
        !other.classList.contains("is-active");
    },
    [id, hidden],
    { timeout },
  );
  await paneReady(page, hidden);
  await waitPrompt(page, hidden);
  // Every write of the page, from here on.
  await page.evaluate(() => {
    window.__writes = [];
    const write = window.pellora.write.bind(window.pellora);
    window.pellora.write = (sessionId, data, ...rest) => {
      window.__writes.push({ sessionId, data });
      return write(sessionId, data, ...rest);
    };
  });
  // The shell asks where the cursor is and prints what came back.
  await viewer.type(hidden, "stty -echo -icanon; printf '\\033[6n'; IFS= read -r -d R -t 30 cpr; stty echo icanon; " +
    'echo "cpr-${cpr#*\\[}"\r');
  await waitLine(page, hidden, /^cpr-/);
  await waitPrompt(page, hidden);
  const heard = (await lastMatch(page, hidden, /^cpr-(.*)$/))?.[1];
  const answers = await page.evaluate((hidden) => window.__writes.filter((w) => w.sessionId === hidden).map((w) => w.data), hidden);
  const answer = /^\x1b\[(\d+);(\d+)R$/.exec(answers[0] ?? "");
  const view = await paneView(page, hidden);
  if (answers.length === 1 && answer && heard === `${answer[1]};${answer[2]}` && !view.visible && !view.active) {
    step(`a hidden, inactive pane answers the cursor query with ESC[${heard}R and the shell reads it`);
  } else {
    fail(`the hidden pane sent ${JSON.stringify(answers)} and its shell read ${JSON.stringify(heard)} (pane ${JSON.stringify(view)})`);
  }

  // Keys fed to the hidden pane's terminal are not sent.
  await page.evaluate((hidden) => window.__pelloraTest.panes[hidden].feed("echo fed-$((6*7))\r"), hidden);
  // Whatever the page sent went out before this answer came back.
  await page.evaluate(() => window.pellora.getState());
  await viewer.type(hidden, "echo after-$((6*7))\r");
  await waitLine(page, hidden, /^after-42$/);
  await waitPrompt(page, hidden);
  const sent = await page.evaluate((hidden) => window.__writes.filter((w) => w.sessionId === hidden).map((w) => w.data), hidden);
  const ran = (await paneText(page, hidden)).split("\n").some((l) => l.trimEnd() === "fed-42");
  if (sent.length === 1 && !ran) step("keys fed to the hidden pane's terminal are dropped");
  else fail(`keys fed to the hidden pane: the page sent ${JSON.stringify(sent)}; the shell ran them: ${ran}`);
} catch (e) {
  fail(String(e && e.stack ? e.stack : e));
  await logOpenPages(browser, "grid", () => ({
    host: document.getElementById("host-state")?.textContent,
    panes: Object.entries(window.__pelloraTest?.panes ?? {}).map(([id, p]) => [id, p.loading(), p.grid(), p.fontSize(), p.text().trimEnd().slice(-400)]),
    traces: (window.__pelloraTest?.traces ?? []).slice(-20),
  }));
} finally {
  await browser.close();
}

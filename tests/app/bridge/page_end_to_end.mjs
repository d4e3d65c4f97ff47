// The page (a test build) end to end in headless Chromium at 800x600 through the test bridge, with
// a real host, keeper and bash:
//  - `stty size` equals the grid the terminal fits into its pane;
//  - `echo pellora-$((6*7))` shows pellora-42, and another window's page hears none of it;
//  - a page reloaded, and a view remounted, while `seq 1 30000` runs: every number once, in
//    order, and the chunks written after the attach reply run on from its end without a gap;
//  - a view remounted at rest asks for a delta and shows the same screen;
//  - resizing the page to 1000x700 announces one viewport and `stty size` follows;
//  - after `kill -9` of the host the page, reloaded, keeps its last 20 rows;
//  - a view of a session the host does not know writes the failure line and nothing more.
//
// node page_end_to_end.mjs URL HEADLESS_LOG
// Prints one "e2e: …" line per step; exits 0 when every step passed, 1 otherwise.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import {
  lastViewport, launchChromium, logOpenPages, openConnectedPage, reporter, shownSession, timeout, traces, waitLine, waitPrompt,
} from "./chromium_steps.mjs";

const url = new URL(process.argv[2]);
const headlessLog = process.argv[3];
const { step, fail } = reporter("e2e");

const browser = await launchChromium();

// ---- helpers run in the page ----
const paneReady = (page, id) =>
  page.waitForFunction((id) => {
    const pane = window.__pelloraTest?.panes?.[id];
    const input = document.activeElement;
    return !!pane && !pane.loading() && !!input && input.classList.contains("xterm-helper-textarea");
  }, id, { timeout });
const lines = (page, id) =>
  page.evaluate((id) => window.__pelloraTest.panes[id].text().split("\n").map((l) => l.trimEnd()), id);
const typeLine = async (page, text) => {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
};
// The grid bash sees, printed under a tag of its own.
async function sttySize(page, id, tag) {
  await typeLine(page, `echo ${tag}-$(stty size | tr ' ' x)`);
  const re = new RegExp(`^${tag}-(\\d+)x(\\d+)$`);
  await waitLine(page, id, re);
  await waitPrompt(page, id);
  const found = (await lines(page, id)).map((l) => re.exec(l)).filter(Boolean).at(-1);
  return { rows: Number(found[1]), cols: Number(found[2]) };
}
const grid = (page, id) => page.evaluate((id) => window.__pelloraTest.panes[id].grid(), id);
// Every number of 1..n exactly once and in order between the lines `start` and `end`.
function checkSequence(all, start, end, n) {
  const from = all.indexOf(start);
  const to = all.indexOf(end, from + 1);
  if (from < 0 || to < 0) return `the lines ${start} .. ${end} are not both on screen`;
  const numbers = all.slice(from + 1, to);
  if (numbers.length !== n) return `${numbers.length} lines between ${start} and ${end}, expected ${n}`;
  for (let i = 0; i < n; i++) {
    if (numbers[i] !== String(i + 1)) return `line ${i + 1} after ${start} is ${JSON.stringify(numbers[i])}`;
  }
  return null;
}
// The chunks written after the last attach reply of `id` among `list` start at its end and run on
// without a gap or an overlap (there may be none when the output ended before the reply).
function checkContiguous(list, id) {
  let at = -1;
  list.forEach((l, i) => {
    if (l.startsWith(`buffer session=${id} `)) at = i;
  });
  if (at < 0) return "no attach reply was traced";
  let next = Number(/ end=(\d+)/.exec(list[at])[1]);
  let written = 0;
  const chunk = new RegExp(`^(?:pend|out) session=${id} off=(\\d+) len=(\\d+) upTo=`);
  for (const l of list.slice(at + 1)) {
    const m = chunk.exec(l);
    if (!m) continue;
    if (Number(m[1]) !== next) return `a chunk at ${m[1]} where ${next} was next`;
    next += Number(m[2]);
    written += 1;
  }
  chunksAfterReply = written;
  return null;
}
let chunksAfterReply = 0;
function hostPid() {
  const text = fs.readFileSync(headlessLog, "utf8");
  const all = [...text.matchAll(/pid (\d+) owns the host after \d+ms/g)];
  return all.length ? Number(all.at(-1)[1]) : null;
}
// SIGKILL to the host `pid` through a pidfd, taken while that pid is a host writing this test's
// log (its state folder holds the log): a host that had ended and left its pid to another process
// is never signalled. Node has no pidfds; Debian's Python does. True when the signal went.
function killHost(pid) {
  const script = `
import os, select, signal, sys
pid, log = int(sys.argv[1]), sys.argv[2]
fd = os.pidfd_open(pid)
env = open(f"/proc/{pid}/environ", "rb").read().split(b"\\0")
args = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\\0")
states = [e[len(b"XDG_STATE_HOME="):].decode() for e in env if e.startswith(b"XDG_STATE_HOME=")]
ours = b"--host" in args and any(log.startswith(s.rstrip("/") + "/") for s in states if s)
# Read while the pidfd held it: true of this process only if it has not ended since.
if not ours or select.select([fd], [], [], 0)[0]:
    sys.exit(1)
signal.pidfd_send_signal(fd, signal.SIGKILL)
`;
  try {
    execFileSync("/usr/bin/python3", ["-c", script, String(pid), headlessLog], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

try {
  const { context, page } = await openConnectedPage(browser, url, fail);
  const id = await shownSession(page);
  await paneReady(page, id);
  await waitPrompt(page, id);
  step(`the page shows session ${id}`);

  // The grid.
  const size = await sttySize(page, id, "size1");
  const shown = await grid(page, id);
  const announced = lastViewport(await traces(page), id);
  if (size.cols === shown.cols && size.rows === shown.rows && announced && announced.cols === shown.cols &&
      announced.rows === shown.rows) {
    step(`stty size gives the pane's grid ${shown.cols}x${shown.rows}`);
  } else {
    fail(`stty size ${JSON.stringify(size)}, terminal ${JSON.stringify(shown)}, announced ${JSON.stringify(announced)}`);
  }

  await typeLine(page, "echo pellora-$((6*7))");
  await waitLine(page, id, /^pellora-42$/);
  await waitPrompt(page, id);
  step("the pane shows pellora-42");

  // A reload during output.
  await typeLine(page, "echo start-A; seq 1 30000; echo end-A");
  await waitLine(page, id, /^start-A$/);
  await page.reload();
  await paneReady(page, id);
  await waitLine(page, id, /^end-A$/);
  await waitPrompt(page, id);
  let problem = checkSequence(await lines(page, id), "start-A", "end-A", 30000) ?? checkContiguous(await traces(page), id);
  if (problem) fail("after a reload: " + problem);
  else step(`a page reloaded during seq 1 30000 shows each number once, in order (${chunksAfterReply} chunks after the reply)`);

  // A remount during output.
  await typeLine(page, "echo start-B; seq 1 30000; echo end-B");
  await waitLine(page, id, /^start-B$/);
  let mark = (await traces(page)).length;
  await page.evaluate((id) => window.__pelloraTest.remount(id), id);
  await page.waitForFunction(
    ([id, mark]) => (window.__pelloraTest.traces ?? []).slice(mark).some((l) => l.startsWith(`buffer session=${id} `)),
    [id, mark],
    { timeout },
  );
  await paneReady(page, id);
  await waitLine(page, id, /^end-B$/);
  await waitPrompt(page, id);
  problem = checkSequence(await lines(page, id), "start-B", "end-B", 30000) ?? checkContiguous((await traces(page)).slice(mark), id);
  if (problem) fail("after a remount: " + problem);
  else step(`a view remounted during seq 1 30000 shows each number once, in order (${chunksAfterReply} chunks after the reply)`);

  // A remount at rest asks only for what it missed, and its screen is intact.
  await typeLine(page, "echo at-rest");
  await waitLine(page, id, /^at-rest$/);
  await waitPrompt(page, id);
  // The last 200 lines (the oldest lines of a full scrollback may differ in where it was cut).
  const screen = (await lines(page, id)).join("\n").trimEnd().split("\n").slice(-200).join("\n");
  mark = (await traces(page)).length;
  await page.evaluate((id) => window.__pelloraTest.remount(id), id);
  await page.waitForFunction(
    ([id, mark]) => (window.__pelloraTest.traces ?? []).slice(mark).some((l) => l.startsWith(`buffer session=${id} `)),
    [id, mark],
    { timeout },
  );
  await paneReady(page, id);
  const reply = (await traces(page)).slice(mark).find((l) => l.startsWith(`buffer session=${id} `));
  const again = (await lines(page, id)).join("\n").trimEnd().split("\n").slice(-200).join("\n");
  const differ = [...again].findIndex((c, i) => c !== screen[i]);
  if (!/ delta from=\d+ /.test(reply)) fail(`the view remounted at rest was answered: ${reply}`);
  else if (again !== screen) {
    fail(`the view remounted at rest shows ${again.length} characters where ${screen.length} were; from ${differ}: ` +
      `${JSON.stringify(again.slice(differ - 40, differ + 80))} where ${JSON.stringify(screen.slice(differ - 40, differ + 80))} was`);
  }
  else step("a view remounted at rest takes a delta and its screen is intact");

  // A larger page: one announcement, and bash follows.
  const before = (await traces(page)).length;
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.waitForFunction(
    ([id, before]) => window.__pelloraTest.traces.slice(before).some((l) => l.startsWith(`viewport session=${id} cols=`)),
    [id, before],
    { timeout },
  );
  const bigger = await sttySize(page, id, "size2");
  const sent = (await traces(page)).slice(before).filter((l) => l.startsWith(`viewport session=${id} cols=`));
  const now = await grid(page, id);
  if (sent.length === 1 && bigger.cols === now.cols && bigger.rows === now.rows &&
      (now.cols > shown.cols || now.rows > shown.rows)) {
    step(`resizing to 1000x700 sends one resize and stty size follows (${now.cols}x${now.rows})`);
  } else {
    fail(`after resizing: ${JSON.stringify(sent)}, stty ${JSON.stringify(bigger)}, terminal ${JSON.stringify(now)}`);
  }

  // The host killed: the page reloads and keeps its last rows.
  await typeLine(page, "for i in $(seq 1 30); do echo row-$i; done; echo rows-done");
  await waitLine(page, id, /^rows-done$/);
  await waitPrompt(page, id);
  const tail = (await lines(page, id)).join("\n").trimEnd().split("\n").slice(-20);
  const pid = hostPid();
  if (!pid) throw new Error("no host pid in the headless log");
  const reloaded = page.waitForEvent("load", { timeout });
  if (!killHost(pid)) throw new Error(`host ${pid} of the headless log no longer runs`);
  await reloaded;
  await paneReady(page, id);
  await page.waitForFunction(
    ([id, last]) => window.__pelloraTest.panes[id].text().trimEnd().endsWith(last),
    [id, tail.at(-1)],
    { timeout },
  ).catch(() => {});
  const kept = (await lines(page, id)).join("\n").trimEnd().split("\n").slice(-20);
  if (JSON.stringify(kept) === JSON.stringify(tail)) step("after kill -9 of the host the reloaded page keeps its last 20 rows");
  else fail(`after kill -9 of the host: ${JSON.stringify(kept)} where ${JSON.stringify(tail)} was`);

  // Another window's page, listening for output (last: the bridge keeps its window, which a new
  // host may bind to this project instead).
  const otherUrl = new URL(url.href);
  otherUrl.searchParams.set("label", "terminal-other-window");
  const other = await context.newPage();
  await other.goto(otherUrl.href);
  await other.waitForFunction(() => !!window.pellora, null, { timeout });
  await other.evaluate(() => {
    window.__heard = [];
    window.pellora.onData((sessionId) => window.__heard.push(sessionId));
  });

  await typeLine(page, "echo heard-$((6*7))");
  await waitLine(page, id, /^heard-42$/);
  await other.evaluate(() => window.pellora.getState().catch(() => null));
  const heard = await other.evaluate((id) => window.__heard.filter((s) => s === id).length, id);
  if (heard === 0) step("another window's page hears none of this window's output");
  else fail(`another window's page heard ${heard} output events of ${id}`);
  await other.close();

  // A session the host does not know.
  await page.evaluate(() => window.__pelloraTest.showPane("no-such-session"));
  await page.waitForFunction(() => {
    const pane = window.__pelloraTest.panes["no-such-session"];
    return !!pane && !pane.loading();
  }, null, { timeout });
  await page.evaluate(() => window.pellora.getState());
  const written = await page.evaluate(() => window.__pelloraTest.panes["no-such-session"].written());
  const expected = "\r\n\x1b[31mCould not attach terminal: Terminal session not found.\x1b[0m\r\n";
  if (written === expected) step("a failed attach writes the failure line and nothing more");
  else fail(`a failed attach wrote ${JSON.stringify(written)}`);
} catch (e) {
  fail(String(e && e.stack ? e.stack : e));
  // What the page showed, for the failure.
  await logOpenPages(browser, "e2e", async () => ({
    host: document.getElementById("host-state")?.textContent,
    panes: Object.entries(window.__pelloraTest?.panes ?? {}).map(([id, p]) => [id, p.loading(), p.text().trimEnd().slice(-400)]),
    focus: document.activeElement?.className,
    traces: (window.__pelloraTest?.traces ?? []).slice(-15),
    state: await window.pellora.getState().then(
      (st) => ({ project: st.currentProjectId, sessions: (st.sessions ?? []).map((x) => [x.id, x.projectId]) }),
      (error) => String(error),
    ),
  }));
} finally {
  await browser.close();
}

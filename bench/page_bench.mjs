// Shared by the page benchmarks (page_output.mjs, keystroke_latency.mjs): a scratch user whose
// host, keeper and bash run behind the test bridge serving the program's own page, and the
// reference: a bare xterm page (same widget, options and Chromium) fed by a loopback
// python3-websockets server (xterm_page_server.py).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.dirname(here);

// A scratch folder; at exit every process running from inside it goes and the folder with it.
export function scratch(stem) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), stem + "-"));
  const sweep = () => {
    for (let round = 0; round < 50; round++) {
      let found = false;
      for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        let exe = "";
        try {
          exe = fs.readlinkSync(`/proc/${entry}/exe`);
        } catch {
          continue;
        }
        if (exe.startsWith(work + "/")) {
          found = true;
          try {
            process.kill(Number(entry), "SIGKILL");
          } catch {}
        }
      }
      if (!found) break;
    }
    fs.rmSync(work, { recursive: true, force: true });
  };
  process.on("exit", sweep);
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));
  return work;
}

export const load = () => os.loadavg().map((n) => n.toFixed(2)).join(" ");

// Without WebGL (headless Chromium would give a software one): both pages draw with the DOM
// renderer, whose rows show when a text is on screen.
export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-3d-apis", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// Runs a bench in a browser of its own between two lines of the machine's load; a failure is
// printed and sets the exit code. Exits when done (the bridge and servers it started go with it).
export async function runInBrowser(body) {
  console.log(`load before: ${load()}`);
  const browser = await launchBrowser();
  try {
    await body(browser);
  } catch (error) {
    console.log(`failed: ${error && error.stack ? error.stack : error}`);
    process.exitCode = 1;
  } finally {
    await browser.close();
    console.log(`load after: ${load()}`);
    process.exit(process.exitCode ?? 0);
  }
}

// A test build of the page (its `window.__pelloraTest` hooks included) in `work`; resolves with
// its folder.
export async function buildTestPage(work) {
  const out = path.join(work, "web");
  await build({
    configFile: path.join(root, "vite.config.ts"), mode: "test", logLevel: "error",
    build: { outDir: out, emptyOutDir: true },
  });
  return out;
}

// The test bridge on the build's page (or on `pageDir`) with a real host for a scratch user;
// resolves with its URL.
export async function startBridge(buildDir, work, pageDir = path.join(buildDir, "web")) {
  const exe = path.join(buildDir, "pellora");
  const bridge = path.join(buildDir, "tests/app/ui_bridge");
  for (const file of [exe, bridge, path.join(pageDir, "index.html")]) {
    if (!fs.existsSync(file)) throw new Error(`no ${file}: build the project first (deps/build.sh)`);
  }
  fs.copyFileSync(exe, path.join(work, "pellora"));
  fs.chmodSync(path.join(work, "pellora"), 0o755);
  const user = path.join(work, "user");
  for (const dir of ["run", "data/pellora", "state", "config", "app", "home"]) {
    fs.mkdirSync(path.join(user, dir), { recursive: true, mode: 0o700 });
  }
  fs.writeFileSync(path.join(user, "data/pellora/client.json"), '{\n  "dontAsk": true\n}');
  const env = {
    XDG_RUNTIME_DIR: `${user}/run`, XDG_DATA_HOME: `${user}/data`, XDG_STATE_HOME: `${user}/state`,
    XDG_CONFIG_HOME: `${user}/config`, PELLORA_DATA_DIR: `${user}/app`, HOME: `${user}/home`,
    PATH: "/usr/bin:/bin", SHELL: "/bin/bash", LANG: "C.UTF-8", UI_BRIDGE_PELLORA: path.join(work, "pellora"),
  };
  const child = spawn(bridge, ["127.0.0.1:0", "--print-url", "--keep-environment", "--page", pageDir], {
    env, stdio: ["ignore", "pipe", fs.openSync(path.join(work, "ui_bridge.err"), "w")],
  });
  // The bridge runs from the build, outside the scratch folder's sweep.
  process.on("exit", () => child.kill("SIGKILL"));
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`ui_bridge ended with ${code}`)));
  });
  return { url, child };
}

// The page through the bridge, its host started and its terminal focused at a bash prompt.
export async function openPellora(browser, url) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(url);
  const timeout = 120_000;
  const hostState = page.locator("#host-state");
  await hostState.filter({ hasText: /^(missing|connected)$/ }).waitFor({ timeout });
  if ((await hostState.textContent()) === "missing") await page.locator("#start-host").click();
  await page.waitForFunction(() => {
    const input = document.activeElement;
    const rows = document.querySelector(".terminal-pane.is-visible .xterm-rows");
    return !!input && input.classList.contains("xterm-helper-textarea") && !!rows && /[$#]\s*$/m.test(rows.textContent.replace(/\u00a0/g, ' '));
  }, null, { timeout });
  return page;
}

// Serves the files of a built page on 127.0.0.1; resolves with its origin ("http://127.0.0.1:PORT/")
// and the server.
export async function serveFolder(out) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = path.join(out, name === "/" ? "index.html" : name);
    if (!file.startsWith(out) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) return response.writeHead(404).end();
    response.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}/`, server };
}

// The reference page, built once and served on loopback; `socket` is the server's ws URL.
export async function openReference(browser, work, socket, grid) {
  const out = path.join(work, "xterm_page");
  await build({
    configFile: false, root: path.join(here, "xterm_page"), base: "./", logLevel: "error",
    define: { __PELLORA_TEST__: "false" },
    build: { outDir: out, emptyOutDir: true, target: "es2022" },
  });
  const { origin, server } = await serveFolder(out);
  server.unref();
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(`${origin}?socket=${encodeURIComponent(socket)}&cols=${grid.cols}&rows=${grid.rows}`);
  await page.waitForFunction(() => window.referenceReady === true, null, { timeout: 60_000 });
  return page;
}

// The reference server: `stream FILE` sends FILE in 8 KiB binary messages once the page says "go";
// `pty COLSxROWS` runs `cat` in a raw PTY behind the socket. Resolves with its ws URL.
export async function startReferenceServer(work, args) {
  const probe = spawnSync("/usr/bin/python3", ["-c", "import websockets"]);
  if (probe.status !== 0) throw new Error("python3-websockets is not installed (deps/apt.txt)");
  const child = spawn("/usr/bin/python3", ["-B", path.join(here, "xterm_page_server.py"), ...args], {
    stdio: ["ignore", "pipe", fs.openSync(path.join(work, "reference.err"), "w")],
  });
  process.on("exit", () => child.kill("SIGKILL"));
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the reference server ended with ${code}`)));
  });
  return line.trim();
}

// The grid bash sees in the Pellora page.
export async function paneGrid(page) {
  await page.keyboard.type("echo grid-$(stty size | tr ' ' x)");
  await page.keyboard.press("Enter");
  const handle = await page.waitForFunction(() => {
    const rows = document.querySelector(".terminal-pane.is-visible .xterm-rows");
    for (const row of rows ? [...rows.children] : []) {
      const m = /^grid-(\d+)x(\d+)\s*$/.exec(row.textContent.replace(/\u00a0/g, " "));
      if (m) return { rows: Number(m[1]), cols: Number(m[2]) };
    }
    return null;
  }, null, { timeout: 60_000 });
  return handle.jsonValue();
}

// Which renderer draws the terminal in `page`.
export const rendererOf = (page) =>
  page.evaluate(() => (document.querySelector(".xterm-screen canvas") ? "webgl" : "dom"));

// Runs `act` while the page counts its longest gap between animation frames; resolves with the
// act's result and that gap in ms.
export async function withStallWatch(page, act) {
  await page.evaluate(() => {
    const watch = { last: performance.now(), longest: 0, on: true };
    const tick = () => {
      const now = performance.now();
      watch.longest = Math.max(watch.longest, now - watch.last);
      watch.last = now;
      if (watch.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__stallWatch = watch;
  });
  const result = await act();
  const stall = await page.evaluate(() => {
    window.__stallWatch.on = false;
    return window.__stallWatch.longest;
  });
  return { result, stall };
}

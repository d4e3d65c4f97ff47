// What the scripts that drive headless Chromium share: one "<tag>: …" line per step (a failed
// step sets the exit code), Debian's Chromium with nothing of its own on the network, and a
// loopback server for a built test page.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";

export function reporter(tag) {
  return {
    step: (text) => console.log(`${tag}: ${text}`),
    fail: (text) => {
      console.log(`${tag}: FAILED: ${text}`);
      process.exitCode = 1;
    },
  };
}

export const launchChromium = (extraArgs = []) =>
  chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...extraArgs],
  });

const types = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2",
};

// Serves the files of `folder` on 127.0.0.1 (404 for anything outside it or missing); resolves
// with the origin ("http://127.0.0.1:PORT/") and the server.
export async function serveFolder(folder) {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = path.join(folder, name === "/" ? "index.html" : name);
    if (!file.startsWith(folder) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}/`, server };
}

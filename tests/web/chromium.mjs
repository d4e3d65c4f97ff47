// What the scripts that drive headless Chromium share: one "<tag>: …" line per step (a failed
// step sets the exit code), Debian's Chromium with nothing of its own on the network, a loopback
// server for a built test page, and the colour of a pixel on screen.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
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

// The colour on screen at (x, y) of `page` (CSS pixels, device scale 1) as "rgb(r, g, b)": a
// screenshot of that one pixel. Its PNG holds one scan line of one pixel, so whatever filter the
// encoder chose, the bytes after the filter byte are the pixel itself (every filter predicts it
// from neighbours outside the image, which count as zero).
export async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 }, animations: "disabled", caret: "hide" });
  let depth = 0;
  let colourType = -1;
  const data = [];
  for (let at = 8; at + 8 <= png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      depth = body[8];
      colourType = body[9];
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  if (depth !== 8 || (colourType !== 2 && colourType !== 6)) {
    throw new Error(`a screenshot in PNG colour type ${colourType}, depth ${depth}`);
  }
  const line = zlib.inflateSync(Buffer.concat(data));
  return `rgb(${line[1]}, ${line[2]}, ${line[3]})`;
}

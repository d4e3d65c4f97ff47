// The page's stylesheet in headless Chromium (Debian's /usr/bin/chromium through playwright-core), on
// a test-only gallery of the page's components built from tests/web/styles/gallery:
//  - every theme token in dark and light, the terminal background black in both;
//  - the bundled Inter font loads;
//  - the sidebar floats over the workspace at 900 px and docks beside it at 901 px;
//  - with reduced motion only the completion notice animates, for 1 ms, springs are immediate and
//    presses do not scale;
//  - screenshots of the gallery in dark and light.
//
// node stylesheet_in_chromium.mjs [SHOTS_DIR]   (screenshots go to SHOTS_DIR, else build/web-gallery)
// Prints one "stylesheet: …" line per step; exits 0 when every step passed, 1 otherwise.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { launchChromium, reporter, serveFolder } from "../chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(process.argv[2] ?? path.join(here, "../../../build/web-gallery"));
const { step, fail } = reporter("stylesheet");

// token, property to read it through, dark value, light value (as written in the design).
const rgba = (rgb, a) => `rgba(${rgb}, ${a})`;
const A = { dark: "46, 155, 255", light: "10, 124, 240" };
const OK = { dark: "95, 214, 191", light: "15, 156, 130" };
const DANGER = { dark: "255, 69, 58", light: "209, 40, 30" };
const W = "255, 255, 255";
const B = "0, 0, 0";
const GREY = "120, 120, 128";
const INK = { dark: "235, 235, 245", light: "60, 60, 67" };
const floatShadow = (a) => `0 0 0 0.5px ${rgba(B, a[0])}, 0 2px 6px ${rgba(B, a[1])}, 0 16px 40px -8px ${rgba(B, a[2])}, 0 32px 72px -24px ${rgba(B, a[3])}`;
const TOKENS = [
  ["--accent", "color", "#2E9BFF", "#0A7CF0"],
  ["--accent-hover", "color", "#4DA8FF", "#0071E3"],
  ["--accent-ink", "color", "#4DA8FF", "#0066CC"],
  ["--accent-strong", "color", "#0A70E0", "#0071E3"],
  ["--accent-strong-hover", "color", "#0B74E6", "#0062C4"],
  ["--accent-contrast", "color", "#FFFFFF", "#FFFFFF"],
  ["--accent-tint", "color", rgba(A.dark, .14), rgba(A.light, .1)],
  ["--accent-tint-strong", "color", rgba(A.dark, .22), rgba(A.light, .16)],
  ["--accent-line", "color", rgba(A.dark, .34), rgba(A.light, .3)],
  ["--accent-line-strong", "color", rgba(A.dark, .56), rgba(A.light, .5)],
  ["--accent-glow", "color", rgba(A.dark, .36), rgba(A.light, .28)],
  ["--accent-wash", "color", rgba(A.dark, .08), rgba(A.light, .07)],
  ["--accent-drop", "color", rgba(A.dark, .16), rgba(A.light, .12)],
  ["--app-bg", "color", "#121315", "#ececef"],
  ["--sunken", "color", "#0C0D0F", "#FFFFFF"],
  ["--surface", "color", "#18191C", "#F6F6F8"],
  ["--surface-raised", "color", "#2A2B2E", "#FFFFFF"],
  ["--surface-hover", "color", rgba(W, .06), rgba(B, .05)],
  ["--surface-hover-strong", "color", "#3a3b3f", "#dedee3"],
  ["--surface-input", "color", rgba(B, .22), "#FFFFFF"],
  ["--elevated", "color", "#26272A", "#FFFFFF"],
  ["--sheet", "color", "#1E1F22", "#F2F2F5"],
  ["--group", "color", "#28292D", "#FFFFFF"],
  ["--material", "color", rgba("40, 41, 44", .72), rgba("250, 250, 252", .74)],
  ["--material-filter", "backdrop-filter", "blur(24px) saturate(1.6)", "blur(24px) saturate(1.8)"],
  ["--fill", "color", rgba(GREY, .24), rgba(GREY, .14)],
  ["--fill-strong", "color", rgba(GREY, .36), rgba(GREY, .22)],
  ["--border", "color", rgba(W, .08), rgba(B, .08)],
  ["--border-strong", "color", rgba(W, .13), rgba(B, .12)],
  ["--border-input", "color", rgba(W, .16), rgba(B, .16)],
  ["--text", "color", rgba("245, 245, 247", .92), rgba("29, 29, 31", .94)],
  ["--text-strong", "color", "#F5F5F7", "#1D1D1F"],
  ["--text-dim", "color", rgba(INK.dark, .78), rgba(INK.light, .9)],
  ["--text-muted", "color", rgba(INK.dark, .64), rgba(INK.light, .82)],
  ["--text-faint", "color", rgba(INK.dark, .54), rgba(INK.light, .74)],
  ["--quaternary", "color", rgba(INK.dark, .18), rgba(INK.light, .2)],
  ["--ok", "color", "#5FD6BF", "#0F9C82"],
  ["--ok-ink", "color", "#6FDCC6", "#097362"],
  ["--ok-glow", "color", rgba(OK.dark, .4), rgba(OK.light, .3)],
  ["--ok-tint", "color", rgba(OK.dark, .14), rgba(OK.light, .1)],
  ["--ok-line", "color", rgba(OK.dark, .32), rgba(OK.light, .3)],
  ["--idle", "color", rgba(INK.dark, .34), rgba(INK.light, .36)],
  ["--warn", "color", "#FF9F0A", "#A85A00"],
  ["--warn-track", "color", rgba("255, 159, 10", .2), rgba("168, 90, 0", .16)],
  ["--danger", "color", "#FF453A", "#D1281E"],
  ["--danger-ink", "color", "#FF6961", "#C4231A"],
  ["--danger-hover", "color", "#FF8078", "#A81C14"],
  ["--danger-surface", "color", rgba(DANGER.dark, .12), rgba(DANGER.light, .08)],
  ["--danger-surface-hover", "color", rgba(DANGER.dark, .2), rgba(DANGER.light, .14)],
  ["--danger-border", "color", rgba(DANGER.dark, .34), rgba(DANGER.light, .3)],
  ["--danger-glow", "color", rgba(DANGER.dark, .4), rgba(DANGER.light, .24)],
  ["--scrim", "color", rgba(B, .42), rgba(B, .2)],
  ["--shadow-soft", "color", rgba(B, .24), rgba(B, .06)],
  ["--shadow-strong", "color", rgba(B, .4), rgba(B, .12)],
  ["--shadow-deep", "color", rgba(B, .55), rgba(B, .16)],
  ["--highlight", "box-shadow", `inset 0 0.5px 0 ${rgba(W, .09)}`, `inset 0 0.5px 0 ${rgba(W, .9)}`],
  ["--shadow-pill", "box-shadow", `0 0 0 0.5px ${rgba(B, .45)}, 0 1px 2px ${rgba(B, .35)}`, `0 0 0 0.5px ${rgba(B, .1)}, 0 1px 3px ${rgba(B, .1)}`],
  ["--shadow-float", "box-shadow", floatShadow([.7, .22, .5, .55]), floatShadow([.12, .06, .14, .16])],
  ["--window-ctl-minimize", "color", "#FEBC2E", "#FEBC2E"],
  ["--window-ctl-maximize", "color", "#28C840", "#28C840"],
  ["--window-ctl-close", "color", "#FF5F57", "#FF5F57"],
  ["--terminal-bg", "color", "#000000", "#000000"],
  ["--radius-control", "border-top-left-radius", "6px", "6px"],
  ["--radius-button", "border-top-left-radius", "10px", "10px"],
  ["--radius-well", "border-top-left-radius", "12px", "12px"],
  ["--radius-group", "border-top-left-radius", "14px", "14px"],
  ["--radius-popover", "border-top-left-radius", "20px", "20px"],
  ["--font-ui", "font-family", '"Inter Variable", Inter, "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif', null],
  ["--font-mono", "font-family", '"Cascadia Mono", "Cascadia Code", Consolas, monospace', null],
  ["--type-large", "font", "600 28px/34px serif", null],
  ["--type-title", "font", "500 20px/26px serif", null],
  ["--type-headline", "font", "500 15px/20px serif", null],
  ["--type-body", "font", "300 13px/18px serif", null],
  ["--type-callout", "font", "300 12px/16px serif", null],
  ["--type-caption", "font", "300 11px/14px serif", null],
  ["--ease-out-soft", "transition-timing-function", "cubic-bezier(.16,1,.3,1)", null],
  ["--spring-snappy", "transition-timing-function", "linear(0, .0771, .2436, .4319, .6051, .7468, .8531, .9268, .974, 1.0013, 1.0149, 1.0196, 1.0193, 1.0165, 1.0128, 1.0091, 1.006, 1.0037, 1.002, 1.0008, 1)", null],
  ["--spring-gentle", "transition-timing-function", "linear(0, .0816, .2431, .4129, .562, .6819, .7736, .8413, .89, .9246, .9487, .9653, .9767, .9844, .9896, .9931, .9955, .997, .998, .9987, 1)", null],
  ["--spring-lift", "transition-timing-function", "linear(0, .078, .249, .444, .623, .769, .877, .95, .995, 1.019, 1.029, 1.03, 1.026, 1.02, 1.015, 1.01, 1.006, 1.003, 1.001, 1, 1)", null],
  ["--dur-snappy", "transition-duration", ".35s", null],
  ["--dur-gentle", "transition-duration", ".5s", null],
  ["--dur-lift", "transition-duration", ".42s", null],
  ["--dur-fade", "transition-duration", ".18s", null],
  ["--press-in", "transition-duration", "0s", null],
  ["--sidebar-width", "width", "248px", null],
];

// Reads each token through a property of a probe element, and the design's value through the same
// property of a second probe, so that both come back in the browser's own form. The font tokens
// carry the UI family; their probe swaps it for serif on the expected side.
const readTokens = ({ tokens, theme }) => {
  const probe = (css) => {
    const el = document.createElement("div");
    el.style.cssText = css;
    document.body.append(el);
    return el;
  };
  const mismatches = [];
  for (const [token, property, dark, light] of tokens) {
    const want = theme === "dark" ? dark : (light ?? dark);
    const got = probe(`${property}: var(${token})`);
    const expected = probe(`${property}: ${want}`);
    let actual = getComputedStyle(got).getPropertyValue(property);
    const wanted = getComputedStyle(expected).getPropertyValue(property);
    if (property === "font") actual = actual.replace(/"Inter Variable".*$/, "serif");
    const numbers = (s) => (s.match(/-?\d*\.?\d+/g) ?? []).map(Number);
    const shape = (s) => s.replace(/-?\d*\.?\d+/g, "#");
    const a = numbers(actual), w = numbers(wanted);
    const close = shape(actual) === shape(wanted) && a.length === w.length && a.every((x, i) => Math.abs(x - w[i]) <= 0.006);
    if (!close || wanted === "") mismatches.push(`${token}: ${actual} (want ${wanted || want})`);
    got.remove();
    expected.remove();
  }
  return mismatches;
};

// Every element's and pseudo-element's animation, by computed style.
const animations = () => {
  const out = [];
  for (const el of document.querySelectorAll("*")) {
    for (const pseudo of [null, "::before", "::after"]) {
      const style = getComputedStyle(el, pseudo);
      if (pseudo && (style.content === "none" || style.content === "normal")) continue;
      if (style.animationName === "none") continue;
      const cls = typeof el.className === "string" ? el.className : el.getAttribute("class") ?? el.tagName;
      out.push({ what: `${cls.split(" ")[0]}${pseudo ?? ""}`, notice: el.classList.contains("completion-notice") && !pseudo, name: style.animationName, duration: style.animationDuration });
    }
  }
  return out;
};

const settle = () => Promise.allSettled(
  document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished),
);

const out = fs.mkdtempSync(path.join(os.tmpdir(), "pellora-gallery-"));
await build({
  configFile: false,
  root: path.join(here, "gallery"),
  base: "./",
  logLevel: "error",
  define: { __PELLORA_TEST__: "true" },
  build: { outDir: out, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0 },
});

const { origin, server } = await serveFolder(out);

const browser = await launchChromium();
const timeout = 60_000;
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 760 }, reducedMotion: "no-preference" });
  const page = await context.newPage();
  page.on("pageerror", (e) => fail("page error: " + e.message));
  await page.goto(origin);
  await page.waitForFunction(() => !!window.gallery, null, { timeout });

  // The bundled Inter is the UI font, loaded from the page's own files.
  await page.waitForFunction(
    () => document.fonts.status === "loaded" && [...document.fonts].some((f) => f.family === "Inter Variable" && f.status === "loaded"),
    null, { timeout },
  );
  const family = await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily);
  if (family.startsWith('"Inter Variable"')) step("the bundled Inter variable font loads and is the UI font");
  else fail("the root font family is " + family);

  fs.mkdirSync(shots, { recursive: true });
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => window.gallery.theme(t), theme);
    const mismatches = await page.evaluate(readTokens, { tokens: TOKENS, theme }).catch((e) => [String(e)]);
    const root = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      meta: document.querySelector('meta[name="theme-color"]').content,
      pane: getComputedStyle(document.querySelector(".terminal-pane")).backgroundColor,
      stackShadow: getComputedStyle(document.querySelector(".terminal-stack")).boxShadow,
    }));
    if (mismatches.length) fail(`${theme} tokens: ${mismatches.join("; ")}`);
    else step(`all ${TOKENS.length} tokens hold their ${theme} values`);
    const lit = theme === "light";
    if (root.pane !== "rgb(0, 0, 0)") fail(`${theme}: the terminal pane's background is ${root.pane}`);
    else if ((root.stackShadow !== "none") !== lit) fail(`${theme}: the terminal stack's shadow is ${root.stackShadow}`);
    else if (root.meta !== (lit ? "#ececef" : "#121315")) fail(`${theme}: the theme colour is ${root.meta}`);
    else step(`${theme}: the terminal stays black, the stack ${lit ? "gains" : "has no"} drop shadow, theme colour ${root.meta}`);
    for (const view of ["shell", "dialogs"]) {
      await page.evaluate((v) => window.gallery.show(v), view);
      await page.evaluate(settle);
      const file = path.join(shots, `${view}-${theme}.png`);
      await page.screenshot({ path: file });
      step(`screenshot ${file}`);
    }
    await page.evaluate(() => window.gallery.show("shell"));
  }
  await page.evaluate(() => window.gallery.theme("dark"));

  // Tab progress, a leaving notice, full screen, and the light theme's group rings.
  const states = await page.evaluate(async () => {
    const bar = document.querySelector(".terminal-tab.active .tab-progress");
    const fill = parseFloat(getComputedStyle(bar, "::after").width) / bar.getBoundingClientRect().width;
    const pulse = document.querySelector(".tab-progress.is-pulse");
    const leaving = document.querySelector(".completion-notice.is-exiting");
    await Promise.allSettled(leaving.getAnimations().map((a) => a.finished));
    const pulseLook = { fill: getComputedStyle(pulse, "::after").display, sweep: getComputedStyle(pulse.firstElementChild).animationName };
    const leavingLook = { pointer: getComputedStyle(leaving).pointerEvents, opacity: getComputedStyle(leaving).opacity };
    const look = () => ({
      stackTop: getComputedStyle(document.querySelector(".completion-notice-stack")).top,
      corners: getComputedStyle(document.querySelector(".terminal-stack")).borderTopLeftRadius,
      titlebar: getComputedStyle(document.querySelector(".titlebar")).display,
    });
    const windowed = look();
    window.gallery.fullscreen(true);
    const fullscreen = look();
    window.gallery.fullscreen(false);
    window.gallery.show("dialogs");
    const rings = {};
    for (const theme of ["dark", "light"]) {
      window.gallery.theme(theme);
      rings[theme] = getComputedStyle(document.querySelector(".settings-group")).boxShadow;
    }
    window.gallery.theme("dark");
    window.gallery.show("shell");
    return {
      fill: Math.round(fill * 100),
      pulse: pulseLook,
      leaving: leavingLook,
      windowed, fullscreen, rings,
    };
  });
  if (states.fill === 40 && states.pulse.fill === "none" && states.pulse.sweep === "tab-progress-sweep") {
    step("a tab at 40% shows a 40% bar; a pulsing one the sweeping segment instead");
  } else {
    fail("tab progress: " + JSON.stringify({ fill: states.fill, pulse: states.pulse }));
  }
  if (states.leaving.pointer === "none" && states.leaving.opacity === "0") step("a leaving notice ignores the pointer and ends transparent");
  else fail("a leaving notice: " + JSON.stringify(states.leaving));
  const { windowed: w, fullscreen: f } = states;
  if (w.stackTop === "94px" && w.corners === "12px" && f.stackTop === "50px" && f.corners === "0px" && f.titlebar === "none") {
    step("in full screen the notices sit 50 px from the top, the terminal stack is square and the title bar hidden");
  } else {
    fail("full screen: " + JSON.stringify(states.windowed) + " -> " + JSON.stringify(states.fullscreen));
  }
  if (states.rings.dark === "none" && states.rings.light.includes("1px inset")) step("settings groups gain a 1 px ring in the light theme only");
  else fail("settings group rings: " + JSON.stringify(states.rings));

  // Narrow windows float the sidebar over the workspace; wider ones dock it beside.
  for (const [width, floats] of [[900, true], [901, false], [800, true], [1200, false]]) {
    await page.setViewportSize({ width, height: 700 });
    await page.waitForFunction((w) => window.innerWidth === w, width, { timeout });
    const box = await page.evaluate(() => {
      const sidebar = document.querySelector(".sidebar");
      const style = getComputedStyle(sidebar);
      const s = sidebar.getBoundingClientRect();
      const w = document.querySelector(".terminal-workspace").getBoundingClientRect();
      return { position: style.position, z: style.zIndex, left: s.left, right: s.right, workspaceLeft: w.left };
    });
    const ok = floats
      ? box.position === "absolute" && box.z === "15" && box.left === 10 && box.right > box.workspaceLeft
      : box.position === "static" && box.left === 0 && box.right <= box.workspaceLeft;
    if (ok) step(`at ${width} px the sidebar ${floats ? "floats over" : "docks beside"} the workspace`);
    else fail(`at ${width} px the sidebar should ${floats ? "float" : "dock"}: ${JSON.stringify(box)}`);
  }
  await page.setViewportSize({ width: 1200, height: 760 });

  // Motion: the gallery animates plenty; with reduced motion only the notices do, for 1 ms.
  const want = [
    "completion-notice-in", "completion-notice-out", "activity-pulse", "status-breathe", "skeleton-pulse",
    "remote-registering", "tab-progress-sweep", "split-input-glow", "menu-in", "path-menu-in", "popover-in",
    "find-bar-in", "tab-preview-in", "tab-overflow-badge-in", "fullscreen-hint-in", "bridge-toast-in",
    "keycap-fade-in", "project-leave-slide, project-leave-collapse",
  ];
  const dialogWant = ["sheet-in", "scrim-in", "settings-art-in", "handoff-close-top", "handoff-core", "handoff-bloom"];
  const seen = new Set((await page.evaluate(animations)).map((a) => a.name));
  await page.evaluate(() => window.gallery.show("dialogs"));
  for (const a of await page.evaluate(animations)) seen.add(a.name);
  const missing = [...want, ...dialogWant].filter((name) => !seen.has(name));
  if (missing.length) fail("animations missing from the gallery: " + missing.join(", "));
  else step(`without a motion preference the gallery runs ${seen.size} animations`);

  const motion = async (reduce) => {
    await page.emulateMedia({ reducedMotion: reduce ? "reduce" : "no-preference" });
    await page.evaluate(() => window.gallery.show("dialogs"));
    const press = page.locator(".launcher-actions .primary");
    await press.hover();
    await page.mouse.down();
    const pressed = await press.evaluate((el) => getComputedStyle(el).transform);
    await page.mouse.up();
    const knob = await page.evaluate(() => getComputedStyle(document.querySelector(".settings-toggle > span"), "::after").transitionDuration);
    const dialogAnimations = await page.evaluate(animations);
    await page.evaluate(() => window.gallery.show("shell"));
    const shellAnimations = await page.evaluate(animations);
    const running = await page.evaluate(() => document.getAnimations().map((a) => ({
      notice: a.effect?.target?.classList.contains("completion-notice") && !a.effect.pseudoElement,
      name: a.animationName,
      duration: a.effect?.getTiming().duration,
    })));
    const glow = await page.evaluate(() => getComputedStyle(document.querySelector(".is-input-glow"), "::after").boxShadow);
    const still = await page.evaluate(() => ({
      segment: getComputedStyle(document.querySelector(".tab-progress.is-pulse"), "::after").width,
      pulse: getComputedStyle(document.querySelector(".tab-progress-pulse")).display,
    }));
    return { pressed, knob, all: [...dialogAnimations, ...shellAnimations], running, glow, still };
  };

  const normal = await motion(false);
  if (normal.pressed.startsWith("matrix(0.97, 0, 0, 0.97") && normal.knob === "0.35s") {
    step("without a motion preference a press scales to .97 and the switch knob springs over .35 s");
  } else {
    fail(`without a motion preference: press ${normal.pressed}, knob ${normal.knob}`);
  }
  const reduced = await motion(true);
  const stray = reduced.all.filter((a) => !a.notice || a.duration !== "0.001s");
  const notices = reduced.all.filter((a) => a.notice).map((a) => `${a.name} ${a.duration}`).sort();
  const strayRunning = reduced.running.filter((a) => !a.notice || a.duration !== 1);
  if (stray.length || strayRunning.length) {
    fail("with reduced motion these still animate: " + JSON.stringify([...stray, ...strayRunning]));
  } else if (JSON.stringify(notices) !== JSON.stringify(["completion-notice-in 0.001s", "completion-notice-out 0.001s"])) {
    fail("with reduced motion the notices run " + JSON.stringify(notices));
  } else {
    step("with reduced motion only the completion notice animates, in and out, for 1 ms");
  }
  const steadyRing = reduced.glow.includes("0px 0px 0px 3px inset");
  if (reduced.pressed === "none" && reduced.knob === "0s" && steadyRing && reduced.still.pulse === "none" && reduced.still.segment !== "0px") {
    step("with reduced motion presses keep their size, the knob moves at once, the input glow is a steady ring and progress a still segment");
  } else {
    fail("with reduced motion: " + JSON.stringify({ pressed: reduced.pressed, knob: reduced.knob, glow: reduced.glow, still: reduced.still }));
  }
} catch (e) {
  fail(String(e && e.message ? e.message : e));
} finally {
  await browser.close();
  server.close();
  fs.rmSync(out, { recursive: true, force: true });
}

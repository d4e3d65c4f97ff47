// Everything a terminal pane does apart from drawing its React shell: the terminal itself, its
// viewport announcements, font fitting, input policy, theme, attachment and clean-up.

import { SearchAddon } from '@xterm/addon-search';
import { SerializeAddon } from '@xterm/addon-serialize';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal } from '@xterm/xterm';
import { Attachment, type AttachTerminal } from './attachment.ts';
import {
  BASE_FONT_SIZE,
  estimatedBaseCell,
  gridFor,
  lastMeasuredBaseCell,
  nextFontSize,
  rememberBaseCell,
  usable,
  type Size,
} from './grid-fit.ts';
import type { HostPort } from './host-port.ts';
import { isAutomaticReply, pasteText } from './input-policy.ts';
import { ModeTracker } from './mode-tracker.ts';
import type { QueueTerminal } from './queue-terminal.ts';
import { ReplayLock } from './replay-lock.ts';
import type { Grid } from './replay-ops.ts';
import { ScrollEndTracker, type ScrollEndState } from './scroll-end.ts';
import { SmoothWheel } from './smooth-wheel.ts';
import { snapshotCache, type SnapshotCache } from './snapshot-cache.ts';
import { tabPreview, type PreviewProvider } from './tab-preview.ts';
import { applyTheme, schemeReport, type Scheme } from './terminal-theme.ts';
import { enableKittyKeyboard, installUnicode } from './terminal-setup.ts';
import { makeTrace, type Trace } from './trace.ts';
import { VIEW_OPTIONS } from './view-options.ts';
import { launchHistoryWorker, type LaunchWorker } from './worker-launch.ts';
import { WriteQueue } from './write-queue.ts';

export interface KeyboardHandle {
  focus(): void;
  blur(): void;
}

export interface PaneInputs {
  sessionId: string;
  cwd: string | null;
  visible: boolean;
  active: boolean;
  claimOnActivate: boolean;
  pathLinks: boolean;
  highContrast: boolean;
  scheme: Scheme;
  syncDebug: boolean;
  registerKeyboard?: ((sessionId: string, handle: KeyboardHandle | null) => void) | undefined;
  registerPreview?: ((sessionId: string, provider: PreviewProvider | null) => void) | undefined;
  onReplayed?: ((sessionId: string) => void) | undefined;
}

// Seams the app shell may fill; the defaults suit a page without them.
export interface PaneSeams {
  // Whether the layout is animating (announcements are held meanwhile).
  layoutMoving?: () => boolean;
  cache?: SnapshotCache;
  launchWorker?: LaunchWorker;
}

export const ZOOM_SETTLED_EVENT = 'pellora:zoom-settled';
const FIT_PASSES = 4;
const VIEWED_INTERVAL_MS = 500;
const CLAIM_CLICK_PX = 12;
const CLAIM_CLICK_MS = 400;
const STATS_MS = 5000;

const nextFrame = (): Promise<void> =>
  new Promise((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 16);
  });

function px(value: string | undefined): number {
  const n = parseFloat(value ?? '');
  return Number.isFinite(n) ? n : 0;
}

const DEFAULT_WHEEL_LINES = 3;

// Lines per wheel notch, fetched once per page and again whenever a window takes the focus.
let wheelLines = DEFAULT_WHEEL_LINES;
let wheelLinesFetched = false;

function fetchWheelLines(host: HostPort): void {
  host
    .wheelScrollLines()
    .then((lines) => {
      if (typeof lines === 'number' && Number.isFinite(lines) && lines >= 0) wheelLines = lines;
    })
    .catch(() => {});
}

const sameGrid = (a: Grid | null, b: Grid | null) => !!a && !!b && a.cols === b.cols && a.rows === b.rows;

export class PaneController {
  readonly terminal: Terminal;
  readonly queue: WriteQueue;
  readonly attachment: Attachment;
  private readonly trace: Trace;
  private readonly modes: ModeTracker;
  private readonly lock: ReplayLock;
  private readonly cleanups: (() => void)[] = [];
  private inputs: PaneInputs;
  private loading = true;
  private announced: Grid | null = null;
  private announcedSinceRelease = false;
  private held: { claim: boolean } | null = null;
  private releaseWhenSettled = false;
  private readonly cellsByFont = new Map<number, Size>();
  private fitting: Promise<void> | null = null;
  private fitRequested = false;
  private pointerDown: { x: number; y: number; at: number } | null = null;
  private lastViewedNote = 0;
  private lastDigest = '';
  private disposed = false;
  private readonly scrollEnd: ScrollEndTracker;
  private readonly wheel = new SmoothWheel();

  constructor(
    private readonly host: HostPort,
    private readonly pane: HTMLElement,
    mountPoint: HTMLElement,
    inputs: PaneInputs,
    private readonly onLoading: (loading: boolean) => void,
    private readonly seams: PaneSeams = {},
    onScrollEnd: (state: ScrollEndState) => void = () => {},
  ) {
    this.scrollEnd = new ScrollEndTracker(onScrollEnd);
    this.inputs = inputs;
    const id = inputs.sessionId;
    this.trace = makeTrace(host);
    const initial = gridFor(this.contentBox(), lastMeasuredBaseCell() ?? estimatedBaseCell(pane.ownerDocument));
    const terminal = new Terminal({
      ...VIEW_OPTIONS,
      rightClickSelectsWord: false,
      ...(initial ?? {}),
    });
    this.terminal = terminal;
    enableKittyKeyboard(terminal);
    applyTheme(terminal, inputs.scheme, inputs.highContrast);
    const target = terminal as unknown as QueueTerminal;
    this.queue = new WriteQueue(target);
    this.cleanups.push(
      terminal.parser.registerCsiHandler({ prefix: '?', final: 'n' }, (params) => {
        if (params.length !== 1 || params[0] !== 996) return false;
        this.sendAutomatic(schemeReport(this.inputs.scheme.mode));
        return true;
      }).dispose,
    );
    terminal.open(mountPoint);
    installUnicode(terminal as never);
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => webgl.dispose());
      terminal.loadAddon(webgl);
    } catch {
      // No WebGL here: the DOM renderer draws.
    }
    terminal.loadAddon(new SearchAddon());
    const serializer = new SerializeAddon();
    terminal.loadAddon(serializer);
    this.modes = new ModeTracker(target);

    terminal.attachCustomKeyEventHandler(() => this.inputs.active);
    terminal.attachCustomWheelEventHandler((event) => this.wheelEvent(event));
    this.listen(terminal.onScroll(() => {
      const buffer = terminal.buffer.active;
      this.scrollEnd.scrolled(buffer.baseY, buffer.viewportY, terminal.rows);
    }));
    this.listen(terminal.onRender(() => this.flushHeld()));
    this.listen(terminal.onData((data) => this.input(data)));
    this.listen(terminal.onBinary((data) => {
      if (this.inputs.active) this.host.write(id, data, ...this.writeGrid(), false);
    }));
    this.installDomHandlers(mountPoint);

    this.lock = new ReplayLock(inputs.visible && !pane.ownerDocument.hidden);
    this.attachment = new Attachment({
      sessionId: id,
      host,
      terminal: terminal as unknown as AttachTerminal,
      queue: this.queue,
      modes: this.modes,
      serializer,
      cache: seams.cache ?? snapshotCache,
      lock: this.lock,
      launchWorker: seams.launchWorker ?? launchHistoryWorker,
      trace: this.trace,
      view: {
        fittingGrid: () => this.fittingGrid(),
        visible: () => this.inputs.visible,
        active: () => this.inputs.active,
        claimOnActivate: () => this.inputs.claimOnActivate,
        recordViewport: (grid) => {
          this.announced = { ...grid };
        },
        announce: (claim, grid) => this.announce(claim, grid),
        reannounce: (claim) => this.reannounce(claim),
        fitFont: () => this.fitFont(),
        setLoading: (loading) => this.setLoading(loading),
        replayed: () => this.replayed(),
      },
    });
    inputs.registerKeyboard?.(id, {
      focus: () => {
        if (this.inputs.active && !this.loading) this.terminal.focus();
      },
      blur: () => this.terminal.blur(),
    });
    inputs.registerPreview?.(id, () => tabPreview(this.terminal, this.inputs.scheme, this.loading));
    const stats = setInterval(() => this.stats(), STATS_MS);
    this.cleanups.push(() => clearInterval(stats));
    void this.attachment.start();
  }

  get isLoading(): boolean {
    return this.loading;
  }

  get fontSize(): number {
    return this.terminal.options.fontSize ?? BASE_FONT_SIZE;
  }

  update(next: PaneInputs): void {
    const previous = this.inputs;
    this.inputs = next;
    if (next.scheme !== previous.scheme || next.highContrast !== previous.highContrast) {
      const report = applyTheme(this.terminal, next.scheme, next.highContrast);
      if (report) this.sendAutomatic(report);
    }
    if (previous.visible && !next.visible) {
      if (this.attachment.attachCallSettled) this.releaseViewport();
      else this.releaseWhenSettled = true;
    }
    if (!previous.visible && next.visible) {
      this.releaseWhenSettled = false;
      void nextFrame().then(() => {
        if (!this.disposed) this.reannounce(this.inputs.active && this.inputs.claimOnActivate);
      });
    }
    if (previous.active && !next.active) this.terminal.blur();
    if (!previous.active && next.active) {
      this.reannounce(next.claimOnActivate);
      if (!this.loading) this.terminal.focus();
    } else if (!previous.claimOnActivate && next.claimOnActivate && next.active && next.visible && !this.loading) {
      this.reannounce(true);
    }
    if ((next.visible && !previous.visible) || (next.active && !previous.active)) {
      if (next.visible) this.lock.promote();
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    const id = this.inputs.sessionId;
    this.inputs.registerKeyboard?.(id, null);
    this.inputs.registerPreview?.(id, null);
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.scrollEnd.dispose();
    this.attachment.unmount();
    this.modes.dispose();
    this.terminal.dispose();
  }

  // The box the terminal may fill: the pane less its padding.
  contentBox(): Size {
    const style = this.pane.ownerDocument.defaultView?.getComputedStyle(this.pane);
    return {
      width: this.pane.clientWidth - px(style?.paddingLeft) - px(style?.paddingRight),
      height: this.pane.clientHeight - px(style?.paddingTop) - px(style?.paddingBottom),
    };
  }

  private measuredCell(): Size | null {
    const screen = this.pane.querySelector<HTMLElement>('.xterm-screen');
    if (!screen) return null;
    const rect = screen.getBoundingClientRect();
    const cell = { width: rect.width / this.terminal.cols, height: rect.height / this.terminal.rows };
    if (!usable(cell)) return this.cellsByFont.get(this.fontSize) ?? null;
    this.cellsByFont.set(this.fontSize, cell);
    return cell;
  }

  private baseCell(): Size | null {
    const current = this.measuredCell();
    if (this.fontSize === BASE_FONT_SIZE && current) return current;
    const base = this.cellsByFont.get(BASE_FONT_SIZE);
    if (base) return base;
    if (!current) return null;
    const scale = BASE_FONT_SIZE / this.fontSize;
    return { width: current.width * scale, height: current.height * scale };
  }

  // The grid that fits the pane at the base font, whatever size the font is drawn at.
  fittingGrid(): Grid | null {
    const base = this.baseCell();
    if (!base) return null;
    rememberBaseCell(base);
    return gridFor(this.contentBox(), base);
  }

  private writeGrid(): [number, number] {
    const moving = this.seams.layoutMoving?.() ?? false;
    const grid =
      (moving && this.announced && this.announced.cols > 0 ? this.announced : null) ??
      this.fittingGrid() ?? { cols: this.terminal.cols, rows: this.terminal.rows };
    return [grid.cols, grid.rows];
  }

  private hold(claim: boolean, reason: string): void {
    const turnedOn = claim && !this.held?.claim;
    this.held = { claim: claim || (this.held?.claim ?? false) };
    this.trace(`viewport session=${this.inputs.sessionId} held (${reason})${turnedOn ? ' claim' : ''}`);
  }

  announce(claim: boolean, given?: Grid): void {
    if (this.disposed) return;
    if (this.seams.layoutMoving?.()) {
      this.hold(claim, 'layout moving');
      return;
    }
    const grid = given ?? this.fittingGrid();
    if (!grid) {
      this.hold(claim, 'unmeasured');
      return;
    }
    if (!claim && this.announcedSinceRelease && sameGrid(grid, this.announced)) return;
    this.announced = { ...grid };
    this.announcedSinceRelease = true;
    const id = this.inputs.sessionId;
    this.host.resize(id, grid.cols, grid.rows, claim);
    this.trace(`viewport session=${id} cols=${grid.cols} rows=${grid.rows}${claim ? ' (forced)' : ''}`);
  }

  reannounce(claim: boolean): void {
    if (this.disposed || !this.inputs.visible) return;
    void this.fitFont();
    if (!this.attachment.attached) {
      this.hold(claim, 'replaying');
      return;
    }
    const held = this.held?.claim ?? false;
    this.held = null;
    this.announce(claim || held);
  }

  // A held announcement goes out at the next render once the layout no longer moves.
  private flushHeld(): void {
    if (!this.held || this.disposed || !this.inputs.visible || !this.attachment.attached) return;
    if (this.seams.layoutMoving?.()) return;
    const claim = this.held.claim;
    this.held = null;
    void this.fitFont();
    this.announce(claim);
  }

  // Jumps to the end of the scrollback and gives the terminal the focus.
  scrollToEnd(): void {
    this.terminal.scrollToBottom();
    this.terminal.focus();
  }

  // Smooth wheel events scroll here; everything else is the terminal's.
  private wheelEvent(event: WheelEvent): boolean {
    const terminal = this.terminal;
    const buffer = terminal.buffer.active;
    if (event.ctrlKey || buffer.type !== 'normal' || terminal.modes.mouseTrackingMode !== 'none') return true;
    const sample = { deltaMode: event.deltaMode, deltaY: event.deltaY, at: event.timeStamp || performance.now() };
    const ratio = this.pane.ownerDocument.defaultView?.devicePixelRatio ?? 1;
    if (!this.wheel.isSmooth(sample, wheelLines, ratio)) return true;
    terminal.scrollToLine(this.wheel.scroll(sample, terminal.rows, buffer.viewportY, buffer.baseY));
    event.preventDefault();
    return false;
  }

  private releaseViewport(): void {
    this.announcedSinceRelease = false;
    this.host.releaseSessionViewport(this.inputs.sessionId);
  }

  // Scales the font so that the terminal's grid fills the pane (back to the base size when the
  // grid is the one this pane announced); up to four passes, one per frame. A request made while
  // a fit runs is served by another run after it, so no change of grid goes unfitted.
  fitFont(): Promise<void> {
    this.fitRequested = true;
    if (!this.fitting) {
      this.fitting = (async () => {
        try {
          while (this.fitRequested && !this.disposed) {
            this.fitRequested = false;
            await this.fitPasses();
          }
        } finally {
          this.fitting = null;
        }
      })();
    }
    return this.fitting;
  }

  private async fitPasses(): Promise<void> {
    for (let pass = 0; pass < FIT_PASSES && !this.disposed; pass++) {
      const grid = { cols: this.terminal.cols, rows: this.terminal.rows };
      if (sameGrid(grid, this.announced)) {
        if (this.fontSize !== BASE_FONT_SIZE) this.terminal.options.fontSize = BASE_FONT_SIZE;
        return;
      }
      const cell = this.measuredCell();
      if (!cell) return;
      const next = nextFontSize(this.fontSize, this.contentBox(), grid, cell);
      if (next === null) return;
      this.terminal.options.fontSize = next;
      await nextFrame();
    }
  }

  private setLoading(loading: boolean): void {
    this.loading = loading;
    this.onLoading(loading);
  }

  private replayed(): void {
    this.inputs.onReplayed?.(this.inputs.sessionId);
    if (this.releaseWhenSettled && !this.inputs.visible) this.releaseViewport();
    this.releaseWhenSettled = false;
  }

  private sendAutomatic(data: string): void {
    this.host.write(this.inputs.sessionId, data, ...this.writeGrid(), false);
  }

  // Data the terminal produced: automatic replies always, anything else only when active.
  private input(data: string): void {
    if (isAutomaticReply(data)) {
      this.sendAutomatic(data);
      return;
    }
    if (!this.inputs.active) return;
    const paste = pasteText(data);
    const id = this.inputs.sessionId;
    if (paste !== null) this.host.write(id, paste, ...this.writeGrid(), true);
    else this.host.write(id, data, ...this.writeGrid(), false);
  }

  private noteViewed(rateLimited: boolean): void {
    const now = performance.now();
    if (rateLimited && now - this.lastViewedNote < VIEWED_INTERVAL_MS) return;
    this.lastViewedNote = now;
    void this.host.noteSessionViewed(this.inputs.sessionId).catch(() => {});
  }

  private installDomHandlers(element: HTMLElement): void {
    const on = <K extends keyof HTMLElementEventMap>(
      target: HTMLElement | Window,
      name: K | string,
      handler: (event: HTMLElementEventMap[K]) => void,
      options?: AddEventListenerOptions,
    ) => {
      target.addEventListener(name, handler as EventListener, options);
      this.cleanups.push(() => target.removeEventListener(name, handler as EventListener, options));
    };
    on(element, 'pointerdown', (event: PointerEvent) => {
      this.noteViewed(false);
      this.pointerDown = { x: event.clientX, y: event.clientY, at: performance.now() };
    });
    on(element, 'click', (event: MouseEvent) => {
      const down = this.pointerDown;
      this.pointerDown = null;
      if (!down || !this.inputs.active || !this.attachment.attached) return;
      if (Math.hypot(event.clientX - down.x, event.clientY - down.y) > CLAIM_CLICK_PX) return;
      if (performance.now() - down.at > CLAIM_CLICK_MS) return;
      const fitted = this.fittingGrid();
      if (fitted && !sameGrid(fitted, { cols: this.terminal.cols, rows: this.terminal.rows })) this.announce(true);
    });
    const viewed = () => {
      if (this.attachment.attached) this.noteViewed(true);
    };
    on(element, 'wheel', viewed, { passive: true });
    on(element, 'touchmove', viewed, { passive: true });
    const view = this.pane.ownerDocument.defaultView;
    if (!wheelLinesFetched) {
      wheelLinesFetched = true;
      fetchWheelLines(this.host);
      view?.addEventListener('focus', () => fetchWheelLines(this.host));
    }
    if (view) {
      on(view, ZOOM_SETTLED_EVENT, () =>
        this.reannounce(this.inputs.active && this.pane.ownerDocument.hasFocus()),
      );
    }
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(() => this.reannounce(false));
      observer.observe(this.pane);
      this.cleanups.push(() => observer.disconnect());
    }
  }

  private listen(disposable: { dispose(): void }): void {
    this.cleanups.push(() => disposable.dispose());
  }

  private stats(): void {
    const id = this.inputs.sessionId;
    const buffer = this.terminal.buffer.active;
    this.trace(
      `stats session=${id} grid=${this.terminal.cols}x${this.terminal.rows} bufferLines=${buffer.length} baseY=${buffer.baseY} viewport=${buffer.viewportY}`,
    );
    if (!this.inputs.syncDebug || !this.inputs.visible || !this.attachment.attached || !this.queue.idle) return;
    const digest = screenDigest(this.terminal);
    if (digest === this.lastDigest) return;
    this.lastDigest = digest;
    this.trace(`screen session=${id} at=stats upTo=${this.attachment.appliedUpTo} ${digest}`);
  }
}

// The visible screen as compact JSON: grid, buffer kind, cursor and rows ("~" wrapped, "|" not).
export function screenDigest(terminal: {
  cols: number;
  rows: number;
  buffer: { active: { type: string; baseY: number; cursorX: number; cursorY: number; getLine(y: number): { isWrapped: boolean; translateToString(trim?: boolean): string } | undefined } };
}): string {
  const buffer = terminal.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < terminal.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    rows.push(`${line?.isWrapped ? '~' : '|'}${line?.translateToString(true) ?? ''}`);
  }
  while (rows.length > 0 && rows[rows.length - 1] === '|') rows.pop();
  return JSON.stringify({
    grid: `${terminal.cols}x${terminal.rows}`,
    buffer: buffer.type,
    cursor: [buffer.cursorX, buffer.cursorY],
    rows,
  });
}

// @vitest-environment jsdom
import { StrictMode, act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { TerminalView, type TerminalViewProps } from '../../../web/src/terminal/terminal-view.tsx';
import { DEFAULT_SCHEMES } from '../../../web/src/terminal/terminal-theme.ts';
import { SnapshotCache } from '../../../web/src/terminal/snapshot-cache.ts';
import { FakeHost } from './fake-host.ts';
import { useDomFixture } from '../dom-fixture.ts';

useDomFixture();

function props(host: FakeHost, change: Partial<TerminalViewProps> = {}): TerminalViewProps {
  return {
    host,
    sessionId: 's1',
    cwd: null,
    visible: true,
    active: true,
    claimOnActivate: true,
    pathLinks: false,
    highContrast: false,
    scheme: DEFAULT_SCHEMES.dark,
    syncDebug: false,
    seams: { cache: new SnapshotCache() },
    ...change,
  };
}

describe('terminal view', () => {
  it('StrictMode\'s double mount leaves one attach and no detach', async () => {
    const host = new FakeHost();
    const element = document.createElement('div');
    document.body.append(element);
    const root = createRoot(element);
    await act(async () =>
      root.render(
        <StrictMode>
          <TerminalView {...props(host)} />
        </StrictMode>,
      ),
    );
    await host.attachCall();
    await act(async () => host.attaches[0]!.resolve({ segments: [{ cols: 80, rows: 24, data: 'hi' }], streamId: 'a', startOffset: 0, endOffset: 2 }));
    expect(host.calls.filter((call) => call.startsWith('attach') || call.startsWith('detach'))).toEqual(['attach s1']);
    expect(element.querySelector('.terminal-pane.is-visible.is-active')).not.toBeNull();
    await act(async () => root.unmount());
    expect(host.calls.filter((call) => call.startsWith('detach'))).toEqual(['detach s1']);
    expect(host.listeners).toBe(0);
  });

  it('a hidden, inactive pane answers a cursor query but drops keys; the scheme report follows a change of scheme', async () => {
    const host = new FakeHost();
    const element = document.createElement('div');
    document.body.append(element);
    const root = createRoot(element);
    const hidden = props(host, { visible: false, active: false });
    await act(async () => root.render(<TerminalView {...hidden} />));
    await act(async () => (await host.attachCall()).resolve({ segments: [], streamId: 'a', startOffset: 0, endOffset: 0 }));
    await vi.waitFor(() => expect(element.querySelector('.replay-overlay')).toBeNull());
    const pane = (globalThis as unknown as { __pelloraTest: { panes: Record<string, { feed(d: string): void }> } }).__pelloraTest.panes.s1!;

    await act(async () => host.emitData('s1', 'abc\x1b[6n', 0));
    await vi.waitFor(() => expect(host.writes.map((w) => w.data)).toEqual(['\x1b[1;4R']));
    pane.feed('typed keys');
    pane.feed('\x1b[A');
    await act(async () => host.emitData('s1', '\x1b[?996n', 7));
    await vi.waitFor(() => expect(host.writes.map((w) => w.data)).toEqual(['\x1b[1;4R', '\x1b[?997;1n']));

    await act(async () => root.render(<TerminalView {...hidden} scheme={DEFAULT_SCHEMES.light} />));
    expect(host.writes.map((w) => w.data)).toEqual(['\x1b[1;4R', '\x1b[?997;1n', '\x1b[?997;2n']);
    expect((element.querySelector('.terminal-pane') as HTMLElement).style.getPropertyValue('--terminal-bg')).toBe(DEFAULT_SCHEMES.light.background);

    await act(async () => root.render(<TerminalView {...hidden} scheme={DEFAULT_SCHEMES.light} visible active />));
    pane.feed('ls');
    expect(host.writes.at(-1)).toMatchObject({ data: 'ls', paste: false });
    pane.feed('a pasted line\r');
    expect(host.writes.at(-1)).toMatchObject({ data: 'a pasted line\r', paste: true });
    await act(async () => root.unmount());
  });

  it('listens for the zoom-settled event and stops listening when unmounted', async () => {
    const host = new FakeHost();
    const element = document.createElement('div');
    document.body.append(element);
    const root = createRoot(element);
    await act(async () => root.render(<TerminalView {...props(host)} />));
    await act(async () => (await host.attachCall()).resolve({ segments: [], streamId: 'a', startOffset: 0, endOffset: 0 }));
    const held = () => host.traces('viewport session=s1 held (unmeasured)').length;
    const before = held();
    window.dispatchEvent(new Event('pellora:zoom-settled'));
    expect(held()).toBe(before + 1);
    await act(async () => root.unmount());
    window.dispatchEvent(new Event('pellora:zoom-settled'));
    expect(held()).toBe(before + 1);
  });
});

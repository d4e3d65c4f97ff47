// @vitest-environment jsdom
// The plain project page: host state and the start offer (its pending start and its failure), the
// project's name, its tabs and panes, the tab shown and reported to the host, "New terminal", a
// first terminal for a project that has none, and keys typed before that terminal was ready.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../../web/src/app.tsx';
import { EventHub } from '../../web/src/bridge/events.ts';
import { createHostBridge } from '../../web/src/bridge/host-bridge.ts';
import type { PageLink } from '../../web/src/bridge/page-link.ts';
import { useDomFixture } from './dom-fixture.ts';

useDomFixture();

interface Scripted {
  connection: string;
  sessions: { id: string; projectId: string; title?: string }[];
  // The project's selected session as the host keeps it (set by set_active_session).
  selected?: string;
  // Attach calls never answer ("hang", the default) or answer with an empty screen.
  attach?: 'hang' | 'empty';
  // start_host fails with this text.
  startFails?: string;
  // get_state answers only once `releaseState` is called.
  holdState?: boolean;
}

// A host played by the test, behind a real host bridge. One script can serve several pages in
// turn (a reload is a new page on the same host).
function scriptedHost(script: Scripted) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  let created = 0;
  const hub = new EventHub();
  const held: (() => void)[] = [];
  const state = () => ({
    currentProjectId: 'p1',
    projects: [{ id: 'p1', name: 'Alpha' }],
    sessions: script.sessions,
    ...(script.selected ? { selectedSessionId: script.selected } : {}),
  });
  const link: PageLink = {
    label: 'terminal-t',
    call(cmd, args) {
      const given = (args ?? {}) as Record<string, unknown>;
      sent.push({ cmd, args: given });
      switch (cmd) {
        case 'host_connection':
          return Promise.resolve({ state: script.connection, dontAsk: false });
        case 'start_host':
          return script.startFails ? Promise.reject(script.startFails) : Promise.resolve(null);
        case 'get_state':
          if (script.holdState) return new Promise((resolve) => held.push(() => resolve(state())));
          return Promise.resolve(state());
        case 'create_session': {
          const id = `new${++created}`;
          script.sessions = [...script.sessions, { id, projectId: 'p1' }];
          queueMicrotask(() => hub.deliver('desktop-state', state()));
          return Promise.resolve({ id });
        }
        case 'set_active_session': {
          const id = given.sessionId;
          if (typeof id === 'string' && script.sessions.some((s) => s.id === id)) script.selected = id;
          queueMicrotask(() => hub.deliver('desktop-state', state()));
          return Promise.resolve(null);
        }
        case 'attach_session':
          if (script.attach === 'empty') return Promise.resolve({ segments: [], streamId: 'a', startOffset: 0, endOffset: 0 });
          return new Promise(() => {});
        default:
          return Promise.resolve(null);
      }
    },
  };
  const host = createHostBridge({ link, hub, estimateGrid: () => ({ cols: 80, rows: 24 }) });
  const commands = (name: string) => sent.filter((s) => s.cmd === name);
  const releaseState = () => {
    script.holdState = false;
    for (const answer of held.splice(0)) answer();
  };
  return { host, link, hub, commands, releaseState };
}

// Pages a failed test left mounted are unmounted, so none of them hears the next test's keys.
const mounted = new Set<ReturnType<typeof createRoot>>();
afterEach(async () => {
  for (const root of mounted) await act(async () => root.unmount());
  mounted.clear();
});

function scriptedPage(script: Scripted) {
  const scripted = scriptedHost(script);
  const element = document.createElement('div');
  document.body.append(element);
  const root = createRoot(element);
  mounted.add(root);
  return { ...scripted, element, root };
}

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
// Waits (settling React between looks) until `check` passes; a busy machine may take a while.
async function until(check: () => void): Promise<void> {
  const deadline = Date.now() + 30_000;
  for (;;) {
    await settle();
    try {
      check();
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

describe('project page', { timeout: 60_000 }, () => {
  it('shows a tab and a pane per session, the chosen one visible and active; a tab switches', async () => {
    const page = scriptedPage({
      connection: 'connected',
      sessions: [{ id: 's1', projectId: 'p1', title: 'one' }, { id: 's2', projectId: 'p1' }, { id: 'x', projectId: 'p9' }],
    });
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    await until(() => expect(page.element.querySelectorAll('button.terminal-tab')).toHaveLength(2));
    const tabs = [...page.element.querySelectorAll<HTMLButtonElement>('button.terminal-tab')];
    expect(tabs.map((t) => t.textContent)).toEqual(['one', 'Terminal 2']);
    expect(page.element.querySelector('.project-name')?.textContent).toBe('Alpha');
    const visible = () => [...page.element.querySelectorAll('.terminal-pane.is-visible.is-active')].map((p) => p.getAttribute('data-session-id'));
    expect(page.element.querySelectorAll('.terminal-pane')).toHaveLength(2);
    // With no selected session from the host, the newest tab.
    expect(visible()).toEqual(['s2']);
    await act(async () => tabs[0]!.click());
    expect(visible()).toEqual(['s1']);
    await act(async () => tabs[1]!.click());
    expect(visible()).toEqual(['s2']);
    expect(page.commands('create_session')).toEqual([]);

    await act(async () => page.element.querySelector<HTMLButtonElement>('button.new-terminal')!.click());
    await until(() => expect(visible()).toEqual(['new1']));
    expect(page.commands('create_session').map((c) => c.args)).toEqual([{ projectId: 'p1', shellId: null, cols: 80, rows: 24 }]);
    await act(async () => page.root.unmount());
  });

  it('gives a project without a session exactly one terminal', async () => {
    const page = scriptedPage({ connection: 'connected', sessions: [] });
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    await until(() => expect(page.element.querySelectorAll('button.terminal-tab')).toHaveLength(1));
    await settle();
    expect(page.commands('create_session')).toHaveLength(1);
    await act(async () => page.root.unmount());
  });

  it('offers to start a missing host and follows the connection', async () => {
    const page = scriptedPage({ connection: 'missing', sessions: [] });
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    await until(() => expect(page.element.querySelector('#host-state')?.textContent).toBe('missing'));
    await act(async () => page.element.querySelector<HTMLButtonElement>('#start-host')!.click());
    expect(page.commands('start_host').map((c) => c.args)).toEqual([{ dontAsk: false }]);
    expect(page.commands('get_state')).toEqual([]);
    await act(async () => page.hub.deliver('host-connection', { state: 'connected', dontAsk: false }));
    await until(() => expect(page.element.querySelector('#start-host')).toBeNull());
    expect(page.commands('get_state')).toHaveLength(1);
    await act(async () => page.root.unmount());
  });

  it('shows the tab the host names, tells the host each tab it shows, and comes back to it after a reload', async () => {
    const script: Scripted = {
      connection: 'connected',
      selected: 's2',
      sessions: [{ id: 's1', projectId: 'p1' }, { id: 's2', projectId: 'p1' }, { id: 's3', projectId: 'p1' }],
    };
    const page = scriptedPage(script);
    const visible = () => [...page.element.querySelectorAll('.terminal-pane.is-visible.is-active')].map((p) => p.getAttribute('data-session-id'));
    const reported = () => page.commands('set_active_session').map((c) => c.args.sessionId);
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    await until(() => expect(visible()).toEqual(['s2']));
    await until(() => expect(reported()).toEqual(['s2']));

    const tab = (id: string) => page.element.querySelector<HTMLButtonElement>(`button.terminal-tab[data-session-id="${id}"]`)!;
    await act(async () => tab('s1').click());
    expect(visible()).toEqual(['s1']);
    await until(() => expect(reported()).toEqual(['s2', 's1']));
    // The host's answer (a new record naming s1) changes nothing more.
    await settle();
    expect(reported()).toEqual(['s2', 's1']);
    await act(async () => page.root.unmount());

    // A reload: a new page on the same host.
    const again = scriptedPage(script);
    await act(async () => again.root.render(<App host={again.host} link={again.link} windowTheme="dark" />));
    await until(() =>
      expect([...again.element.querySelectorAll('.terminal-pane.is-visible.is-active')].map((p) => p.getAttribute('data-session-id'))).toEqual(['s1']),
    );
    await act(async () => again.root.unmount());
  });

  it('shows the project\'s name in the status line, never the window\'s label', async () => {
    const page = scriptedPage({ connection: 'connected', sessions: [{ id: 's1', projectId: 'p1' }] });
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    await until(() => expect(page.element.querySelector('.page-status')?.textContent).toBe('Alpha · host: connected'));
    expect(page.element.textContent).not.toContain('terminal-t');
    await act(async () => page.root.unmount());
  });

  it('shows the host starting from the press until the workspace arrives', async () => {
    const page = scriptedPage({ connection: 'missing', sessions: [], holdState: true });
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    const dialog = () => page.element.querySelector('[role="dialog"].host-missing-modal');
    const button = () => page.element.querySelector<HTMLButtonElement>('#start-host');
    const checkbox = () => page.element.querySelector<HTMLInputElement>('#dont-ask');
    await until(() => expect(dialog()).not.toBeNull());
    expect(dialog()!.querySelector('h2')?.textContent).toBe('Pellora host is not running');
    expect(dialog()!.textContent).toContain('The host runs your terminals and connects your devices. Start it to use the app.');
    expect(button()!.textContent).toBe('Start host');
    expect(button()!.disabled).toBe(false);

    await act(async () => button()!.click());
    expect(page.commands('start_host').map((c) => c.args)).toEqual([{ dontAsk: false }]);
    const pending = () => {
      expect(button()!.disabled).toBe(true);
      expect(checkbox()!.disabled).toBe(true);
      expect(button()!.textContent).toBe('Starting the host');
      expect(button()!.querySelector('.host-missing-spinner')).not.toBeNull();
    };
    pending();
    for (const state of ['starting', 'connecting', 'connected']) {
      await act(async () => page.hub.deliver('host-connection', { state, dontAsk: false }));
      pending();
    }
    // Connected, but the workspace has not come yet.
    await until(() => expect(page.commands('get_state')).toHaveLength(1));
    pending();
    await act(async () => page.releaseState());
    await until(() => expect(dialog()).toBeNull());
    await act(async () => page.root.unmount());
  });

  it('shows why a start failed and offers the button again, also when the host is missing anew', async () => {
    const script: Scripted = { connection: 'missing', sessions: [], startFails: 'The Pellora host is not running.' };
    const page = scriptedPage(script);
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    const button = () => page.element.querySelector<HTMLButtonElement>('#start-host')!;
    const alert = () => page.element.querySelector('[role="alert"]');
    await until(() => expect(page.element.querySelector('#start-host')).not.toBeNull());
    await act(async () => button().click());
    await until(() => expect(alert()?.textContent).toBe('The Pellora host is not running.'));
    expect(button().disabled).toBe(false);
    expect(button().textContent).toBe('Start host');

    script.startFails = undefined;
    await act(async () => button().click());
    expect(alert()).toBeNull();
    expect(button().disabled).toBe(true);
    await act(async () => page.hub.deliver('host-connection', { state: 'starting', dontAsk: false }));
    await act(async () => page.hub.deliver('host-connection', { state: 'missing', dontAsk: false }));
    expect(button().disabled).toBe(false);
    expect(page.commands('start_host')).toHaveLength(2);
    await act(async () => page.root.unmount());
  });

  it('hands keys typed while the host starts to the first terminal once it is ready, and only those', async () => {
    const page = scriptedPage({ connection: 'missing', sessions: [], attach: 'empty' });
    await act(async () => page.root.render(<App host={page.host} link={page.link} windowTheme="dark" />));
    const type = (keys: string[]) => {
      for (const key of keys) document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    };
    await until(() => expect(page.element.querySelector('#start-host')).not.toBeNull());
    // Asked whether to start the host: not for a terminal.
    type(['q']);
    await act(async () => page.element.querySelector<HTMLButtonElement>('#start-host')!.click());
    type(['l', 's', 'Enter']);
    await act(async () => page.hub.deliver('host-connection', { state: 'starting', dontAsk: false }));
    type(['p', 'w', 'd', 'Enter']);
    await act(async () => page.hub.deliver('host-connection', { state: 'connected', dontAsk: false }));
    const writes = () => page.commands('write_session').map((c) => [c.args.sessionId, c.args.data]);
    await until(() => expect(writes()).toEqual([['new1', 'ls\rpwd\r']]));
    // From now on keys are the terminal's own.
    type(['x']);
    await settle();
    expect(writes()).toEqual([['new1', 'ls\rpwd\r']]);
    await act(async () => page.root.unmount());
  });
});

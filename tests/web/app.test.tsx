// @vitest-environment jsdom
// The plain project page: host state and the start offer, the project's tabs and panes, "New
// terminal", and a first terminal for a project that has none.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { App } from '../../web/src/app.tsx';
import { EventHub } from '../../web/src/bridge/events.ts';
import { createHostBridge } from '../../web/src/bridge/host-bridge.ts';
import type { PageLink } from '../../web/src/bridge/page-link.ts';
import { useDomFixture } from './dom-fixture.ts';

useDomFixture();

interface Scripted {
  connection: string;
  sessions: { id: string; projectId: string; title?: string }[];
}

function scriptedPage(script: Scripted) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  let created = 0;
  const hub = new EventHub();
  const state = () => ({
    currentProjectId: 'p1',
    projects: [{ id: 'p1', name: 'Alpha' }],
    sessions: script.sessions,
  });
  const link: PageLink = {
    label: 'terminal-t',
    call(cmd, args) {
      sent.push({ cmd, args: args as Record<string, unknown> });
      switch (cmd) {
        case 'host_connection':
          return Promise.resolve({ state: script.connection, dontAsk: false });
        case 'get_state':
          return Promise.resolve(state());
        case 'create_session': {
          const id = `new${++created}`;
          script.sessions = [...script.sessions, { id, projectId: 'p1' }];
          queueMicrotask(() => hub.deliver('desktop-state', state()));
          return Promise.resolve({ id });
        }
        case 'attach_session':
          return new Promise(() => {});
        default:
          return Promise.resolve(null);
      }
    },
  };
  const host = createHostBridge({ link, hub, estimateGrid: () => ({ cols: 80, rows: 24 }) });
  const element = document.createElement('div');
  document.body.append(element);
  const root = createRoot(element);
  const commands = (name: string) => sent.filter((s) => s.cmd === name);
  return { host, link, hub, element, root, commands };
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
});

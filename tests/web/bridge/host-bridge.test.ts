// The host bridge: every method's command and argument object (with its defaults), the six that
// send and forget, the event fan-out, and the page link over the window handler and the socket.
import { describe, expect, it, vi } from 'vitest';
import { EventHub, EVENT_KINDS } from '../../../web/src/bridge/events.ts';
import { createHostBridge, type HostBridge } from '../../../web/src/bridge/host-bridge.ts';
import {
  HOST_NOT_RUNNING,
  openPageLink,
  type LinkScope,
  type PageLink,
  type SocketLike,
} from '../../../web/src/bridge/page-link.ts';

interface Sent {
  cmd: string;
  args: unknown;
}

function recordingBridge(answer: (cmd: string) => Promise<unknown> = () => Promise.resolve('answer')) {
  const sent: Sent[] = [];
  const link: PageLink = {
    label: 'terminal-a',
    call(cmd, args) {
      sent.push({ cmd, args });
      return answer(cmd);
    },
  };
  const hub = new EventHub();
  const permission = vi.fn(() => Promise.resolve('denied'));
  const bridge = createHostBridge({ link, hub, estimateGrid: () => ({ cols: 91, rows: 27 }), requestPermission: permission });
  return { bridge, sent, hub, permission };
}

type Case = [method: keyof HostBridge, args: unknown[], cmd: string, sent: Record<string, unknown>];
const grid = { cols: 100, rows: 40 };
const estimate = { cols: 91, rows: 27 };
const notice = { noticeId: 'n1', sessionId: 's1', projectId: 'p1', title: 'ignored', startedAt: 1 };

// Every method that sends a command: what it is called with, and what goes out.
const CASES: Case[] = [
  ['getState', [], 'get_state', {}],
  ['createProject', [grid], 'create_project', grid],
  ['createProject', [], 'create_project', estimate],
  ['renameProject', ['p1', 'Name'], 'rename_project', { projectId: 'p1', name: 'Name' }],
  ['removeProject', ['p1'], 'remove_project', { projectId: 'p1' }],
  ['setProjectPersistent', ['p1', true], 'set_project_persistent', { projectId: 'p1', persistent: true }],
  ['openProject', ['p1', grid], 'open_project', { projectId: 'p1', ...grid }],
  ['openProject', ['p1'], 'open_project', { projectId: 'p1', ...estimate }],
  ['restoreProjectFolder', ['p1'], 'restore_project_folder', { projectId: 'p1' }],
  ['reorderProjects', [['p2', 'p1']], 'reorder_projects', { projectIds: ['p2', 'p1'] }],
  ['openProjectFolder', ['p1'], 'open_project_folder', { projectId: 'p1' }],
  ['createSession', ['p1', 'bash', grid], 'create_session', { projectId: 'p1', shellId: 'bash', ...grid }],
  ['createSession', ['p1', null], 'create_session', { projectId: 'p1', shellId: null, ...estimate }],
  ['openTerminalAtPath', ['/tmp', grid], 'open_terminal_at_path', { path: '/tmp', ...grid }],
  ['openTerminalAtPath', ['/tmp'], 'open_terminal_at_path', { path: '/tmp', ...estimate }],
  ['closeSession', ['s1'], 'close_session', { sessionId: 's1' }],
  ['sessionRunningPrograms', ['s1'], 'session_running_programs', { sessionId: 's1' }],
  ['renameSession', ['s1', 'T'], 'rename_session', { sessionId: 's1', title: 'T' }],
  ['openSessionFolder', ['s1'], 'open_session_folder', { sessionId: 's1' }],
  ['reorderSessions', ['p1', ['s2', 's1']], 'reorder_sessions', { projectId: 'p1', sessionIds: ['s2', 's1'] }],
  ['selectShell', ['s1', 'zsh'], 'select_shell', { sessionId: 's1', shellId: 'zsh' }],
  ['write', ['s1', 'ls\r', 80, 24, true], 'write_session', { sessionId: 's1', data: 'ls\r', cols: 80, rows: 24, paste: true }],
  ['resize', ['s1', 80, 24], 'resize_session', { sessionId: 's1', cols: 80, rows: 24, claim: false }],
  ['resize', ['s1', 80, 24, true], 'resize_session', { sessionId: 's1', cols: 80, rows: 24, claim: true }],
  ['attachSession', ['s1', 80, 24], 'attach_session',
    { sessionId: 's1', cols: 80, rows: 24, claim: false, fromOffset: null, fromStream: null }],
  ['attachSession', ['s1', 80, 24, true, { offset: 512, streamId: 'st' }], 'attach_session',
    { sessionId: 's1', cols: 80, rows: 24, claim: true, fromOffset: 512, fromStream: 'st' }],
  ['detachSession', ['s1'], 'detach_session', { sessionId: 's1' }],
  ['releaseSessionViewport', ['s1'], 'release_session_viewport', { sessionId: 's1' }],
  ['setActiveSession', ['s1'], 'set_active_session', { sessionId: 's1' }],
  ['takeFocusSession', [], 'take_focus_session', {}],
  ['noteSessionViewed', ['s1'], 'note_session_viewed', { sessionId: 's1' }],
  ['noteDesktopInput', [], 'note_desktop_input', {}],
  ['noteSessionResumed', ['s1'], 'note_session_resumed', { sessionId: 's1' }],
  ['openInTerminal', ['s1', 'xterm'], 'open_in_terminal', { sessionId: 's1', app: 'xterm' }],
  ['terminalApps', [], 'terminal_apps', {}],
  ['copyText', ['x'], 'copy_text', { text: 'x' }],
  ['readClipboard', [], 'read_clipboard', {}],
  ['revealPath', ['/a'], 'reveal_path', { path: '/a' }],
  ['pathsExist', [['/a', '/b']], 'paths_exist', { paths: ['/a', '/b'] }],
  ['openExternalUrl', ['https://example.org/'], '__window.openUrl', { url: 'https://example.org/' }],
  ['wheelScrollLines', [], 'wheel_scroll_lines', {}],
  ['logDebug', ['hello'], 'log_debug', { message: 'hello' }],
  ['startPairing', [], 'start_pairing', {}],
  ['retryOverlay', [], 'retry_overlay', {}],
  ['setCustomRelays', [['https://r.example/'], 'tok'], 'set_custom_relays', { urls: ['https://r.example/'], token: 'tok' }],
  ['setCustomRelays', [['https://r.example/']], 'set_custom_relays', { urls: ['https://r.example/'], token: null }],
  ['revokeDevice', ['d1'], 'revoke_device', { deviceId: 'd1' }],
  ['clearAccountCa', [], 'clear_account_ca', {}],
  ['trustAccountCa', [], 'trust_account_ca', {}],
  ['setDevicePortBridging', ['d1', true], 'set_device_port_bridging', { deviceId: 'd1', bridging: true }],
  ['reloadPortBridges', ['d1'], 'reload_port_bridges', { deviceId: 'd1' }],
  ['reloadPortBridges', [], 'reload_port_bridges', { deviceId: null }],
  ['refreshFirewall', [], 'refresh_firewall', {}],
  ['allowThroughFirewall', [], 'allow_through_firewall', {}],
  ['dismissFirewallPrompt', [], 'dismiss_firewall_prompt', {}],
  ['setDefaultShell', ['bash'], 'set_default_shell', { shellId: 'bash' }],
  ['saveLauncher', [{ id: 'l1' }], 'save_launcher', { launcher: { id: 'l1' } }],
  ['deleteLauncher', ['l1'], 'delete_launcher', { launcherId: 'l1' }],
  ['setDefaultTerminal', [], 'set_default_terminal', {}],
  ['unsetDefaultTerminal', [], 'unset_default_terminal', {}],
  ['setTerminalTheme', ['d', 'l', true], 'set_terminal_theme', { darkSchemeId: 'd', lightSchemeId: 'l', highContrast: true }],
  ['setOpenProjectsInNewWindows', [true], 'set_open_projects_in_new_windows', { enabled: true }],
  ['setFollowWorkingDirectory', [false], 'set_follow_working_directory', { enabled: false }],
  ['setSyncDebug', [true], 'set_sync_debug', { enabled: true }],
  ['setKeepDeviceAwake', [true], 'set_keep_device_awake', { enabled: true }],
  ['setKeepScreenOn', [false], 'set_keep_screen_on', { enabled: false }],
  ['setCrashReports', [true], 'set_crash_reports', { enabled: true }],
  ['setTerminalPathLinks', [true], 'set_terminal_path_links', { enabled: true }],
  ['setConfirmCloseRunning', [false], 'set_confirm_close_running', { enabled: false }],
  ['setForwardTerminalNotices', [true], 'set_forward_terminal_notices', { enabled: true }],
  ['setCompletionNoticeEnabled', [true], 'set_completion_notice_enabled', { enabled: true }],
  ['setCompletionNoticeThreshold', [15000], 'set_completion_notice_threshold', { thresholdMs: 15000 }],
  ['setDesktopPrefs', [{ a: 1 }], 'set_desktop_prefs', { prefs: { a: 1 } }],
  ['migrateDesktopPrefs', [{ a: 1 }], 'migrate_desktop_prefs', { prefs: { a: 1 } }],
  ['notifyCompletion', [notice, 'Done', 'make finished'], 'notify_completion',
    { noticeId: 'n1', sessionId: 's1', projectId: 'p1', title: 'Done', body: 'make finished' }],
  ['hostConnection', [], 'host_connection', {}],
  ['startHost', [true], 'start_host', { dontAsk: true }],
  ['refresh', [], 'refresh', {}],
  ['stopHost', [], 'stop_host', {}],
  ['bootStatus', [], 'boot_status', {}],
  ['setBoot', [true], 'boot_set', { enabled: true }],
  ['serviceStatus', [], 'service_status', {}],
  ['setService', [false], 'service_set', { enabled: false }],
  ['shellIntegrationStatus', [], 'shell_integration_status', {}],
  ['setShellIntegration', [true], 'shell_integration_set', { enabled: true }],
  ['updateStatus', [], 'update_status', {}],
  ['checkForUpdate', [], 'check_for_update', {}],
  ['installUpdate', [], 'install_update', {}],
];
const NO_REPLY = new Set(['write', 'resize', 'detachSession', 'releaseSessionViewport', 'logDebug', 'notifyCompletion']);
const SUBSCRIPTIONS = [
  'onState', 'onData', 'onGrid', 'onTuiMode', 'onActivity', 'onTaskbar', 'onCompletion', 'onNoticeClear',
  'onFocusSession', 'onPairingSucceeded', 'onHostConnection', 'onUpdateStatus',
];

describe('host bridge methods', () => {
  it.each(CASES)('%s(%j) sends %s', async (method, args, cmd, expected) => {
    const { bridge, sent } = recordingBridge();
    const result = (bridge[method] as (...a: unknown[]) => unknown)(...args);
    expect(sent).toEqual([{ cmd, args: expected }]);
    if (NO_REPLY.has(method)) {
      expect(result).toBeUndefined();
    } else {
      await expect(result).resolves.toBe('answer');
    }
  });

  it('covers every method of the bridge', () => {
    const { bridge } = recordingBridge();
    const methods = Object.keys(bridge).filter((k) => typeof bridge[k as keyof HostBridge] === 'function');
    const covered = new Set<string>([...CASES.map((c) => c[0]), ...SUBSCRIPTIONS, 'requestNotificationPermission']);
    expect(methods.filter((m) => !covered.has(m))).toEqual([]);
    expect([...covered].filter((m) => !methods.includes(m))).toEqual([]);
  });

  it('no-reply methods neither throw nor leave a rejection behind when the link fails', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      const rejecting = recordingBridge(() => Promise.reject(HOST_NOT_RUNNING)).bridge;
      const throwing = recordingBridge(() => {
        throw new Error('posting failed');
      }).bridge;
      for (const bridge of [rejecting, throwing]) {
        expect(bridge.write('s1', 'x')).toBeUndefined();
        expect(bridge.resize('s1', 1, 1)).toBeUndefined();
        expect(bridge.detachSession('s1')).toBeUndefined();
        expect(bridge.releaseSessionViewport('s1')).toBeUndefined();
        expect(bridge.logDebug('m')).toBeUndefined();
        expect(bridge.notifyCompletion(notice, 't', 'b')).toBeUndefined();
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });

  it('requestNotificationPermission asks and resolves with nothing, whatever the answer', async () => {
    const { bridge, sent, permission } = recordingBridge();
    await expect(bridge.requestNotificationPermission()).resolves.toBeUndefined();
    expect(permission).toHaveBeenCalledOnce();
    expect(sent).toEqual([]);
    const refusing = createHostBridge({
      link: { label: '', call: () => Promise.resolve(null) },
      hub: new EventHub(),
      estimateGrid: () => estimate,
      requestPermission: () => Promise.reject(new Error('no')),
    });
    await expect(refusing.requestNotificationPermission()).resolves.toBeUndefined();
  });
});

describe('host bridge events', () => {
  const payloads: [string, string, unknown, unknown[]][] = [
    ['onState', 'desktop-state', { projects: [] }, [{ projects: [] }]],
    ['onData', 'desktop-data', { sessionId: 's1', data: 'é', offset: 7 }, ['s1', 'é', 7]],
    ['onGrid', 'desktop-grid', { sessionId: 's1', cols: 80, rows: 24, offset: 9 }, ['s1', 80, 24, 9]],
    ['onTuiMode', 'desktop-mode', { sessionId: 's1', mode: 'fullscreen', offset: 3 }, ['s1', 'fullscreen', 3]],
    ['onActivity', 'desktop-activity', { sessionId: 's1', activity: 'idle', since: 5 }, ['s1', 'idle', 5]],
    ['onTaskbar', 'desktop-taskbar', { sessionId: 's1', taskbar: { state: 1 }, since: 6 }, ['s1', { state: 1 }, 6]],
    ['onCompletion', 'desktop-completion', notice, [notice]],
    ['onNoticeClear', 'desktop-notice-clear', { sessionIds: ['s1', 's2'] }, [['s1', 's2']]],
    ['onFocusSession', 'desktop-focus-session', { projectId: 'p', sessionId: 's' }, [{ projectId: 'p', sessionId: 's' }]],
    ['onPairingSucceeded', 'pairing-succeeded', null, []],
    ['onHostConnection', 'host-connection', { state: 'lost', dontAsk: false }, [{ state: 'lost', dontAsk: false }]],
    ['onUpdateStatus', 'update-status', { state: 'idle' }, [{ state: 'idle' }]],
  ];

  it('has one kind per subscription', () => {
    expect(Object.keys(EVENT_KINDS).sort()).toEqual(payloads.map((p) => p[1]).sort());
  });

  it.each(payloads)('%s hears %s unpacked', (method, name, payload, args) => {
    const { bridge, hub } = recordingBridge();
    const first = vi.fn();
    const other = vi.fn();
    const subscribe = bridge[method as keyof HostBridge] as (cb: unknown) => () => void;
    subscribe(first);
    subscribe(first); // held once
    hub.deliver(name === 'desktop-state' ? 'desktop-data' : 'desktop-state', { sessionId: 'x' });
    const off = subscribe(other);
    hub.deliver(name, payload);
    expect(first.mock.calls).toEqual([args]);
    expect(other.mock.calls).toEqual([args]);
    off();
    off(); // harmless twice
    hub.deliver(name, payload);
    expect(first).toHaveBeenCalledTimes(2);
    expect(other).toHaveBeenCalledTimes(1);
  });

  it('calls subscribers in order, past one that throws, and never replays an event', () => {
    const { bridge, hub } = recordingBridge();
    const order: string[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.onData(() => order.push('a'));
    bridge.onData(() => {
      throw new Error('subscriber fault');
    });
    bridge.onData(() => order.push('c'));
    hub.deliver('desktop-data', { sessionId: 's', data: 'x', offset: 0 });
    const late = vi.fn();
    bridge.onData(late);
    expect(order).toEqual(['a', 'c']);
    expect(late).not.toHaveBeenCalled();
    hub.deliver('no-such-event', {});
  });
});

// A WebSocket stand-in: records what is sent, opens, answers and closes on cue.
class FakeSocket implements SocketLike {
  static last: FakeSocket | null = null;
  readyState = 0;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  readonly sent: { t: string; id: number; cmd: string; args: unknown }[] = [];
  constructor(readonly url: string) {
    FakeSocket.last = this;
  }
  send(text: string) {
    if (this.readyState !== 1) throw new Error('sent before open');
    this.sent.push(JSON.parse(text) as FakeSocket['sent'][number]);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(value: unknown) {
    this.onmessage?.({ data: typeof value === 'string' ? value : JSON.stringify(value) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

function socketScope(search: string) {
  const reload = vi.fn();
  const scope: LinkScope = {
    location: { protocol: 'http:', host: '127.0.0.1:4321', search, reload },
    WebSocket: FakeSocket,
  };
  return { scope, reload };
}

describe('page link', () => {
  it('over the socket: the label and token in its URL, calls queued in order until it opens, answers matched by id', async () => {
    const events: [string, unknown][] = [];
    const { scope, reload } = socketScope('?label=terminal-a&token=ab%2Bcd');
    const link = openPageLink(scope, (name, payload) => events.push([name, payload]));
    const socket = FakeSocket.last!;
    expect(link.label).toBe('terminal-a');
    expect(socket.url).toBe('ws://127.0.0.1:4321/bridge?label=terminal-a&token=ab%2Bcd');
    const first = link.call('get_state', {});
    const second = link.call('attach_session', { sessionId: 's' });
    const third = link.call('write_session', undefined);
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(socket.sent.map((m) => [m.t, m.cmd, m.args])).toEqual([
      ['invoke', 'get_state', {}],
      ['invoke', 'attach_session', { sessionId: 's' }],
      ['invoke', 'write_session', null],
    ]);
    const [a, b, c] = socket.sent.map((m) => m.id);
    socket.frame({ t: 'error', id: b, err: 'Terminal session not found.' });
    socket.frame({ t: 'result', id: a, ok: { projects: [] } });
    socket.frame({ t: 'result', id: c });
    socket.frame('not json');
    socket.frame({ t: 'result', id: 999, ok: 1 });
    await expect(first).resolves.toEqual({ projects: [] });
    await expect(second).rejects.toBe('Terminal session not found.');
    await expect(third).resolves.toBeNull();

    socket.frame({ t: 'event', name: 'desktop-data', payload: { sessionId: 's', data: 'x', offset: 0 } });
    socket.frame({ t: 'reload' });
    expect(events).toEqual([['desktop-data', { sessionId: 's', data: 'x', offset: 0 }]]);
    expect(reload).toHaveBeenCalledOnce();

    const pending = link.call('get_state', {});
    socket.close();
    await expect(pending).rejects.toBe(HOST_NOT_RUNNING);
    await expect(link.call('get_state', {})).rejects.toBe(HOST_NOT_RUNNING);
  });

  it('in a desktop window: the handler carries calls, its promise the answer, and events come through the dispatcher', async () => {
    const posted: unknown[] = [];
    const scope: LinkScope = {
      __PELLORA__: { label: 'terminal-w' },
      webkit: {
        messageHandlers: {
          pellora: {
            postMessage(message: unknown) {
              posted.push(message);
              const { cmd } = message as { cmd: string };
              if (cmd === 'close_session') return Promise.reject(new Error('Session not found.'));
              return Promise.resolve(cmd === 'log_debug' ? undefined : { ok: cmd });
            },
          },
        },
      },
      // a socket is never opened in a window
      location: { protocol: 'pellora:', host: 'app', search: '?label=x&token=y', reload: () => {} },
      WebSocket: FakeSocket,
    };
    FakeSocket.last = null;
    const events: unknown[] = [];
    const link = openPageLink(scope, (name, payload) => events.push([name, payload]));
    expect(link.label).toBe('terminal-w');
    expect(FakeSocket.last).toBeNull();
    await expect(link.call('get_state', {})).resolves.toEqual({ ok: 'get_state' });
    await expect(link.call('log_debug', { message: 'm' })).resolves.toBeNull();
    await expect(link.call('close_session', { sessionId: 's' })).rejects.toBe('Session not found.');
    expect(posted).toEqual([
      { cmd: 'get_state', args: {} },
      { cmd: 'log_debug', args: { message: 'm' } },
      { cmd: 'close_session', args: { sessionId: 's' } },
    ]);
    scope.__pelloraDispatch!('host-connection', { state: 'connected' });
    expect(events).toEqual([['host-connection', { state: 'connected' }]]);
  });

  it('without an app behind the page: getState rejects with the host message and write does not throw', async () => {
    const hub = new EventHub();
    for (const scope of [{}, socketScope('?label=terminal-a').scope] as LinkScope[]) {
      const link = openPageLink(scope, (name, payload) => hub.deliver(name, payload));
      const bridge = createHostBridge({ link, hub, estimateGrid: () => estimate });
      await expect(bridge.getState()).rejects.toBe('The Pellora host is not running.');
      expect(() => bridge.write('s1', 'x')).not.toThrow();
    }
  });
});

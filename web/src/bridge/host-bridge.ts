// `window.pellora`: every command of the app's command layer as a method, and every event the app
// sends this window as a subscription. Methods answer with the command's promise, except the six
// that send and forget (write, resize, detachSession, releaseSessionViewport, logDebug,
// notifyCompletion), which return nothing and never throw.

import type { AttachReply, HostPort, StreamPosition } from '../terminal/host-port.ts';
import { EventHub, type Unsubscribe } from './events.ts';
import { errorText, type PageLink } from './page-link.ts';

export interface Grid {
  cols: number;
  rows: number;
}

export interface CompletionNotice {
  noticeId: string;
  sessionId: string;
  projectId: string;
  [key: string]: unknown;
}

export interface BridgeDeps {
  link: PageLink;
  hub: EventHub;
  // The grid a create or open call sends when its caller gives none.
  estimateGrid: () => Grid;
  // Asks the web view for notification permission (nothing where there is no such request).
  requestPermission?: () => Promise<unknown>;
}

type Json = unknown;

export function createHostBridge({ link, hub, estimateGrid, requestPermission }: BridgeDeps) {
  const call = <T = Json>(cmd: string, args: Record<string, unknown> = {}): Promise<T> =>
    link.call(cmd, args) as Promise<T>;
  // Sent without looking at the outcome.
  const send = (cmd: string, args: Record<string, unknown>): void => {
    try {
      link.call(cmd, args).catch(() => {});
    } catch {
      // the outcome of a no-reply command is never looked at
    }
  };
  const grid = (given?: Grid | null): Grid => given ?? estimateGrid();
  const on =
    <A extends unknown[]>(name: Parameters<EventHub['subscribe']>[0]) =>
    (callback: (...args: A) => void): Unsubscribe =>
      hub.subscribe(name, callback as unknown as (...args: never[]) => void);

  return {
    label: link.label,

    getState: () => call('get_state'),
    createProject: (g?: Grid | null) => call('create_project', { ...grid(g) }),
    renameProject: (projectId: string, name: string) => call('rename_project', { projectId, name }),
    removeProject: (projectId: string) => call('remove_project', { projectId }),
    setProjectPersistent: (projectId: string, persistent: boolean) =>
      call('set_project_persistent', { projectId, persistent }),
    openProject: (projectId: string, g?: Grid | null) => call('open_project', { projectId, ...grid(g) }),
    restoreProjectFolder: (projectId: string) => call('restore_project_folder', { projectId }),
    reorderProjects: (projectIds: string[]) => call('reorder_projects', { projectIds }),
    openProjectFolder: (projectId: string) => call('open_project_folder', { projectId }),

    createSession: (projectId: string, shellId: string | null, g?: Grid | null) =>
      call('create_session', { projectId, shellId, ...grid(g) }),
    openTerminalAtPath: (path: string, g?: Grid | null) => call('open_terminal_at_path', { path, ...grid(g) }),
    closeSession: (sessionId: string) => call('close_session', { sessionId }),
    sessionRunningPrograms: (sessionId: string) => call<string[]>('session_running_programs', { sessionId }),
    renameSession: (sessionId: string, title: string) => call('rename_session', { sessionId, title }),
    openSessionFolder: (sessionId: string) => call('open_session_folder', { sessionId }),
    reorderSessions: (projectId: string, sessionIds: string[]) => call('reorder_sessions', { projectId, sessionIds }),
    selectShell: (sessionId: string, shellId: string) => call('select_shell', { sessionId, shellId }),

    write(sessionId: string, data: string, cols?: number, rows?: number, paste?: boolean): void {
      send('write_session', { sessionId, data, cols, rows, paste });
    },
    resize(sessionId: string, cols: number, rows: number, claim = false): void {
      send('resize_session', { sessionId, cols, rows, claim });
    },
    attachSession: (sessionId: string, cols: number, rows: number, claim = false, from?: StreamPosition | null) =>
      call<AttachReply>('attach_session', {
        sessionId,
        cols,
        rows,
        claim,
        fromOffset: from ? from.offset : null,
        fromStream: from ? from.streamId : null,
      }),
    detachSession(sessionId: string): void {
      send('detach_session', { sessionId });
    },
    releaseSessionViewport(sessionId: string): void {
      send('release_session_viewport', { sessionId });
    },
    setActiveSession: (sessionId: string | null) => call('set_active_session', { sessionId }),
    takeFocusSession: () => call<{ projectId: string; sessionId: string } | null>('take_focus_session'),
    noteSessionViewed: (sessionId: string) => call('note_session_viewed', { sessionId }),
    noteDesktopInput: () => call('note_desktop_input'),
    noteSessionResumed: (sessionId: string) => call('note_session_resumed', { sessionId }),
    openInTerminal: (sessionId: string, app: string) => call('open_in_terminal', { sessionId, app }),
    terminalApps: () => call('terminal_apps'),

    copyText: (text: string) => call('copy_text', { text }),
    readClipboard: () => call<string>('read_clipboard'),
    revealPath: (path: string) => call('reveal_path', { path }),
    pathsExist: (paths: string[]) => call<boolean[]>('paths_exist', { paths }),
    openExternalUrl: (url: string) => call('__window.openUrl', { url }),
    wheelScrollLines: () => call<number>('wheel_scroll_lines'),
    logDebug(message: string): void {
      send('log_debug', { message });
    },

    startPairing: () => call('start_pairing'),
    retryOverlay: () => call('retry_overlay'),
    setCustomRelays: (urls: string[], token?: string | null) => call('set_custom_relays', { urls, token: token ?? null }),
    revokeDevice: (deviceId: string) => call('revoke_device', { deviceId }),
    clearAccountCa: () => call('clear_account_ca'),
    trustAccountCa: () => call('trust_account_ca'),
    setDevicePortBridging: (deviceId: string, bridging: boolean) =>
      call('set_device_port_bridging', { deviceId, bridging }),
    reloadPortBridges: (deviceId?: string | null) => call('reload_port_bridges', { deviceId: deviceId ?? null }),
    refreshFirewall: () => call('refresh_firewall'),
    allowThroughFirewall: () => call('allow_through_firewall'),
    dismissFirewallPrompt: () => call('dismiss_firewall_prompt'),

    setDefaultShell: (shellId: string) => call('set_default_shell', { shellId }),
    saveLauncher: (launcher: unknown) => call('save_launcher', { launcher }),
    deleteLauncher: (launcherId: string) => call('delete_launcher', { launcherId }),
    setDefaultTerminal: () => call('set_default_terminal'),
    unsetDefaultTerminal: () => call('unset_default_terminal'),
    setTerminalTheme: (darkSchemeId: string, lightSchemeId: string, highContrast: boolean) =>
      call('set_terminal_theme', { darkSchemeId, lightSchemeId, highContrast }),
    setOpenProjectsInNewWindows: (enabled: boolean) => call('set_open_projects_in_new_windows', { enabled }),
    setFollowWorkingDirectory: (enabled: boolean) => call('set_follow_working_directory', { enabled }),
    setSyncDebug: (enabled: boolean) => call('set_sync_debug', { enabled }),
    setKeepDeviceAwake: (enabled: boolean) => call('set_keep_device_awake', { enabled }),
    setKeepScreenOn: (enabled: boolean) => call('set_keep_screen_on', { enabled }),
    setCrashReports: (enabled: boolean) => call('set_crash_reports', { enabled }),
    setTerminalPathLinks: (enabled: boolean) => call('set_terminal_path_links', { enabled }),
    setConfirmCloseRunning: (enabled: boolean) => call('set_confirm_close_running', { enabled }),
    setForwardTerminalNotices: (enabled: boolean) => call('set_forward_terminal_notices', { enabled }),
    setCompletionNoticeEnabled: (enabled: boolean) => call('set_completion_notice_enabled', { enabled }),
    setCompletionNoticeThreshold: (thresholdMs: number) => call('set_completion_notice_threshold', { thresholdMs }),
    setDesktopPrefs: (prefs: unknown) => call('set_desktop_prefs', { prefs }),
    migrateDesktopPrefs: (prefs: unknown) => call('migrate_desktop_prefs', { prefs }),
    notifyCompletion(notice: CompletionNotice, title: string, body: string): void {
      send('notify_completion', {
        noticeId: notice.noticeId,
        sessionId: notice.sessionId,
        projectId: notice.projectId,
        title,
        body,
      });
    },
    async requestNotificationPermission(): Promise<void> {
      try {
        await requestPermission?.();
      } catch {
        // whatever the answer, nothing follows from it
      }
    },

    hostConnection: () => call<{ state: string; dontAsk: boolean }>('host_connection'),
    startHost: (dontAsk: boolean) => call('start_host', { dontAsk }),
    refresh: () => call('refresh'),
    stopHost: () => call('stop_host'),
    bootStatus: () => call<{ enabled: boolean; available: boolean; drawbacks: unknown }>('boot_status'),
    setBoot: (enabled: boolean) => call('boot_set', { enabled }),
    serviceStatus: () => call('service_status'),
    setService: (enabled: boolean) => call('service_set', { enabled }),
    shellIntegrationStatus: () => call('shell_integration_status'),
    setShellIntegration: (enabled: boolean) => call('shell_integration_set', { enabled }),
    updateStatus: () => call('update_status'),
    checkForUpdate: () => call('check_for_update'),
    installUpdate: () => call('install_update'),

    onState: on<[state: Json]>('desktop-state'),
    onData: on<[sessionId: string, data: string, offset: number]>('desktop-data'),
    onGrid: on<[sessionId: string, cols: number, rows: number, offset: number]>('desktop-grid'),
    onTuiMode: on<[sessionId: string, mode: string, offset: number]>('desktop-mode'),
    onActivity: on<[sessionId: string, activity: string, since: number]>('desktop-activity'),
    onTaskbar: on<[sessionId: string, taskbar: Json, since: number]>('desktop-taskbar'),
    onCompletion: on<[notice: Json]>('desktop-completion'),
    onNoticeClear: on<[sessionIds: string[]]>('desktop-notice-clear'),
    onFocusSession: on<[payload: { projectId: string; sessionId: string }]>('desktop-focus-session'),
    onPairingSucceeded: on<[]>('pairing-succeeded'),
    onHostConnection: on<[payload: { state: string; dontAsk: boolean }]>('host-connection'),
    onUpdateStatus: on<[status: Json]>('update-status'),
  } satisfies HostPort & Record<string, unknown>;
}

export type HostBridge = ReturnType<typeof createHostBridge>;

export { errorText };

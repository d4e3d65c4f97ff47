// Small rules of the window chrome: dialog routing, full screen, shortcuts, project labels and the
// status bar's devices.
import { describe, expect, it } from 'vitest';
import { connectedDevices, NO_DEVICES_CONNECTED } from '../../../web/src/chrome/connected-devices.ts';
import {
  modalAfterCloseRequest, modalAfterEscape, modalAfterPairing, remoteAccessModal,
} from '../../../web/src/chrome/dialog-routing.ts';
import { FULLSCREEN_HINT, FullscreenSwitch, fullscreenAllowed, isFullscreenKey } from '../../../web/src/chrome/fullscreen.ts';
import { activatesRow, MISSING_FOLDER, persistenceAction, withinRenameLimit } from '../../../web/src/chrome/project-labels.ts';
import { FILE_MANAGER_NAME, isDirectOpenModifier, isPrimaryModifier, shortcutLabel } from '../../../web/src/chrome/shortcuts.ts';

describe('dialog routing', () => {
  it.each([
    [null, false, 2, null],
    ['rename', true, 0, 'rename'], ['rename', false, 0, null],
    ['renameTab', true, 0, 'renameTab'], ['launcher', true, 0, 'launcher'], ['launcher', false, 0, null],
    ['pair', false, 2, 'devices'], ['pair', false, 0, null], ['pair', true, 1, 'devices'],
    ['bridgeDevice', false, 0, 'bridges'], ['bridges', false, 3, null], ['devices', true, 3, null], ['settings', true, 0, null],
  ])('Escape in %s (saving %s, %s devices) gives %s', (modal, saving, devices, next) => {
    expect(modalAfterEscape(modal, saving, devices)).toBe(next);
  });

  it.each([
    ['rename', true, 'rename'], ['renameTab', true, 'renameTab'], ['launcher', true, 'launcher'],
    ['launcher', false, null], ['pair', true, null], ['bridgeDevice', true, null], [null, true, null],
  ])('a close request in %s (saving %s) gives %s', (modal, saving, next) => {
    expect(modalAfterCloseRequest(modal, saving)).toBe(next);
  });

  it('pairing closes only the pairing dialog; the remote-access entry picks by device count', () => {
    expect([modalAfterPairing('pair'), modalAfterPairing('devices'), modalAfterPairing(null)]).toEqual([null, 'devices', null]);
    expect([remoteAccessModal(0), remoteAccessModal(1)]).toEqual(['pair', 'devices']);
  });
});

describe('full screen', () => {
  const key = { key: 'F11', repeat: false, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false };
  it.each([
    [key, true], [{ ...key, repeat: true }, false], [{ ...key, shiftKey: true }, false],
    [{ ...key, ctrlKey: true }, false], [{ ...key, altKey: true }, false], [{ ...key, metaKey: true }, false], [{ ...key, key: 'F10' }, false],
  ])('%j toggles full screen: %s', (event, toggles) => {
    expect(isFullscreenKey(event)).toBe(toggles);
  });

  it.each([
    [true, false, true, true], [false, true, false, true], [false, false, false, false], [false, true, true, false],
  ])('full screen %s, active session %s, overlay %s: allowed %s', (fullscreen, active, overlay, allowed) => {
    expect(fullscreenAllowed(fullscreen, active, overlay)).toBe(allowed);
  });

  it.each([
    [true, ['isMaximized', 'unmaximize', 'fullscreen on', 'fullscreen off', 'maximize']],
    [false, ['isMaximized', 'fullscreen on', 'fullscreen off']],
  ])('a window maximized %s comes back as it was', async (maximized, calls) => {
    const seen: string[] = [];
    const window = {
      isMaximized: async () => (seen.push('isMaximized'), maximized),
      unmaximize: async () => void seen.push('unmaximize'),
      maximize: async () => void seen.push('maximize'),
      setFullscreen: async (on: boolean) => void seen.push(`fullscreen ${on ? 'on' : 'off'}`),
    };
    const fullscreen = new FullscreenSwitch(window);
    await fullscreen.enter();
    await fullscreen.leave();
    expect(seen).toEqual(calls);
    expect(FULLSCREEN_HINT).toBe('Press F11 to exit full screen');
  });
});

describe('shortcuts and labels', () => {
  const none = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false };
  it.each([
    [{ ...none, ctrlKey: true }, true, true], [{ ...none, ctrlKey: true, altKey: true }, false, true],
    [{ ...none, ctrlKey: true, metaKey: true }, false, true], [{ ...none, metaKey: true }, false, false],
    [{ ...none, shiftKey: true }, false, true], [none, false, false],
  ])('%j: primary %s, direct open %s', (event, primary, direct) => {
    expect([isPrimaryModifier(event), isDirectOpenModifier(event)]).toEqual([primary, direct]);
  });

  it('uses this system\'s words', () => {
    expect(shortcutLabel('T')).toBe('Ctrl+T');
    expect(FILE_MANAGER_NAME).toBe('File Manager');
    expect(MISSING_FOLDER.explanation).toContain('restore it from the trash');
  });

  it.each([
    [true, { label: 'Unsave this project', short: 'Unsave', savedAfter: false }],
    [false, { label: 'Save this temporary project', short: 'Save project', savedAfter: true }],
  ])('a project saved %s offers %j', (saved, action) => {
    expect(persistenceAction(saved)).toEqual(action);
  });

  it.each([
    ['a'.repeat(100), true], ['a'.repeat(101), false], ['👍'.repeat(100), true], ['👍'.repeat(101), false],
  ])('a name of %j is within the limit: %s', (text, ok) => {
    expect(withinRenameLimit(text)).toBe(ok);
  });

  const row = {};
  it.each([
    ['Enter', row, true], [' ', row, true], ['Enter', {}, false], ['a', row, false], ['Spacebar', row, false],
  ])('%j on %s activates the row: %s', (key, target, activates) => {
    expect(activatesRow({ key, target: target as EventTarget, currentTarget: row as EventTarget })).toBe(activates);
  });
});

describe('connected devices', () => {
  const devices = [
    { id: 'a', name: 'Phone', online: true, viewingSessionIds: ['s1', 'x9'] },
    { id: 'b', name: 'Tablet', online: true, viewingSessionIds: ['x9'] },
    { id: 'c', name: 'Old phone', online: false, viewingSessionIds: ['s1'] },
    { id: 'd', name: 'Laptop', online: true, viewingSessionIds: null },
  ];
  it('lists the online devices and whether each views one of this window\'s sessions', () => {
    expect(connectedDevices(devices, ['s1', 's2'])).toEqual([
      { id: 'a', name: 'Phone', sharesTerminal: true },
      { id: 'b', name: 'Tablet', sharesTerminal: false },
      { id: 'd', name: 'Laptop', sharesTerminal: false },
    ]);
    expect(connectedDevices(devices.filter((d) => !d.online), ['s1'])).toEqual([]);
    expect(NO_DEVICES_CONNECTED).toBe('No devices connected');
  });
});

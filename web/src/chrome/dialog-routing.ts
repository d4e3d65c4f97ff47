// Which modal dialog follows another when the user presses Escape, asks to close, or pairs a device.
// One modal at a time per window; null is none.

export type ModalName = 'rename' | 'renameTab' | 'launcher' | 'pair' | 'devices' | 'bridges' | 'bridgeDevice' | (string & {});

const SAVING_KEEPS: ReadonlySet<string> = new Set(['rename', 'renameTab', 'launcher']);

export function modalAfterEscape(modal: ModalName | null, saving: boolean, pairedDevices: number): ModalName | null {
  if (modal === null) return null;
  if (SAVING_KEEPS.has(modal)) return saving ? modal : null;
  if (modal === 'pair') return pairedDevices > 0 ? 'devices' : null;
  if (modal === 'bridgeDevice') return 'bridges';
  return null;
}

export function modalAfterCloseRequest(modal: ModalName | null, saving: boolean): ModalName | null {
  if (modal !== null && SAVING_KEEPS.has(modal) && saving) return modal;
  return null;
}

/** A device paired: the pairing dialog closes, any other stays. */
export function modalAfterPairing(modal: ModalName | null): ModalName | null {
  return modal === 'pair' ? null : modal;
}

/** The remote-access entry: the device list once devices exist, else pairing. */
export function remoteAccessModal(pairedDevices: number): ModalName {
  return pairedDevices > 0 ? 'devices' : 'pair';
}

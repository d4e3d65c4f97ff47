// The status bar's list of connected devices.

export const NO_DEVICES_CONNECTED = 'No devices connected';

export interface DeviceRow {
  id: string;
  name: string;
  online: boolean;
  viewingSessionIds?: readonly string[] | null;
}

export interface ConnectedDevice {
  id: string;
  name: string;
  /** The device views at least one of this window's sessions. */
  sharesTerminal: boolean;
}

export function connectedDevices(devices: readonly DeviceRow[], windowSessionIds: Iterable<string>): ConnectedDevice[] {
  const mine = new Set(windowSessionIds);
  return devices
    .filter((device) => device.online)
    .map((device) => ({
      id: device.id,
      name: device.name,
      sharesTerminal: (device.viewingSessionIds ?? []).some((id) => mine.has(id)),
    }));
}

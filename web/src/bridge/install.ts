// Puts `window.pellora` in place: the link to the app opens (and its event listener registers)
// before anything else of the page runs.

import { initialGridEstimate } from '../terminal/grid-fit.ts';
import { EventHub } from './events.ts';
import { createHostBridge, type HostBridge } from './host-bridge.ts';
import { openPageLink, type LinkScope, type PageLink } from './page-link.ts';

export interface Installed {
  bridge: HostBridge;
  // The raw link, for the window's own commands ("__window.…") and the app's local ones.
  link: PageLink;
}

export function installHostBridge(scope: Window): Installed {
  const hub = new EventHub();
  const link = openPageLink(scope as unknown as LinkScope, (name, payload) => hub.deliver(name, payload));
  const bridge = createHostBridge({
    link,
    hub,
    estimateGrid: () => initialGridEstimate(scope.document),
    requestPermission: () =>
      typeof Notification !== 'undefined' && typeof Notification.requestPermission === 'function'
        ? Notification.requestPermission()
        : Promise.resolve(),
  });
  (scope as { pellora?: HostBridge }).pellora = bridge;
  return { bridge, link };
}

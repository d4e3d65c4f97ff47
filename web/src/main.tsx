import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installHostBridge } from './bridge/install.ts';
import { suppressContextMenu } from './context-menu.ts';
import { App } from './app.tsx';
import { applyStartPreferences, linkZoomSetter } from './page-start.ts';
import './styles/index.css';

const { bridge, link } = installHostBridge(window);
const { theme } = applyStartPreferences(document, linkZoomSetter(link));
suppressContextMenu(document);
bridge.logDebug(`page ready label=${link.label} secure=${window.isSecureContext} locks=${'locks' in navigator}`);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App host={bridge} link={link} windowTheme={theme} />
    </StrictMode>,
  );
}

// The offer to start a missing host (or to refresh an older one), and what it shows while the start
// is under way: the button's spinner until the host is connected and the window has its workspace,
// and the message of a start that failed.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './bridge/page-link.ts';

export type PromptKind = 'missing' | 'hostOlder';

const asks = (state: string): state is PromptKind => state === 'missing' || state === 'hostOlder';

// The prompt to show: the state itself while it asks; after a press, the pressed kind until the
// host is connected and the workspace has arrived.
export function promptKind(state: string, pending: PromptKind | null, waitingForWorkspace: boolean): PromptKind | null {
  if (asks(state)) return state;
  if (pending && (waitingForWorkspace || state !== 'connected')) return pending;
  return null;
}

const TEXTS: Readonly<Record<PromptKind, { heading: string; text: string; button: string; busy: string }>> = {
  missing: {
    heading: 'Pellora host is not running',
    text: 'The host runs your terminals and connects your devices. Start it to use the app.',
    button: 'Start host',
    busy: 'Starting the host',
  },
  hostOlder: {
    heading: 'Pellora host is out of date',
    text: 'The host running your terminals is from an older version of the app. Refresh it to continue; your terminals keep running.',
    button: 'Refresh',
    busy: 'Refreshing the host',
  },
};

export interface HostPromptModel {
  kind: PromptKind | null;
  pending: PromptKind | null;
  error: string | null;
  dontAsk: boolean;
  setDontAsk(value: boolean): void;
  start(): void;
}

export function useHostPrompt(
  startHost: (dontAsk: boolean) => Promise<unknown>,
  state: string,
  waitingForWorkspace: boolean,
): HostPromptModel {
  const [pending, setPending] = useState<PromptKind | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dontAsk, setDontAsk] = useState(false);
  const previous = useRef(state);
  const kind = promptKind(state, pending, waitingForWorkspace);

  // Asked anew (a start that came to nothing): the button works again.
  useEffect(() => {
    if (asks(state) && previous.current !== state) setPending(null);
    previous.current = state;
  }, [state]);

  const start = useCallback(() => {
    if (!kind || pending) return;
    setPending(kind);
    setError(null);
    startHost(dontAsk).catch((failure: unknown) => {
      setPending(null);
      setError(errorText(failure));
    });
  }, [kind, pending, startHost, dontAsk]);

  return { kind, pending, error, dontAsk, setDontAsk, start };
}

export function HostPrompt({ model }: { model: HostPromptModel }) {
  const { kind, pending, error, dontAsk } = model;
  if (!kind) return null;
  const texts = TEXTS[kind];
  const busy = pending !== null;
  return (
    <div className="modal-backdrop">
      <div className="modal host-missing-modal" role="dialog" aria-modal="true" aria-labelledby="host-prompt-heading">
        <div className="modal-kicker">Host</div>
        <h2 id="host-prompt-heading">{texts.heading}</h2>
        <p>{texts.text}</p>
        <label className="host-missing-dont-ask">
          <input
            id="dont-ask"
            type="checkbox"
            checked={dontAsk}
            disabled={busy}
            onChange={(event) => model.setDontAsk(event.target.checked)}
          />{' '}
          Don&apos;t ask again
        </label>
        {error ? (
          <p className="form-error" role="alert">
            {error}
          </p>
        ) : null}
        <button id="start-host" type="button" className="primary host-prompt-start" disabled={busy} onClick={model.start}>
          {pending ? (
            <>
              <span className="host-missing-spinner" aria-hidden="true" />
              {TEXTS[pending].busy}
            </>
          ) : (
            texts.button
          )}
        </button>
      </div>
    </div>
  );
}

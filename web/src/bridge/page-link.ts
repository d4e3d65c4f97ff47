// The page's one road to the desktop app: the window's script message handler in a desktop window
// (`window.__PELLORA__` carries the window's label), else the test bridge's WebSocket
// "/bridge?label&token" on the page's own origin. Calls made before the link can hear events
// wait and go out in order once it can; events come back through one sink.

export const HOST_NOT_RUNNING = 'The Pellora host is not running.';

export type EventSink = (name: string, payload: unknown) => void;

export interface PageLink {
  // The label of this page's window ('' when there is none).
  readonly label: string;
  // Sends `cmd` with `args`; settles with the command's JSON result or rejects with its error text.
  call(cmd: string, args: unknown): Promise<unknown>;
}

// The parts of the page's global scope the links use (the window, or a stand-in in tests).
export interface LinkScope {
  __PELLORA__?: { label?: unknown };
  __pelloraDispatch?: EventSink;
  webkit?: { messageHandlers?: { pellora?: { postMessage(message: unknown): unknown } } };
  location?: { protocol: string; host: string; search: string; reload(): void };
  WebSocket?: SocketConstructor;
}

export interface SocketLike {
  readyState: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(text: string): void;
}
export type SocketConstructor = new (url: string) => SocketLike;

const OPEN = 1;

// The error text of a rejection, whatever shape it came in (WebKit rejects with an Error).
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

// A desktop window: calls go to the script message handler, whose promise carries the reply;
// the window shell hands events to `__pelloraDispatch`, which is present from the start.
function windowLink(scope: LinkScope, label: string, sink: EventSink): PageLink {
  const handler = scope.webkit?.messageHandlers?.pellora;
  scope.__pelloraDispatch = sink;
  return {
    label,
    call(cmd, args) {
      try {
        if (!handler) return Promise.reject(HOST_NOT_RUNNING);
        return Promise.resolve(handler.postMessage({ cmd, args: args === undefined ? null : args })).then(
          (value) => (value === undefined ? null : value),
          (error: unknown) => Promise.reject(errorText(error)),
        );
      } catch (error) {
        return Promise.reject(errorText(error));
      }
    },
  };
}

interface Waiting {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

// The test bridge: one WebSocket carries calls ({t:"invoke",id,cmd,args}), their answers
// ({t:"result",id,ok} or {t:"error",id,err}), events ({t:"event",name,payload}) and the app's
// request to reload ({t:"reload"}).
function socketLink(scope: LinkScope, label: string, token: string, sink: EventSink): PageLink {
  const location = scope.location!;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = `label=${encodeURIComponent(label)}&token=${encodeURIComponent(token)}`;
  const waiting = new Map<number, Waiting>();
  const queued: string[] = [];
  let nextId = 1;
  let closed = false;
  let socket: SocketLike | null = null;
  try {
    socket = new scope.WebSocket!(`${scheme}//${location.host}/bridge?${query}`);
  } catch {
    closed = true;
  }
  const failAll = () => {
    closed = true;
    queued.length = 0;
    for (const call of waiting.values()) call.reject(HOST_NOT_RUNNING);
    waiting.clear();
  };
  if (socket) {
    const open = socket;
    open.onopen = () => {
      for (const text of queued.splice(0)) open.send(text);
    };
    open.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      let frame: { t?: unknown; id?: unknown; ok?: unknown; err?: unknown; name?: unknown; payload?: unknown };
      try {
        frame = JSON.parse(event.data) as typeof frame;
      } catch {
        return;
      }
      if (!frame || typeof frame !== 'object') return;
      if (frame.t === 'result' || frame.t === 'error') {
        const call = typeof frame.id === 'number' ? waiting.get(frame.id) : undefined;
        if (!call) return;
        waiting.delete(frame.id as number);
        if (frame.t === 'result') call.resolve(frame.ok === undefined ? null : frame.ok);
        else call.reject(errorText(frame.err));
      } else if (frame.t === 'event' && typeof frame.name === 'string') {
        sink(frame.name, frame.payload);
      } else if (frame.t === 'reload') {
        location.reload();
      }
    };
    open.onclose = failAll;
    open.onerror = failAll;
  }
  return {
    label,
    call(cmd, args) {
      if (closed || !socket) return Promise.reject(HOST_NOT_RUNNING);
      return new Promise((resolve, reject) => {
        const id = nextId++;
        waiting.set(id, { resolve, reject });
        const text = JSON.stringify({ t: 'invoke', id, cmd, args: args === undefined ? null : args });
        if (socket!.readyState === OPEN) socket!.send(text);
        else queued.push(text);
      });
    },
  };
}

// No app behind the page (opened on its own): every call fails as with the host gone.
function absentLink(label: string): PageLink {
  return { label, call: () => Promise.reject(HOST_NOT_RUNNING) };
}

export function openPageLink(scope: LinkScope, sink: EventSink): PageLink {
  const given = scope.__PELLORA__;
  if (given && typeof given === 'object') {
    return windowLink(scope, typeof given.label === 'string' ? given.label : '', sink);
  }
  const params = new URLSearchParams(scope.location?.search ?? '');
  const label = params.get('label') ?? '';
  const token = params.get('token') ?? '';
  if (scope.location && scope.WebSocket && label && token) return socketLink(scope, label, token, sink);
  return absentLink(label);
}

// The pairing link that the pairing dialog's QR code carries. It is written exactly as the command
// line's `pellora pair` writes it, so that a device reads the same link from either:
//   pellora://pair/<host id>/<endpoint>/<grant token>/<host key>[?o=…&m=…&u=…&a=…]

export type RelayMode = 'public' | 'premium' | 'custom' | (string & {});

export interface PairingOffer {
  version: number;
  hostId: string;
  hostName: string;
  endpoint: string;
  localEndpoint?: string | null;
  overlay?: {
    endpointId: string;
    relays: { mode: RelayMode; urls: readonly string[]; token?: string | null };
  } | null;
  pairingToken: string;
  expiresAt: string;
  hostKey: string;
}

export const PAIRING_LINK_PREFIX = 'pellora://pair/';
/** The gate's usual LAN port; a link leaves it out. */
export const DEFAULT_GATE_PORT = '47831';

const BASE64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const utf8 = new TextEncoder();

export function base64UrlBytes(bytes: ArrayLike<number>): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const a = bytes[i]!;
    const b = i + 1 < bytes.length ? bytes[i + 1]! : 0;
    const c = i + 2 < bytes.length ? bytes[i + 2]! : 0;
    const group = (a << 16) | (b << 8) | c;
    const chars = i + 2 < bytes.length ? 4 : i + 1 < bytes.length ? 3 : 2;
    for (let k = 0; k < chars; k++) out += BASE64URL[(group >> (18 - 6 * k)) & 63];
  }
  return out;
}

const isHexDigit = (byte: number) => (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x46) || (byte >= 0x61 && byte <= 0x66);

/** Hexadecimal text read two digits at a time into bytes; a pair that is not two digits is skipped. */
export function packHex(text: string): string {
  const raw = utf8.encode(text);
  const bytes: number[] = [];
  for (let i = 0; i + 1 < raw.length; i += 2) {
    if (isHexDigit(raw[i]!) && isHexDigit(raw[i + 1]!)) bytes.push(parseInt(String.fromCharCode(raw[i]!, raw[i + 1]!), 16));
  }
  return base64UrlBytes(bytes);
}

/** A lower-case canonical UUID packs into 22 characters; any other id stays as it is. */
export function packHostId(hostId: string): string {
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(hostId)) return hostId;
  return packHex(hostId.replaceAll('-', ''));
}

/** "ws://host:port" becomes "host" on the usual port and "host:port" otherwise; other forms stay. */
export function endpointPart(endpoint: string): string {
  if (endpoint.length < 5 || !endpoint.startsWith('ws://')) return endpoint;
  const rest = endpoint.slice(5);
  const colon = rest.indexOf(':');
  if (colon < 0) return endpoint;
  const host = rest.slice(0, colon);
  const port = rest.slice(colon + 1);
  if (host === '' || host.includes('/') || !/^[0-9]+$/.test(port)) return endpoint;
  return port === DEFAULT_GATE_PORT ? host : `${host}:${port}`;
}

export function hostKeyPart(hostKey: string): string {
  let key = hostKey.length > 6 && hostKey.startsWith('SHA256:') ? hostKey.slice(7) : hostKey;
  key = key.replace(/=+$/, '');
  return key.replaceAll('+', '-').replaceAll('/', '_');
}

const hex = (byte: number) => '%' + byte.toString(16).toUpperCase().padStart(2, '0');
const isAlnum = (byte: number) => (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x5a) || (byte >= 0x61 && byte <= 0x7a);

/** Path parts: letters, digits and - _ . ! ~ * ' ( ) stay, ':' too; every other byte is escaped. */
export function encodePathPart(text: string): string {
  let out = '';
  for (const byte of utf8.encode(text)) {
    out += isAlnum(byte) || "-_.!~*'()".includes(String.fromCharCode(byte)) ? String.fromCharCode(byte) : hex(byte);
  }
  return out.replaceAll('%3A', ':');
}

/** Query keys and values, as HTML forms encode them: letters, digits and * - . _ stay, a space is '+'. */
export function encodeQueryPart(text: string): string {
  let out = '';
  for (const byte of utf8.encode(text)) {
    if (isAlnum(byte) || '*-._'.includes(String.fromCharCode(byte))) out += String.fromCharCode(byte);
    else if (byte === 0x20) out += '+';
    else out += hex(byte);
  }
  return out;
}

export function pairingLink(offer: PairingOffer): string {
  const endpoint = offer.localEndpoint ?? offer.endpoint;
  const path = [packHostId(offer.hostId), endpointPart(endpoint), offer.pairingToken, hostKeyPart(offer.hostKey)]
    .map(encodePathPart)
    .join('/');
  const pairs: [string, string][] = [];
  if (offer.overlay) {
    const { endpointId, relays } = offer.overlay;
    pairs.push(['o', packHex(endpointId)]);
    if (relays.mode === 'premium') pairs.push(['m', 'p']);
    if (relays.mode === 'custom') {
      pairs.push(['m', 'c'], ['u', relays.urls.join(' ')]);
      if (relays.token) pairs.push(['a', relays.token]);
    }
  }
  const query = pairs.map(([key, value]) => `${encodeQueryPart(key)}=${encodeQueryPart(value)}`).join('&');
  return PAIRING_LINK_PREFIX + path + (query ? `?${query}` : '');
}

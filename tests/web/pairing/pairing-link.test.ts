// The pairing link the QR code carries, from a pairing offer as the host answers it, and the check of
// custom relay addresses.
import { describe, expect, it } from 'vitest';
import { pairingLink, type PairingOffer } from '../../../web/src/pairing/pairing-link.ts';
import { isValidRelayUrl } from '../../../web/src/pairing/relay-url.ts';
import fixture from './pairing-offer.json' with { type: 'json' };

const offer = fixture.offer as PairingOffer;
const HOST = 'D4-tW9nLRp-hZXCGdyiVDg';
const TOKEN = 'k3Jd-9_xYzQ2LmNoPq4rSt';
const KEY = 'yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc';
const O = 'o=PxyaC34tTGqLng8aKzxNXm9wgZKjtMXW5_gJGis8TV4';
const overlay = (relays: { mode: string; urls: string[]; token?: string | null }) => ({ endpointId: offer.overlay!.endpointId, relays });

describe('pairing link', () => {
  it('a premium offer on the usual port gives the link of the fixture', () => {
    expect(pairingLink(offer)).toBe(fixture.link);
  });

  it.each<[string, Partial<PairingOffer>, string]>([
    ['no overlay: no query at all', { overlay: null }, `${HOST}/192.168.1.20/${TOKEN}/${KEY}`],
    ['another port keeps host:port with its colon', { overlay: null, endpoint: 'ws://192.168.1.20:8022', localEndpoint: null },
      `${HOST}/192.168.1.20:8022/${TOKEN}/${KEY}`],
    ['the local endpoint wins over the endpoint', { overlay: null, endpoint: 'ws://10.0.0.1:9', localEndpoint: 'ws://pc.lan:47831' },
      `${HOST}/pc.lan/${TOKEN}/${KEY}`],
    ['an endpoint of another form stays, escaped', { overlay: null, localEndpoint: null, endpoint: 'ws://[::1]:47831' },
      `${HOST}/ws:%2F%2F%5B::1%5D:47831/${TOKEN}/${KEY}`],
    ['a path after the port is another form', { overlay: null, localEndpoint: null, endpoint: 'ws://pc:47831/x' },
      `${HOST}/ws:%2F%2Fpc:47831%2Fx/${TOKEN}/${KEY}`],
    ['an upper-case host id is not packed', { overlay: null, hostId: '0F8FAD5B-D9CB-469F-A165-70867728950E' },
      `0F8FAD5B-D9CB-469F-A165-70867728950E/192.168.1.20/${TOKEN}/${KEY}`],
    ['a host id that is no UUID stays, escaped', { overlay: null, hostId: 'my host/1' }, `my%20host%2F1/192.168.1.20/${TOKEN}/${KEY}`],
    ['a host key keeps what is no prefix and loses its padding', { overlay: null, hostKey: 'ab+c/d==' },
      `${HOST}/192.168.1.20/${TOKEN}/ab-c_d`],
    ['public relays: the overlay id only', { overlay: overlay({ mode: 'public', urls: [] }) }, `${HOST}/192.168.1.20/${TOKEN}/${KEY}?${O}`],
    ['custom relays without a token: o, m and u', {
      overlay: overlay({ mode: 'custom', urls: ['https://relay.example.net', 'https://r2.example.org:8443/p'], token: '' }),
    }, `${HOST}/192.168.1.20/${TOKEN}/${KEY}?${O}&m=c&u=https%3A%2F%2Frelay.example.net+https%3A%2F%2Fr2.example.org%3A8443%2Fp`],
    ['custom relays with a token', { overlay: overlay({ mode: 'custom', urls: ['https://r.example'], token: 't0k/en~é' }) },
      `${HOST}/192.168.1.20/${TOKEN}/${KEY}?${O}&m=c&u=https%3A%2F%2Fr.example&a=t0k%2Fen%7E%C3%A9`],
    ['custom relays with no URL give an empty u', { overlay: overlay({ mode: 'custom', urls: [] }) },
      `${HOST}/192.168.1.20/${TOKEN}/${KEY}?${O}&m=c&u=`],
    ['an overlay id with a stray pair skips it', { overlay: { endpointId: '0fzz10f', relays: { mode: 'public', urls: [] } } },
      `${HOST}/192.168.1.20/${TOKEN}/${KEY}?o=DxA`],
  ])('%s', (_name, change, path) => {
    expect(pairingLink({ ...offer, ...change })).toBe(`pellora://pair/${path}`);
  });
});

describe('custom relay address', () => {
  const long = (n: number) => 'https://relay.example/' + 'a'.repeat(n - 'https://relay.example/'.length);
  it.each([
    ['https://relay.example.net', true],
    ['https://relay.example.net:8443/path?q=1', true],
    [long(512), true],
    [long(513), false],
    ['https://relay.example/' + '🛰'.repeat(512 - 22), true],
    ['https://relay.example/' + '🛰'.repeat(513 - 22), false],
    ['http://relay.example.net', false],
    ['wss://relay.example.net', false],
    ['https://u:p@relay.example.net', false],
    ['https://u@relay.example.net', false],
    ['https://:p@relay.example.net', false],
    ['https://', false],
    ['relay.example.net', false],
    ['', false],
    [null, false],
  ])('%j is accepted: %s', (url, accepted) => {
    expect(isValidRelayUrl(url)).toBe(accepted);
  });
});

// The check of a custom relay address typed into the relays form.

export const RELAY_URL_MAX_CHARS = 512;

/** An https URL of at most 512 characters with a host name and no user name or password. */
export function isValidRelayUrl(text: unknown): boolean {
  if (typeof text !== 'string' || Array.from(text).length > RELAY_URL_MAX_CHARS) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '';
}

// What a pane sends of the data its terminal produces: automatic replies always (a hidden,
// inactive pane still answers a program's queries), anything else only from the active pane.

const AUTOMATIC_REPLIES = [
  /^\x1b\[\??\d+;\d+R$/, // cursor position report
  /^\x1b\[[?>][\d;]*c$/, // device attributes
  /^\x1b\[[IO]$/, // focus in / out
  /^\x1b\[\?997;[12]n$/, // colour-scheme report
  /^\x1b\](?:10|11|12);(?!\?)[^\x07\x1b]*(?:\x07|\x1b\\)$/, // colour reply to OSC 10/11/12
  /^\x1b\[\?\d+u$/, // kitty keyboard flags
];

export function isAutomaticReply(data: string): boolean {
  return AUTOMATIC_REPLIES.some((pattern) => pattern.test(data));
}

const PASTE_START = '\x1b[200~';
const PASTE_END = '\x1b[201~';

// The text to send as a paste, or null when the data is typed input.
export function pasteText(data: string): string | null {
  if (data.startsWith(PASTE_START) && data.endsWith(PASTE_END) && data.length >= PASTE_START.length + PASTE_END.length) {
    return data.slice(PASTE_START.length, data.length - PASTE_END.length);
  }
  if (data.length <= 1) return null;
  if (/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/.test(data)) return null;
  if (/[\r\n]/.test(data) || data.length >= 32) return data;
  return null;
}

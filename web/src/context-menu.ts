// The page has no context menu of its own making, except on fields where text is edited.

const TEXT_INPUT_TYPES = new Set(['', 'text', 'search', 'url', 'email', 'password', 'number', 'tel']);

export function isEditable(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false;
  const element = target as HTMLElement;
  const tag = element.tagName.toLowerCase();
  if (tag === 'textarea') return true;
  if (tag === 'input') {
    const type = element.getAttribute('type');
    return type === null || TEXT_INPUT_TYPES.has(type.toLowerCase());
  }
  const editable = element.closest?.('[contenteditable]');
  return !!editable && editable.getAttribute('contenteditable')?.toLowerCase() !== 'false';
}

export function suppressContextMenu(doc: Document): void {
  doc.addEventListener(
    'contextmenu',
    (event) => {
      if (!isEditable(event.target)) event.preventDefault();
    },
    { capture: true },
  );
}

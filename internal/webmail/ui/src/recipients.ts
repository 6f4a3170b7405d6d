// The recipient fields of the compose area hold their entries as chips: the
// field's value (the comma-separated list the draft keeps) is the chips plus
// the entry still being typed.
import { bareAddr, splitAddrs } from './compose';

export interface RecipientField {
  chips: string[];
  typing: string;
}

// The draft's value of a field.
export function fieldValue(f: RecipientField): string {
  const typed = f.typing.trim();
  return [...f.chips, ...(typed ? [typed] : [])].join(', ');
}

// A stored value read back: every entry becomes a chip.
export function fieldOf(value: string): RecipientField {
  return { chips: splitAddrs(value), typing: '' };
}

const key = (entry: string) => bareAddr(entry).toLowerCase();

// Commits the entries typed so far (one, or several when pasted with
// separators) as chips; an address already present is not added twice.
export function commitTyping(f: RecipientField, entry = f.typing): RecipientField {
  const chips = [...f.chips];
  for (const e of splitAddrs(entry)) {
    if (!chips.some((c) => key(c) === key(e))) chips.push(e);
  }
  return { chips, typing: '' };
}

// Typing: a separator outside quotes and angle brackets commits what comes
// before it; the rest stays in the input.
export function typeInto(f: RecipientField, text: string): RecipientField {
  const parts = splitAddrs(text);
  const endsWithSep = /[,;]\s*$/.test(text) && splitAddrs(text + 'x').length > parts.length;
  if (parts.length > 1 || (parts.length === 1 && endsWithSep)) {
    const rest = endsWithSep ? '' : parts.pop()!;
    return { ...commitTyping(f, parts.join(', ')), typing: rest };
  }
  return { ...f, typing: text };
}

export function removeChip(f: RecipientField, i: number): RecipientField {
  return { ...f, chips: f.chips.filter((_, j) => j !== i) };
}

// A plausible mailbox address: something@domain with a dot-free local part
// allowed, no spaces, and a domain with a label.
export function looksLikeAddress(entry: string): boolean {
  return /^[^\s@<>",;]+@[^\s@<>",;.]+(\.[^\s@<>",;.]+)*$/.test(bareAddr(entry));
}

// What a send should ask about before it goes: the subject, the body, both
// or nothing. The body counts as empty when it has no text and no image.
export type EmptyParts = 'subject' | 'body' | 'both' | null;
export function emptyParts(subject: string, bodyText: string, hasImage: boolean, attachments: number): EmptyParts {
  const noSubject = !subject.trim();
  const noBody = !bodyText.trim() && !hasImage && attachments === 0;
  return noSubject && noBody ? 'both' : noSubject ? 'subject' : noBody ? 'body' : null;
}

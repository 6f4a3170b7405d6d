// Suggestions under the search box as one types: operators, their values,
// recent queries, contacts (the server's recent recipients) and labels. The
// box keeps the focus; the arrow keys move through the list and Enter or a
// click takes the suggestion into the box.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../api';
import { t, type Key } from '../i18n';
import { currentWord, recentQueries, suggest, type Suggestion } from '../query';

export interface SuggestState {
  items: Suggestion[];
  active: number;
  open: boolean;
  // Handles a key of the search box; true when it was the list's.
  onKey(e: KeyboardEvent): boolean;
  close(): void;
  pick(s: Suggestion): void;
}

export function useSearchSuggest(
  text: string,
  labels: readonly { id: string; name: string }[],
  folders: readonly string[],
  setText: (v: string) => void,
): SuggestState {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [contacts, setContacts] = useState<string[]>([]);
  const asked = useRef('');
  // The address book, read once the list first opens.
  const [book, setBook] = useState<string[] | null>(null);
  useEffect(() => {
    if (!open || book !== null) return;
    setBook([]);
    call<{ contacts: { display: string; emails: { value: string }[] | null }[] | null }>('/api/contacts').then(
      (a) => setBook((a.contacts ?? []).flatMap((c) => (c.emails ?? []).map((e) => (c.display && c.display !== e.value ? `${c.display} <${e.value}>` : e.value)))),
      () => {},
    );
  }, [open]);

  // Contacts for the word being typed, asked for once it settles.
  const w = currentWord(text);
  const needle = w.op === 'from' || w.op === 'to' || w.op === 'cc' ? w.value : w.op ? '' : w.raw.length >= 2 ? w.raw : '';
  useEffect(() => {
    if (!open || needle === asked.current) return;
    const id = setTimeout(() => {
      asked.current = needle;
      call<{ recipients: string[] | null }>('/api/recipients', { query: { q: needle } }).then(
        (a) => setContacts(a.recipients ?? []),
        () => setContacts([]),
      );
    }, 150);
    return () => clearTimeout(id);
  }, [needle, open]);

  const known = [...(book ?? []), ...contacts.filter((c) => !(book ?? []).includes(c))];
  const items = open ? suggest(text, { recent: recentQueries(), contacts: known, labels, folders }) : [];
  useEffect(() => setActive(-1), [text]);

  const pick = (s: Suggestion) => {
    setText(s.text);
    setActive(-1);
    setOpen(true);
  };
  return {
    items,
    active,
    open: open && items.length > 0,
    close: () => setOpen(false),
    pick,
    onKey(e) {
      if (!open) {
        if (e.key === 'ArrowDown') {
          setOpen(true);
          return true;
        }
        if (e.key.length === 1 || e.key === 'Backspace') setOpen(true);
        return false;
      }
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        if (!items.length) return false;
        const d = e.key === 'ArrowDown' ? 1 : -1;
        setActive((a) => {
          const n = a + d;
          return n >= items.length ? -1 : n < -1 ? items.length - 1 : n;
        });
        return true;
      }
      if (e.key === 'Enter' && active >= 0 && active < items.length) {
        pick(items[active]);
        return true;
      }
      if (e.key === 'Escape' && items.length) {
        setOpen(false);
        return true;
      }
      if (e.key === 'Enter') setOpen(false);
      else if (e.key.length === 1 || e.key === 'Backspace') setOpen(true);
      return false;
    },
  };
}

const KIND_TEXT: Record<Suggestion['kind'], Key> = {
  recent: 'sgRecent',
  operator: 'sgOperator',
  value: 'sgValue',
  contact: 'sgContact',
  label: 'sgLabel',
};

export const SUGGEST_ID = 'search-suggestions';
export const suggestOptionId = (i: number) => `search-sg-${i}`;

export function SearchSuggestions({ state }: { state: SuggestState }) {
  if (!state.open) return null;
  return (
    <ul class="search-suggest" id={SUGGEST_ID} role="listbox" aria-label={t('sgTitle')}>
      {state.items.map((s, i) => (
        <li
          key={s.text}
          id={suggestOptionId(i)}
          role="option"
          aria-selected={i === state.active}
          class={i === state.active ? 'active' : undefined}
          // Keeps the focus in the box.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => state.pick(s)}
        >
          <span class="sg-label">{s.label}</span>
          <span class="sg-kind">{t(KIND_TEXT[s.kind])}</span>
        </li>
      ))}
    </ul>
  );
}

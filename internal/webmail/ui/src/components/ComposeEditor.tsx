// The pieces of the compose screen that the settings lists reuse: the rich
// text area with its formatting bar, and a recipient field that completes
// addresses from the recipient history.
import type { ComponentChildren, Ref } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../api';
import { completions, contactsForCompletion } from '../contacts';
import { commitTyping, fieldOf, fieldValue, looksLikeAddress, removeChip, typeInto, type RecipientField } from '../recipients';
import { t } from '../i18n';

const LINK_GLYPH = (
  <svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
    <path d="M10 14a4 4 0 005.7 0l3-3a4 4 0 00-5.7-5.7l-1 1M14 10a4 4 0 00-5.7 0l-3 3a4 4 0 005.7 5.7l1-1" />
  </svg>
);

const IMAGE_URL = /^data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=]+$/i;

// Reads a blob as standard base64, reporting progress from 0 to 1.
export function readBase64(blob: Blob, onProgress?: (p: number) => void): Promise<string> {
  return readDataURL(blob, onProgress).then((url) => url.slice(url.indexOf(',') + 1));
}

export function readDataURL(blob: Blob, onProgress?: (p: number) => void): Promise<string> {
  return new Promise((res, rej) => {
    const r = new FileReader();
    r.onprogress = (e) => e.lengthComputable && onProgress?.(e.total ? e.loaded / e.total : 1);
    r.onload = () => {
      onProgress?.(1);
      res(String(r.result));
    };
    r.onerror = () => rej(r.error);
    r.readAsDataURL(blob);
  });
}

// Inserts HTML at the caret when it is inside the area, else at its end.
export function insertHTML(el: HTMLElement, html: string): void {
  const sel = getSelection();
  const inside = !!sel && sel.rangeCount > 0 && el.contains(sel.anchorNode);
  if (inside) {
    document.execCommand('insertHTML', false, html);
  } else {
    el.insertAdjacentHTML('beforeend', html);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

export function imageTag(dataURL: string): string {
  return IMAGE_URL.test(dataURL) ? `<img src="${dataURL}" alt="">` : '';
}

interface RichProps {
  label: string;
  initial: string;
  onChange(html: string): void;
  areaRef?: Ref<HTMLDivElement>;
  style?: Record<string, string>;
  onFiles?(files: File[]): void;
  onKeyDown?(e: KeyboardEvent): void;
  minHeight?: number;
}

// A contenteditable area: pasted images go in as data URLs (the server
// lifts them out into inline parts), dropped files go to onFiles.
export function RichArea({ label, initial, onChange, areaRef, style, onFiles, onKeyDown, minHeight }: RichProps) {
  const own = useRef<HTMLDivElement>(null);
  const el = () => own.current;
  useEffect(() => {
    const e = el();
    if (e) e.innerHTML = initial;
    if (typeof areaRef === 'function') areaRef(e);
    else if (areaRef) areaRef.current = e;
  }, []);

  const exec = (cmd: string, arg?: string) => {
    el()?.focus();
    document.execCommand(cmd, false, arg);
    const e = el();
    if (e) onChange(e.innerHTML);
  };

  const link = () => {
    const url = prompt(t('linkPrompt'), 'https://')?.trim();
    if (url && /^(https?:|mailto:)/i.test(url)) exec('createLink', url);
  };

  const onPaste = (e: ClipboardEvent) => {
    const files = [...(e.clipboardData?.files ?? [])].filter((f) => f.type.startsWith('image/'));
    if (!files.length) return;
    e.preventDefault();
    const target = el();
    if (!target) return;
    for (const f of files) {
      readDataURL(f).then((url) => {
        const tag = imageTag(url);
        if (tag) insertHTML(target, tag);
      });
    }
  };

  const onDrop = (e: DragEvent) => {
    const files = [...(e.dataTransfer?.files ?? [])];
    if (!files.length) return;
    e.preventDefault();
    e.stopPropagation();
    onFiles?.(files);
  };

  const tools: [ComponentChildren, string, () => void][] = [
    ['B', t('bold'), () => exec('bold')],
    ['I', t('italic'), () => exec('italic')],
    ['U', t('underline'), () => exec('underline')],
    ['•', t('bulletList'), () => exec('insertUnorderedList')],
    ['1.', t('numberList'), () => exec('insertOrderedList')],
    ['❝', t('quoteBlock'), () => exec('formatBlock', 'blockquote')],
    [LINK_GLYPH, t('insertLink'), link],
    ['⌫', t('clearFormat'), () => exec('removeFormat')],
  ];

  return (
    <div class="rich">
      <div class="rich-tools" role="toolbar" aria-label={t('formatting')}>
        {tools.map(([glyph, name, run]) => (
          <button
            key={String(name)}
            type="button"
            class="icon-btn"
            aria-label={name}
            title={name}
            onMouseDown={(e) => e.preventDefault()}
            onClick={run}
          >
            <span aria-hidden="true">{glyph}</span>
          </button>
        ))}
      </div>
      <div
        ref={own}
        class="rich-area"
        contentEditable
        role="textbox"
        aria-multiline="true"
        aria-label={label}
        tabIndex={0}
        style={{ ...(style ?? {}), minHeight: `${minHeight ?? 160}px` }}
        onInput={(e) => onChange((e.currentTarget as HTMLDivElement).innerHTML)}
        onPaste={onPaste}
        onDragOver={(e) => {
          if (e.dataTransfer?.types.includes('Files')) e.preventDefault();
        }}
        onDrop={onDrop}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}

interface RecipientProps {
  id: string;
  label: string;
  value: string;
  onChange(v: string): void;
  autoFocus?: boolean;
}

// A recipient field: each entry is a chip, completed from /api/recipients
// while it is typed. Enter, Tab (with a suggestion picked), a comma or a
// semicolon commits the entry; Enter never submits the form (Ctrl/Cmd+Enter
// is left to the compose area, which sends). Backspace in the empty input
// takes back the last chip; leaving the field commits what was typed. The
// value is read when the field appears (a draft's form is keyed by the
// draft); after that the field is the one that changes it.
export function RecipientInput({ id, label, value, onChange, autoFocus }: RecipientProps) {
  const [field, setField] = useState<RecipientField>(() => fieldOf(value));
  const [list, setList] = useState<string[]>([]);
  const [active, setActive] = useState(-1);
  const seq = useRef(0);
  const timer = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  const emitted = useRef(value);
  const current = useRef(field);
  useEffect(() => {
    if (autoFocus) input.current?.focus();
    return () => clearTimeout(timer.current);
  }, []);
  const change = (f: RecipientField) => {
    current.current = f;
    setField(f);
    const v = fieldValue(f);
    if (v !== emitted.current) {
      emitted.current = v;
      onChange(v);
    }
  };

  const lookup = (typed: string) => {
    clearTimeout(timer.current);
    const q = typed.trim();
    if (!q) {
      seq.current++;
      setList([]);
      return;
    }
    const n = ++seq.current;
    timer.current = window.setTimeout(() => {
      // The address book first, then the recent recipients.
      Promise.all([
        call<{ recipients: string[] | null }>('/api/recipients', { query: { q } }).then((a) => a.recipients ?? [], () => [] as string[]),
        contactsForCompletion(),
      ]).then(
        ([recent, book]) => {
          if (n !== seq.current) return;
          setList(completions(book, recent.filter((r) => r.toLowerCase() !== q.toLowerCase()), q));
          setActive(-1);
        },
        () => {},
      );
    }, 150);
  };

  const closeList = () => {
    seq.current++;
    clearTimeout(timer.current);
    setList([]);
    setActive(-1);
  };

  const take = (r: string) => {
    change(commitTyping(field, r));
    closeList();
    input.current?.focus();
  };

  const onKey = (e: KeyboardEvent) => {
    const open = list.length > 0;
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      // Sending: what was typed goes with it.
      if (field.typing.trim()) change(commitTyping(field));
      return;
    }
    if (open && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      const d = e.key === 'ArrowDown' ? 1 : -1;
      setActive((a) => (a + d + list.length) % list.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (open && active >= 0) take(list[active]);
      else if (field.typing.trim()) {
        change(commitTyping(field));
        closeList();
      }
    } else if (e.key === 'Tab' && open && active >= 0) {
      e.preventDefault();
      take(list[active]);
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      e.stopPropagation();
      closeList();
    } else if (e.key === 'Backspace' && !field.typing && field.chips.length) {
      e.preventDefault();
      const last = field.chips[field.chips.length - 1];
      // The last chip comes back as text to edit.
      change({ chips: field.chips.slice(0, -1), typing: last });
    }
  };

  const listId = `${id}-list`;
  return (
    <div class="recipient">
      <label for={id}>{label}</label>
      <div class="recipient-box" onClick={(e) => e.target === e.currentTarget && input.current?.focus()}>
        {field.chips.length > 0 && (
          <ul class="chips" aria-label={label}>
            {field.chips.map((c, i) => {
              const ok = looksLikeAddress(c);
              return (
                <li key={`${i}-${c}`} class={`chip${ok ? '' : ' invalid'}`} title={ok ? c : t('badAddress', { addr: c })}>
                  <span class="chip-text">{c}</span>
                  {!ok && <span class="sr-only">{t('badAddress', { addr: c })}</span>}
                  <button
                    type="button"
                    class="chip-remove"
                    aria-label={t('removeRecipient', { addr: c })}
                    onClick={() => {
                      change(removeChip(field, i));
                      input.current?.focus();
                    }}
                  >
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <input
          ref={input}
          id={id}
          type="text"
          inputMode="email"
          autoComplete="off"
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={list.length > 0}
          aria-controls={listId}
          aria-activedescendant={active >= 0 ? `${listId}-${active}` : undefined}
          value={field.typing}
          onInput={(e) => {
            const next = typeInto(field, e.currentTarget.value);
            // The input shows the text left after committing.
            e.currentTarget.value = next.typing;
            change(next);
            lookup(next.typing);
          }}
          onKeyDown={onKey}
          onBlur={() =>
            setTimeout(() => {
              setList([]);
              const f = current.current;
              if (document.activeElement !== input.current && f.typing.trim()) change(commitTyping(f));
            }, 150)
          }
        />
        {list.length > 0 && (
          <ul class="suggest" role="listbox" id={listId} aria-label={label}>
            {list.map((r, i) => (
              <li
                key={r}
                id={`${listId}-${i}`}
                role="option"
                aria-selected={i === active}
                class={i === active ? 'active' : ''}
                onMouseDown={(e) => {
                  e.preventDefault();
                  take(r);
                }}
              >
                {r}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

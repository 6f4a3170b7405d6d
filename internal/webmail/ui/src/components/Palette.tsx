import { useMemo, useState } from 'preact/hooks';
import { t } from '../i18n';
import { Dialog } from './Dialog';

export interface Command {
  id: string;
  label: string;
  hint?: string;
  run(): void;
}

export function filterCommands(cmds: readonly Command[], text: string): Command[] {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  return cmds.filter((c) => words.every((w) => c.label.toLowerCase().includes(w) || c.id.includes(w)));
}

export function Palette({ commands, initial, onClose }: { commands: Command[]; initial?: string; onClose(): void }) {
  const [text, setText] = useState(initial ?? '');
  const [index, setIndex] = useState(0);
  const shown = useMemo(() => filterCommands(commands, text), [commands, text]);
  const run = (c: Command | undefined) => {
    if (!c) return;
    onClose();
    c.run();
  };
  return (
    <Dialog title={t('palette')} onClose={onClose}>
      <input
        class="palette-input"
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        aria-activedescendant={shown[index] ? `cmd-${shown[index].id}` : undefined}
        aria-label={t('palette')}
        placeholder={t('palettePlaceholder')}
        value={text}
        onInput={(e) => {
          setText(e.currentTarget.value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            setIndex((i) => Math.min(shown.length - 1, i + 1));
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            setIndex((i) => Math.max(0, i - 1));
          } else if (e.key === 'Enter') {
            e.preventDefault();
            run(shown[index]);
          }
        }}
      />
      <ul class="palette-list" role="listbox" id="palette-list" aria-label={t('palette')}>
        {shown.length === 0 && <li class="muted">{t('noCommands')}</li>}
        {shown.map((c, i) => (
          <li
            key={c.id}
            id={`cmd-${c.id}`}
            role="option"
            aria-selected={i === index}
            class={i === index ? 'active' : ''}
            onMouseEnter={() => setIndex(i)}
            onClick={() => run(c)}
          >
            <span>{c.label}</span>
            {c.hint && <kbd>{c.hint}</kbd>}
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

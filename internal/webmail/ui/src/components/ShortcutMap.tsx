// The part of the shortcut map for the commands that have no key of their
// own: they are reached through the command palette.
import { t } from '../i18n';
import type { Command } from './Palette';

export function PaletteOnly({ commands }: { commands: Command[] }) {
  const plain = commands.filter((c) => !c.hint && !c.id.startsWith('go:') && !c.id.startsWith('move:'));
  const go = commands.some((c) => c.id.startsWith('go:'));
  const move = commands.some((c) => c.id.startsWith('move:'));
  return (
    <section class="palette-only" aria-labelledby="palette-only-head">
      <h3 id="palette-only-head">{t('mapPaletteOnly')}</h3>
      <ul>
        {plain.map((c) => (
          <li key={c.id} data-command={c.id}>
            {c.label}
          </li>
        ))}
        {go && <li data-command="go">{t('mapGoFolder')}</li>}
        {move && <li data-command="move">{t('mapMoveFolder')}</li>}
      </ul>
    </section>
  );
}

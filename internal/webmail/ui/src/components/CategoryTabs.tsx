// The inbox's category tabs. A tab is shown whole or not at all: the tabs
// that do not fit the pane's width go into a "More" menu (the selected one
// always stays in the row), so no label is ever cut.
import { menuKeyDown } from '../menukeys';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t, type Key } from '../i18n';
import type { Category } from '../storage';
import { fitTabs } from '../tabfit';

interface Props {
  tabs: Category[];
  selected: Category;
  unread(c: Category): number;
  onSelect(c: Category): void;
}

export function CategoryTabs({ tabs, selected, unread, onSelect }: Props) {
  const wrap = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState<{ shown: number[]; more: number[] }>({ shown: tabs.map((_, i) => i), more: [] });
  const [menu, setMenu] = useState(false);
  const label = (c: Category) => t(`cat_${c}` as Key);

  // The widths come from a hidden copy of every tab and of the More button,
  // read when the observer first reports the bar's size: after the page's
  // own layout and before it is painted, so the first render forces no
  // layout of its own.
  useLayoutEffect(() => {
    const box = wrap.current;
    const m = measure.current;
    if (!box || !m) return;
    const place = () => {
      const items = [...m.children] as HTMLElement[];
      const widths = items.slice(0, tabs.length).map((x) => Math.ceil(x.getBoundingClientRect().width));
      const moreWidth = Math.ceil(items[tabs.length]?.getBoundingClientRect().width ?? 0);
      const style = getComputedStyle(box);
      const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const next = fitTabs(widths, room, moreWidth, Math.max(0, tabs.indexOf(selected)), parseFloat(style.columnGap) || 0);
      setFit((f) => (f.shown.join() === next.shown.join() && f.more.join() === next.more.join() ? f : next));
    };
    if (typeof ResizeObserver !== 'function') {
      place();
      return;
    }
    const ro = new ResizeObserver(place);
    ro.observe(box);
    return () => ro.disconnect();
  }, [tabs.join(), selected, unread(selected)]);

  const count = (c: Category) => {
    const n = unread(c);
    return n > 0 ? <span class="count">{n}</span> : null;
  };
  const shown = fit.shown.map((i) => tabs[i]).filter(Boolean);
  const more = fit.more.map((i) => tabs[i]).filter(Boolean);

  return (
    <div class="cat-bar" ref={wrap}>
      <div class="tabs cats cat-measure" aria-hidden="true" ref={measure}>
        {tabs.map((c) => (
          <button key={c} type="button" tabIndex={-1}>
            {label(c)}
            {count(c)}
          </button>
        ))}
        <button type="button" tabIndex={-1} class="cat-more">
          {t('moreTabs', { n: tabs.length })} ▾
        </button>
      </div>
      <div
        class="tabs cats"
        role="tablist"
        aria-label={t('categories')}
        onKeyDown={(e) => {
          const at = shown.indexOf(selected);
          const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: shown.length - 1 }[e.key];
          if (to === undefined || !shown.length) return;
          e.preventDefault();
          const next = shown[(to + shown.length) % shown.length];
          onSelect(next);
          e.currentTarget.querySelector<HTMLElement>(`[data-cat="${next}"]`)?.focus();
        }}
      >
        {shown.map((c) => (
          <button
            key={c}
            type="button"
            role="tab"
            data-cat={c}
            aria-selected={c === selected}
            aria-controls="message-list"
            tabIndex={c === selected ? 0 : -1}
            onClick={() => onSelect(c)}
          >
            {label(c)}
            {count(c)}
          </button>
        ))}
      </div>
      {more.length > 0 && (
        <div class="cat-overflow">
          <button
            type="button"
            class="cat-more"
            aria-haspopup="menu"
            aria-expanded={menu}
            onClick={() => setMenu(!menu)}
          >
            {t('moreTabs', { n: more.length })} ▾
          </button>
          {menu && (
            <div
              class="menu cat-menu"
              role="menu"
              aria-label={t('categories')}
              onKeyDown={(e) =>
                menuKeyDown(e, (ev) => {
                  ev.stopPropagation();
                  setMenu(false);
                })
              }
            >
              {more.map((c, i) => (
                <button
                  key={c}
                  type="button"
                  role="menuitem"
                  data-cat={c}
                  ref={i === 0 ? (el) => el?.focus() : undefined}
                  onClick={() => {
                    setMenu(false);
                    onSelect(c);
                  }}
                >
                  {label(c)}
                  {count(c)}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

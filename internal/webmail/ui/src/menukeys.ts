// Keys of an open menu (role="menu"): the arrows, Home and End move the
// focus among its items (wrapping around); Escape calls onEscape.
export function menuKeyDown(e: KeyboardEvent, onEscape: (e: KeyboardEvent) => void): void {
  const menu = e.currentTarget as HTMLElement;
  const items = [...menu.querySelectorAll<HTMLElement>('[role=menuitem]')];
  const at = items.indexOf(document.activeElement as HTMLElement);
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
  if (e.key === 'Escape') {
    e.preventDefault();
    onEscape(e);
  } else if (to !== undefined && items.length) {
    e.preventDefault();
    items[(to + items.length) % items.length].focus();
  }
}

// Mail HTML inserted into the app's own page (quoted in a reply or forward,
// or a draft opened for editing) is confined to its place: it names no
// element of the page (ids and names go, so it cannot clobber them), borrows
// none of the page's classes (only the compose area's own marks stay), and
// cannot lift itself out of its box (fixed and sticky positioning and
// z-index go). The editor itself also contains its paint and layout.
//
// The HTML was sanitised by the server already; this is about where it is
// shown, not about script.

// The compose area's own marks, kept on a draft opened again.
const OWN_CLASSES = new Set(['wm-signature', 'wm-quote-head', 'wm-forward']);

function confineStyle(el: HTMLElement): void {
  const st = el.style;
  if (!st || !el.hasAttribute('style')) return;
  if (/^(fixed|sticky|-webkit-sticky)$/i.test(st.position.trim())) st.removeProperty('position');
  if (st.zIndex) st.removeProperty('z-index');
  if (!el.getAttribute('style')) el.removeAttribute('style');
}

export function confineHTML(html: string, doc: Document = document): string {
  // A template's content is inert: nothing in it loads or runs.
  const tpl = doc.createElement('template');
  tpl.innerHTML = html;
  for (const el of Array.from(tpl.content.querySelectorAll('*'))) {
    el.removeAttribute('id');
    el.removeAttribute('name');
    el.removeAttribute('form');
    el.removeAttribute('usemap');
    if (el.hasAttribute('class')) {
      const own = Array.from(el.classList).filter((c) => OWN_CLASSES.has(c));
      if (own.length) el.setAttribute('class', own.join(' '));
      else el.removeAttribute('class');
    }
    if ('style' in el) confineStyle(el as HTMLElement);
  }
  return tpl.innerHTML;
}

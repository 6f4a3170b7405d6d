// The query parameters the client understands at start, and the rewriting
// of the address bar while the state they describe is on screen, so that a
// reload (or a copied link) comes back to the same place.
//
//   cmd       the command palette is open (its value: the text typed in it)
//   settings  the settings dialog is open on that tab
//   popout    a compose-only window
//   lane      "screener": the inbox's new senders
//   view      a screen over the mail ("contacts", "insights", "followups")

export interface StartParams {
  cmd: string | null;
  settings: string | null;
  popout: boolean;
  lane?: string | null;
  view?: string | null;
}

export function readParams(search: string): StartParams {
  const q = new URLSearchParams(search);
  return {
    cmd: q.has('cmd') ? (q.get('cmd') ?? '') : null,
    settings: q.has('settings') ? (q.get('settings') || 'general') : null,
    popout: q.has('popout'),
    lane: q.get('lane'),
    view: q.get('view'),
  };
}

// The query string with one parameter set (null removes it); the other
// parameters keep their order. Returns "" or "?…".
export function withParam(search: string, key: string, value: string | null): string {
  const q = new URLSearchParams(search);
  if (value === null) q.delete(key);
  else q.set(key, value);
  const s = q.toString();
  return s ? `?${s}` : '';
}

// Writes one parameter into the address bar without a new history entry.
export function replaceParam(key: string, value: string | null): void {
  if (typeof location === 'undefined' || typeof history === 'undefined') return;
  const next = withParam(location.search, key, value);
  if (next === location.search) return;
  history.replaceState(history.state, '', `${location.pathname}${next}${location.hash}`);
}

// The phone layout: at this width and below (where the folder column no
// longer fits) the folders live in a drawer and the list and the open
// message are separate screens.
import { useEffect, useRef, useState } from 'preact/hooks';

export const PHONE_QUERY = '(max-width: 800px)';

export function useMedia(query: string): boolean {
  const mq = typeof matchMedia === 'function' ? matchMedia(query) : null;
  const [on, setOn] = useState(() => !!mq?.matches);
  useEffect(() => {
    if (!mq) return;
    const f = () => setOn(mq.matches);
    f();
    mq.addEventListener('change', f);
    return () => mq.removeEventListener('change', f);
  }, [query]);
  return on;
}

export const usePhone = () => useMedia(PHONE_QUERY);

// A screen laid over another one (the open message over the list, the
// folder drawer) that the browser's back button closes: while it is open
// the history holds one entry of its own. Closed from within the page, the
// entry is taken back, so the back button then leaves the list as before.
export function useBackLayer(name: string, open: boolean, close: () => void): { back(): void } {
  const closeRef = useRef(close);
  closeRef.current = close;
  const pushed = useRef(false);
  useEffect(() => {
    if (open && !pushed.current) {
      history.pushState({ ...(history.state ?? {}), wmLayer: name }, '');
      pushed.current = true;
    } else if (!open && pushed.current) {
      pushed.current = false;
      if (history.state?.wmLayer === name) history.back();
    }
  }, [open]);
  useEffect(() => {
    const onPop = () => {
      if (!pushed.current || history.state?.wmLayer === name) return;
      pushed.current = false;
      closeRef.current();
    };
    addEventListener('popstate', onPop);
    return () => removeEventListener('popstate', onPop);
  }, []);
  // Leaving the layer through the page: like the browser's back button.
  return {
    back() {
      if (pushed.current && history.state?.wmLayer === name) history.back();
      else closeRef.current();
    },
  };
}

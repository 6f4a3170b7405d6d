// The phone layout: at this width and below (where the folder column no
// longer fits) the folders live in a drawer and the list and the open
// message are separate screens.
import { useEffect, useRef, useState } from 'preact/hooks';
import { pageLayers, type Layer } from '../layers';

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
// the history holds one entry of its own (layers.ts). Closed from within the
// page, the entry is taken back, so the back button then leaves the list as
// before; layers closing together take their entries back together.
export function useBackLayer(name: string, open: boolean, close: () => void): { back(): void } {
  const closeRef = useRef(close);
  closeRef.current = close;
  const layer = useRef<Layer | null>(null);
  useEffect(() => {
    const cur = layer.current;
    if (open && !cur?.open) layer.current = pageLayers().open(name, () => closeRef.current());
    else if (!open && cur?.open) pageLayers().close(cur);
  }, [open]);
  useEffect(
    () => () => {
      if (layer.current) pageLayers().close(layer.current);
    },
    [],
  );
  // Leaving the layer through the page: like the browser's back button.
  return {
    back() {
      const cur = layer.current;
      if (cur?.open) pageLayers().back(cur);
      else closeRef.current();
    },
  };
}

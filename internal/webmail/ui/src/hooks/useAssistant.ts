// Whether the assistant is on for the signed-in mailbox: asked once at
// start (only when the administrator allows it) and again after its
// settings change. Its screens load on demand.
import { useEffect, useState } from 'preact/hooks';
import { call, type Me } from '../api';
import { assistantOn, type AIConfig } from '../assistant';

export interface AssistantState {
  on: boolean;
  config: AIConfig | null;
  // The answer is in (or the assistant is switched off for the host).
  known: boolean;
  reload(): void;
}

export function useAssistant(me: Me): AssistantState {
  const [config, setConfig] = useState<AIConfig | null>(null);
  const [seq, setSeq] = useState(0);
  const [known, setKnown] = useState(!me.aiEnabled);
  useEffect(() => {
    if (!me.aiEnabled) return;
    let live = true;
    call<AIConfig>('/api/ai/config')
      .then(
        (c) => live && setConfig(c),
        () => live && setConfig(null),
      )
      .finally(() => live && setKnown(true));
    return () => {
      live = false;
    };
  }, [me.aiEnabled, seq]);
  return { on: assistantOn(me, config), config, known: known || !me.aiEnabled, reload: () => setSeq((n) => n + 1) };
}

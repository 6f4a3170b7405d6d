// The assistant's screens, loaded on demand: a message's summary, tasks and
// reply draft, the rewrite of a draft, and questions over the mailbox. A
// call shows its progress and can be cancelled (the request is dropped);
// every answer is shown as text, never as markup, since mail can carry
// instructions aimed at the model.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  AICancelled,
  aiErrorText,
  elapsedSeconds,
  runAI,
  type AIFeature,
  type AskAnswer,
  type AskSource,
  type RewriteMode,
} from '../assistant';
import { t, type Key } from '../i18n';
import { Dialog } from './Dialog';

type Phase = 'idle' | 'running' | 'done' | 'failed';

interface CallState<T> {
  phase: Phase;
  result: T | null;
  error: string;
  started: number;
  now: number;
  start(feature: AIFeature, body: unknown): Promise<T | null>;
  cancel(): void;
}

// One call at a time: its state, a second-by-second clock while it runs,
// and cancel. Closing the screen cancels too.
export function useAICall<T>(): CallState<T> {
  const [phase, setPhase] = useState<Phase>('idle');
  const [result, setResult] = useState<T | null>(null);
  const [error, setError] = useState('');
  const [started, setStarted] = useState(0);
  const [now, setNow] = useState(0);
  const ctl = useRef<AbortController | null>(null);
  useEffect(() => () => ctl.current?.abort(), []);
  useEffect(() => {
    if (phase !== 'running') return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [phase]);
  return {
    phase,
    result,
    error,
    started,
    now,
    async start(feature, body) {
      ctl.current?.abort();
      const mine = new AbortController();
      ctl.current = mine;
      const at = Date.now();
      setStarted(at);
      setNow(at);
      setError('');
      setResult(null);
      setPhase('running');
      try {
        const r = await runAI<T>(feature, body, mine.signal);
        if (ctl.current !== mine) return null;
        setResult(r);
        setPhase('done');
        return r;
      } catch (e) {
        if (ctl.current !== mine && e instanceof AICancelled && !e.timedOut) return null;
        setError(aiErrorText(e));
        setPhase('failed');
        return null;
      }
    },
    cancel() {
      ctl.current?.abort();
    },
  };
}

function Progress({ call }: { call: CallState<unknown> }) {
  if (call.phase !== 'running') return null;
  const n = elapsedSeconds(call.started, call.now);
  return (
    <div class="ai-progress" role="status" aria-live="polite">
      <progress aria-label={t('aiTitle')} />
      <span>{t('aiWorking', { n })}</span>
      <button type="button" class="ai-cancel" onClick={call.cancel}>
        {t('cancel')}
      </button>
    </div>
  );
}

function Failure({ call, retry }: { call: CallState<unknown>; retry(): void }) {
  if (call.phase !== 'failed') return null;
  return (
    <div class="ai-failure">
      <p role="alert">{call.error}</p>
      <button type="button" onClick={retry}>
        {t('aiRetry')}
      </button>
    </div>
  );
}

// An answer as text: line breaks kept, nothing interpreted.
export function AnswerText({ text }: { text: string }) {
  return (
    <div class="ai-answer" tabIndex={0}>
      {text}
    </div>
  );
}

const TITLES: Record<'summarize' | 'tasks', Key> = { summarize: 'aiSummaryTitle', tasks: 'aiTasksTitle' };

// The summary or the tasks of a message, asked for as the screen opens.
export function MessageAnswer({
  kind,
  folder,
  uid,
  subject,
  onClose,
}: {
  kind: 'summarize' | 'tasks';
  folder: string;
  uid: number;
  subject: string;
  onClose(): void;
}) {
  const call = useAICall<{ text: string }>();
  const ask = () => call.start(kind, { folder, uid });
  useEffect(() => {
    ask();
  }, [kind, folder, uid]);
  return (
    <Dialog title={`${t(TITLES[kind])}: ${subject || t('noSubject')}`} onClose={onClose} wide>
      <div class="ai-panel" data-ai={kind}>
        <Progress call={call} />
        <Failure call={call} retry={ask} />
        {call.phase === 'done' && call.result && (
          <>
            <AnswerText text={call.result.text} />
            <p class="muted ai-note">{t('aiAnswerNote')}</p>
          </>
        )}
      </div>
    </Dialog>
  );
}

// A reply draft: instructions, then the answer goes into a reply.
export function ReplyDraft({
  folder,
  uid,
  subject,
  onDraft,
  onClose,
}: {
  folder: string;
  uid: number;
  subject: string;
  onDraft(text: string): void;
  onClose(): void;
}) {
  const [instructions, setInstructions] = useState('');
  const call = useAICall<{ text: string }>();
  const go = async () => {
    const r = await call.start('reply', { folder, uid, instructions });
    if (r) onDraft(r.text);
  };
  return (
    <Dialog title={`${t('aiReplyTitle')}: ${subject || t('noSubject')}`} onClose={onClose} wide>
      <form
        class="ai-panel"
        data-ai="reply"
        onSubmit={(e) => {
          e.preventDefault();
          if (call.phase !== 'running') go();
        }}
      >
        <label class="field">
          <span>{t('aiInstructions')}</span>
          <input type="text" maxLength={200} value={instructions} onInput={(e) => setInstructions(e.currentTarget.value)} />
        </label>
        <div class="row">
          <button type="submit" class="primary" disabled={call.phase === 'running'}>
            {t('aiDraft')}
          </button>
        </div>
        <Progress call={call} />
        {call.phase === 'failed' && <p role="alert">{call.error}</p>}
      </form>
    </Dialog>
  );
}

// The rewrite of a draft's text in one of the modes; "Replace my text"
// hands the answer back.
export function RewriteAnswer({
  text,
  mode,
  onUse,
  onClose,
}: {
  text: string;
  mode: RewriteMode;
  onUse(text: string): void;
  onClose(): void;
}) {
  const call = useAICall<{ text: string }>();
  const ask = () => call.start('rewrite', { text, mode });
  useEffect(() => {
    ask();
  }, []);
  return (
    <Dialog title={t('aiRewriteTitle')} onClose={onClose} wide>
      <div class="ai-panel" data-ai="rewrite">
        <Progress call={call} />
        <Failure call={call} retry={ask} />
        {call.phase === 'done' && call.result && (
          <>
            <AnswerText text={call.result.text} />
            <div class="row">
              <button type="button" onClick={onClose}>
                {t('cancel')}
              </button>
              <button type="button" class="primary" onClick={() => onUse(call.result?.text ?? '')}>
                {t('aiUseRewrite')}
              </button>
            </div>
          </>
        )}
      </div>
    </Dialog>
  );
}

// Questions over the whole mailbox; the messages an answer drew on are
// links that open them.
export function AskView({ onOpen, onClose }: { onOpen(s: AskSource): void; onClose(): void }) {
  const [question, setQuestion] = useState('');
  const call = useAICall<AskAnswer>();
  const r = call.phase === 'done' ? call.result : null;
  const sources = r?.sources ?? [];
  return (
    <Dialog title={t('aiAskTitle')} onClose={onClose} wide>
      <form
        class="ai-panel ai-ask"
        data-ai="ask"
        onSubmit={(e) => {
          e.preventDefault();
          if (question.trim() && call.phase !== 'running') call.start('ask', { question });
        }}
      >
        <label class="field">
          <span>{t('aiQuestion')}</span>
          <input type="text" value={question} onInput={(e) => setQuestion(e.currentTarget.value)} />
        </label>
        <div class="row">
          <button type="submit" class="primary" disabled={call.phase === 'running' || !question.trim()}>
            {t('aiAskButton')}
          </button>
        </div>
        <Progress call={call} />
        {call.phase === 'failed' && <p role="alert">{call.error}</p>}
        {r && (r.indexing ? <p role="status">{t('aiIndexing')}</p> : <AnswerText text={r.answer} />)}
        {sources.length > 0 && (
          <section class="ai-sources" aria-label={t('aiSources', { n: sources.length })}>
            <p>{t('aiSources', { n: sources.length })}</p>
            <ol>
              {sources.map((s, i) => (
                <li key={`${s.folder}\u0000${s.uid}`} value={i + 1}>
                  <a
                    href={`?view=ask#${encodeURIComponent(s.folder)}:${s.uid}`}
                    onClick={(e) => {
                      e.preventDefault();
                      onOpen(s);
                    }}
                  >
                    {s.subject || t('noSubject')}
                  </a>
                  <span class="muted">
                    {' '}
                    {s.from} · {new Date(s.date * 1000).toLocaleDateString()}
                  </span>
                </li>
              ))}
            </ol>
          </section>
        )}
      </form>
    </Dialog>
  );
}

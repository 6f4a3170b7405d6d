import { beforeEach, describe, expect, it } from 'vitest';
import type { Message } from './api';
import {
  draftFromOutgoing,
  restoreRemoteImages,
  blankDraft,
  completeLast,
  draftBody,
  fillTemplate,
  forwardQuote,
  forwardSubject,
  handToPopout,
  hasContent,
  htmlToPlain,
  initialBody,
  lastEntry,
  loadComposeState,
  pickSignature,
  referencesFor,
  replyQuote,
  replyRecipients,
  replySubject,
  saveComposeState,
  splitAddrs,
  takePopoutDraft,
  toOutgoing,
  type QuoteWords,
  type SignatureEntry,
} from './compose';
import { KEYS, read, useStorage, write, type KV } from './storage';

function memory(): KV & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const words: QuoteWords = {
  wrote: 'On {date}, {who} wrote:',
  forwarded: '--- Forwarded ---',
  from: 'From',
  to: 'To',
  date: 'Date',
  subject: 'Subject',
};

function message(over: Partial<Message> = {}): Message {
  return {
    uid: 7,
    from: [{ name: 'Ann <Boss>', addr: 'ann@example.org' }],
    to: [{ name: '', addr: 'me@example.test' }, { name: 'Bob', addr: 'bob@example.org' }],
    cc: [{ name: '', addr: 'carol@example.org' }, { name: '', addr: 'ME@example.test' }],
    replyTo: null,
    subject: 'Plans',
    date: 1700000000,
    attachments: null,
    messageId: '<m1@example.org>',
    references: '<m0@example.org>',
    isHTML: false,
    text: 'line <one>\nline two',
    ...over,
  };
}

describe('template placeholders', () => {
  const now = new Date(2024, 2, 5, 9, 7);
  it.each([
    ['{{first_name}}', 'john.smith@example.org', 'John'],
    ['{{first_name}}', 'mary-jane@example.org', 'Mary'],
    ['{{first_name}}', 'x_y@example.org', 'X'],
    ['{{first_name}}', '"Jo Doe" <jo@example.org>, al@example.org', 'Jo'],
    ['{{email}}', 'Jo Doe <jo@example.org>, al@example.org', 'jo@example.org'],
    ['{{time}}', 'a@b.c', '09:07'],
    ['{{me}}', 'a@b.c', 'me@example.test'],
    ['{{unknown}} {{ first_name }}', 'ann@b.c', '{{unknown}} Ann'],
    ['{{first_name}}', '', ''],
    ['{{email}}', '<a&b@x.y>', 'a&amp;b@x.y'],
    // Names every object has are not placeholders: they stay as written.
    ['{{constructor}} {{__proto__}} {{ first_name }}', 'ann@b.c', '{{constructor}} {{__proto__}} Ann'],
    ['{{__defineGetter__}}', 'ann@b.c', '{{__defineGetter__}}'],
  ])('%s with To %s gives %s', (body, to, want) => {
    expect(fillTemplate(body, { to, me: 'me@example.test', now })).toBe(want);
  });

  it('fills the date in the given locale', () => {
    expect(fillTemplate('{{date}}', { to: '', me: '', now, locale: 'en-US' })).toBe('3/5/2024');
  });
});

describe('recipients', () => {
  it.each([
    ['a@x.y, b@x.y', ['a@x.y', 'b@x.y']],
    ['"Doe, John" <j@x.y>; k@x.y', ['"Doe, John" <j@x.y>', 'k@x.y']],
    ['"A \\" , B" <a@x.y>,,  ', ['"A \\" , B" <a@x.y>']],
    ['Odd <a,b@x.y>', ['Odd <a,b@x.y>']],
    ['', []],
  ])('splits %j', (field, want) => {
    expect(splitAddrs(field)).toEqual(want);
  });

  it('completes only the entry being typed', () => {
    expect(lastEntry('a@x.y, bo')).toBe('bo');
    expect(lastEntry('a@x.y, ')).toBe('');
    expect(completeLast('a@x.y, bo', 'Bob <bob@x.y>')).toBe('a@x.y, Bob <bob@x.y>, ');
    expect(completeLast('a@x.y, ', 'c@x.y')).toBe('a@x.y, c@x.y, ');
  });
});

describe('replies and forwards', () => {
  const mine = ['me@example.test'];

  it.each([
    ['reply', false, {}, ['"Ann <Boss>" <ann@example.org>'], []],
    ['reply all leaves out my own addresses', true, {}, ['"Ann <Boss>" <ann@example.org>'], ['"Bob" <bob@example.org>', 'carol@example.org']],
    ['Reply-To wins', false, { replyTo: [{ name: '', addr: 'list@example.org' }] }, ['list@example.org'], []],
    [
      'to my own message goes to its recipients',
      true,
      { from: [{ name: 'Me', addr: 'Me@Example.test' }], to: [{ name: '', addr: 'bob@example.org' }], cc: [{ name: '', addr: 'bob@example.org' }] },
      ['bob@example.org'],
      [],
    ],
  ] as [string, boolean, Partial<Message>, string[], string[]][])('%s', (_, all, over, to, cc) => {
    expect(replyRecipients(message(over), all, mine)).toEqual({ to, cc });
  });

  it.each([
    [replySubject, 'Plans', 'Re: Plans'],
    [replySubject, 'RE: Plans', 'RE: Plans'],
    [forwardSubject, 'Plans', 'Fwd: Plans'],
    [forwardSubject, 'Fw: Plans', 'Fw: Plans'],
  ])('%o(%s) = %s', (f, s, want) => {
    expect(f(s)).toBe(want);
  });

  it('chains the references', () => {
    expect(referencesFor(message())).toBe('<m0@example.org> <m1@example.org>');
    expect(referencesFor(message({ references: '' }))).toBe('<m1@example.org>');
  });

  it('quotes plain text escaped and names the sender as text', () => {
    const q = replyQuote(message(), 'Tue', words);
    expect(q).toBe(
      '<p class="wm-quote-head">On Tue, &quot;Ann &lt;Boss&gt;&quot; &lt;ann@example.org&gt; wrote:</p>' +
        '<blockquote type="cite">line &lt;one&gt;<br>line two</blockquote>',
    );
  });

  it('quotes the server-sanitised HTML as it is', () => {
    const q = replyQuote(message({ isHTML: true, html: '<p>Hi <b>there</b></p>' }), 'Tue', words);
    expect(q).toContain('<blockquote type="cite"><p>Hi <b>there</b></p></blockquote>');
  });

  it('heads a forward with the original header lines, escaped', () => {
    const q = forwardQuote(message({ subject: '<x>' }), 'Tue', words);
    expect(q).toContain('--- Forwarded ---<br>From: &quot;Ann &lt;Boss&gt;&quot; &lt;ann@example.org&gt;<br>Date: Tue<br>Subject: &lt;x&gt;<br>To: me@example.test, &quot;Bob&quot; &lt;bob@example.org&gt;</p>');
  });
});

describe('body layout', () => {
  const W = '<p><br></p>';
  it.each([
    [true, false, `${W}SIG[Q]`],
    [true, true, `${W}[Q]SIG`],
    [false, false, `SIG[Q]${W}`],
    [false, true, `[Q]${W}SIG`],
  ])('reply above %s, signature below %s', (replyAbove, signatureBelow, want) => {
    expect(initialBody({ quote: '[Q]', signature: 'SIG', replyAbove, signatureBelow })).toBe(want);
  });

  it('puts a new message signature after the writing line', () => {
    expect(initialBody({ quote: '', signature: 'SIG', replyAbove: false, signatureBelow: false })).toBe(`${W}SIG`);
  });

  const sigs: SignatureEntry[] = [
    { id: 's1', name: 'One', html: '1', plain: false },
    { id: 's2', name: 'Two', html: '2', plain: false },
    { id: 's3', name: 'Three', html: '3', plain: true },
  ];
  const on = { signatureOn: true, defaultSigNew: 's2', defaultSigReply: 's3' };
  it.each([
    ['defaults for new', undefined, on, false, 's2'],
    ['defaults for replies', undefined, on, true, 's3'],
    ['identity overrides', { sigNew: 's1', sigReply: '' }, on, false, 's1'],
    ['identity empty falls back', { sigNew: '', sigReply: '' }, on, true, 's3'],
    ['no defaults: the first', undefined, { ...on, defaultSigNew: '' }, false, 's1'],
    ['a removed signature gives none', { sigNew: 'gone', sigReply: '' }, on, false, undefined],
    ['switched off', { sigNew: 's1', sigReply: '' }, { ...on, signatureOn: false }, false, undefined],
  ] as const)('%s', (_, ident, settings, reply, want) => {
    expect(pickSignature(sigs, ident, settings, reply)?.id).toBe(want);
  });
});

describe('requests', () => {
  it('builds the send and draft bodies', () => {
    const d = {
      ...blankDraft('Me <me@example.test>'),
      to: 'a@x.y, "B, b" <b@x.y>',
      bcc: 'c@x.y',
      subject: 'S',
      html: '<p>Hi &amp; bye</p><blockquote><p>old</p></blockquote>',
      readReceipt: true,
      draftUID: 12,
      attachments: [
        { id: 'a1', filename: 'f.txt', mime: 'text/plain', size: 3, data: 'YWJj', progress: 1 },
        { id: 'a2', filename: 'busy.bin', mime: '', size: 9, data: '', progress: 0.5 },
      ],
    };
    const out = toOutgoing(d);
    expect(out).toMatchObject({
      from: 'Me <me@example.test>',
      to: ['a@x.y', '"B, b" <b@x.y>'],
      cc: [],
      bcc: ['c@x.y'],
      text: 'Hi & bye\n\n> old',
      readReceipt: true,
      draftUID: 12,
      attachments: [{ filename: 'f.txt', mime: 'text/plain', data: 'YWJj' }],
    });
    expect(draftBody(d).prevUID).toBe(12);
  });

  it.each([
    ['<p>a<br>b</p><div>c</div>', 'a\nb\nc'],
    ['<ul><li>x</li><li>y</li></ul>', '- x\n- y'],
    ['<blockquote>q1<br>q2<blockquote>deep</blockquote></blockquote>after', '> q1\n> q2\n> > deep\nafter'],
    ['&lt;tag&gt; &#x41;&#66; &nbsp;x<script>bad()</script>', '<tag> AB  x'],
  ])('plain text of %s', (html, want) => {
    expect(htmlToPlain(html)).toBe(want);
  });

  it.each([
    [{}, false],
    [{ html: '<p><br></p><div class="wm-signature">-- <br>Me</div>' }, true],
    [{ html: '<p><br></p>' }, false],
    [{ html: '<img src="data:image/png;base64,AA==">' }, true],
    [{ subject: ' x ' }, true],
  ])('content of %j: %s', (over, want) => {
    expect(hasContent({ ...blankDraft(), ...over })).toBe(want);
  });
});

describe('stored drafts', () => {
  let kv: ReturnType<typeof memory>;
  beforeEach(() => {
    kv = memory();
    useStorage(kv);
  });

  it('keeps open drafts under wm-compose and brings a waiting send back', () => {
    const a = { ...blankDraft(), subject: 'one', sending: true, draftUID: 4 };
    const b = { ...blankDraft(), subject: 'two' };
    saveComposeState({ drafts: [a, b], active: b.id });
    expect(KEYS.compose).toBe('wm-compose');
    const back = loadComposeState();
    expect(back.active).toBe(b.id);
    expect(back.drafts.map((d) => [d.subject, d.draftUID, d.sending])).toEqual([
      ['one', 4, undefined],
      ['two', 0, undefined],
    ]);
    saveComposeState({ drafts: [], active: '' });
    expect(read(KEYS.compose)).toBeNull();
  });

  it.each(['not json', '{"drafts":"x"}', '{"drafts":[{"subject":"no id"}, 5]}'])('reads %s as no drafts', (raw) => {
    write(KEYS.compose, raw);
    expect(loadComposeState()).toEqual({ drafts: [], active: '' });
  });

  it('leaves large attachments out of the stored copy', () => {
    const big = 'A'.repeat(1500 * 1024);
    const d = {
      ...blankDraft(),
      attachments: ['a', 'b'].map((id) => ({ id, filename: id, mime: '', size: big.length, data: big, progress: 1 })),
    };
    saveComposeState({ drafts: [d], active: d.id });
    expect(loadComposeState().drafts[0].attachments.map((x) => x.id)).toEqual(['a']);
  });

  it('hands a draft to a pop-out window once', () => {
    const d = { ...blankDraft(), subject: 'away' };
    handToPopout(d);
    expect(kv.data.has('wm-popout-draft')).toBe(true);
    expect(takePopoutDraft()?.subject).toBe('away');
    expect(takePopoutDraft()).toBeNull();
  });
});

describe('a refused queued message back as a draft', () => {
  it('keeps every field and attachment, and toOutgoing gives the same body again', () => {
    const out = {
      ...toOutgoing(blankDraft('Ann <ann@example.test>')),
      to: ['bob@example.test', '"Cy, C" <cy@example.test>'],
      cc: ['dee@example.test'],
      bcc: [],
      subject: 'Re: plan',
      html: '<p>hello</p>',
      text: 'hello',
      inReplyTo: '<a@b>',
      references: '<a@b>',
      attachments: [{ filename: 'a.txt', mime: 'text/plain', data: 'aGVsbG8=' }],
      draftUID: 7,
    };
    const d = draftFromOutgoing(out, 'd1');
    expect(d).toMatchObject({ id: 'd1', kind: 'reply', subject: 'Re: plan', dirty: true, draftUID: 7 });
    expect(d.attachments).toEqual([expect.objectContaining({ filename: 'a.txt', size: 5, data: 'aGVsbG8=', progress: 1 })]);
    expect(toOutgoing(d)).toEqual(out);
  });
});

describe('remote images in an outgoing message', () => {
  const enc = (u: string) => Buffer.from(u, 'utf8').toString('base64url');
  it.each([
    ['a proxied source', `<img src="/api/image-proxy?u=${enc('https://img.example/a.png?x=1&y=2')}">`, '<img src="https://img.example/a.png?x=1&amp;y=2">'],
    ['a proxied background', `<td style="background:url(&quot;/api/image-proxy?u=${enc('https://img.example/b g(1).png')}&quot;)">`, '<td style="background:url(&quot;https://img.example/b%20g%281%29.png&quot;)">'],
    ['non-Latin text in the address', `<img src="/api/image-proxy?u=${enc('https://пример.example/ф.png')}">`, '<img src="https://пример.example/ф.png">'],
    ['an image left unshown', '<img data-blocked-src="https://t.example/p.gif?a=1&amp;b=2" alt="x">', '<img src="https://t.example/p.gif?a=1&amp;b=2" alt="x">'],
    ['an image with a source of its own', '<img src="data:image/png;base64,AAAA" data-blocked-src="https://t.example/p.gif">', '<img src="data:image/png;base64,AAAA" data-blocked-src="https://t.example/p.gif">'],
    ['a proxy address that is not a web address', `<img src="/api/image-proxy?u=${enc('javascript:alert(1)')}">`, `<img src="/api/image-proxy?u=${enc('javascript:alert(1)')}">`],
    ['text that merely mentions the proxy', '<p>see /api/image-proxy?u=%%%</p>', '<p>see /api/image-proxy?u=%%%</p>'],
  ])('%s gets its original address', (_, html, want) => {
    expect(restoreRemoteImages(html)).toBe(want);
  });

  it('is applied to what is sent', () => {
    const d = { ...blankDraft(), html: `<p>hi</p><img src="/api/image-proxy?u=${enc('https://img.example/a.png')}">` };
    expect(toOutgoing(d).html).toBe('<p>hi</p><img src="https://img.example/a.png">');
  });
});

describe('a reply that starts with a drafted text', () => {
  it.each([
    [true, '<p>Thanks &lt;b&gt;Ann&lt;/b&gt;,<br><br>see you</p>SIG[Q]'],
    [false, 'SIG[Q]<p>Thanks &lt;b&gt;Ann&lt;/b&gt;,<br><br>see you</p>'],
  ])('reply above %s: the text in place of the writing line, as text', (replyAbove, want) => {
    const text = 'Thanks <b>Ann</b>,\n\nsee you';
    expect(initialBody({ quote: '[Q]', signature: 'SIG', replyAbove, signatureBelow: false, text })).toBe(want);
  });
});

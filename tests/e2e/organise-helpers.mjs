// Helpers of the tests of the organising screens: mail handed to the local
// Postfix on port 25 (so it is delivered through Dovecot and its Sieve
// script) and PUTs of the settings-like lists from inside the page.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';

const SEND = `
import email.utils, smtplib, sys
sender, rcpt, frm, subject, msgid = sys.argv[1:6]
data = ("From: %s\\r\\nTo: <%s>\\r\\nSubject: %s\\r\\nDate: %s\\r\\nMessage-ID: <%s>\\r\\n"
        "MIME-Version: 1.0\\r\\nContent-Type: text/plain; charset=utf-8\\r\\n\\r\\nHello.\\r\\n"
        % (frm, rcpt, subject, email.utils.formatdate(), msgid))
with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
    s.sendmail(sender, [rcpt], data.encode())
`;

// Delivers one plain message from `sender` ("Name <addr>" or an address).
export function deliver(sender, rcpt, subject, msgid) {
  const addr = /<([^>]+)>/.exec(sender)?.[1] ?? sender;
  execFileSync('python3', ['-c', SEND, addr, rcpt, sender.includes('<') ? sender : `<${sender}>`, subject, msgid]);
}

// A PUT of JSON from the page, with its cookie; the answer's body.
export async function putJSON(p, path, body) {
  const a = await p.evaluate(
    async ([u, b]) => {
      const r = await fetch(u, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
      return { status: r.status, text: await r.text() };
    },
    [path, body],
  );
  assert.equal(a.status, 200, `${path}: ${a.text}`);
  return JSON.parse(a.text);
}

// The subjects of the message rows on show.
export async function shownSubjects(p) {
  return (await p.locator('li.row span.subject').allTextContents()).map((s) => s.trim()).sort();
}

// Appends messages to the mailbox over IMAP as it is (folders made when
// missing): each [folder, raw RFC 5322 text, INTERNALDATE as Unix seconds].
const APPEND = `
import imaplib, json, sys, time
addr, pw = sys.argv[1:3]
msgs = json.load(sys.stdin)
c = imaplib.IMAP4("127.0.0.1", 143, timeout=30)
c.login(addr, pw)
for folder, raw, when in msgs:
    c.create('"%s"' % folder)
    data = raw.replace("\\r\\n", "\\n").replace("\\n", "\\r\\n").encode()
    typ, resp = c.append('"%s"' % folder, None, imaplib.Time2Internaldate(when), data)
    if typ != "OK":
        sys.exit("append failed: %r" % resp)
c.logout()
`;
export function appendMail(user, msgs) {
  execFileSync('python3', ['-c', APPEND, user.address, user.password], { input: JSON.stringify(msgs) });
}

// A plain message as RFC 5322 text; `date` in Unix seconds.
export function plainMail({ from, to, subject, date, id, refs = '' }) {
  return [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    `Date: ${new Date(date * 1000).toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <${id}>`,
    ...(refs ? [`References: <${refs}>`, `In-Reply-To: <${refs}>`] : []),
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `About ${subject}.`,
    '',
  ].join('\n');
}

// Tabs through a dialog until the focus comes round again: the controls
// visited, and every visible enabled control in it (to compare).
export async function walkDialog(p, dialogName) {
  const dlg = p.getByRole('dialog', { name: dialogName });
  await dlg.waitFor();
  const mark = () =>
    p.evaluate(() => {
      const el = document.activeElement;
      if (!el) return '';
      if (!el.dataset.walk) el.dataset.walk = String(Math.random()).slice(2);
      return el.closest('[role=dialog]') ? el.dataset.walk : `outside:${el.tagName}`;
    });
  const seen = [];
  const first = await mark();
  seen.push(first);
  for (let i = 0; i < 300; i++) {
    await p.keyboard.press('Tab');
    const m = await mark();
    assert.ok(!m.startsWith('outside'), `Tab left the dialog: ${m}`);
    if (m === first) break;
    seen.push(m);
  }
  const all = await dlg.evaluate((d) =>
    [...d.querySelectorAll('a[href], button, input, select, textarea')]
      .filter((el) => !el.disabled && (el.offsetParent !== null || el.type === 'file'))
      .map((el) => el.dataset.walk ?? `never:${el.tagName}:${el.getAttribute('aria-label') ?? el.textContent.trim().slice(0, 30)}`),
  );
  return { seen, all };
}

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

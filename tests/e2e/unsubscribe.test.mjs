// End-to-end test of unsubscribing from the reader: a list message whose
// List-Unsubscribe names a mail address (a mailbox on the local stack) gets
// an "Unsubscribe by email" button; the server sends the unsubscribe mail
// through Postfix, the answer is shown, and the list's mailbox receives it.
// A message that offers only a web page gets no button.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test unsubscribe.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Stack, putSettings, row, signIn, shot, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let user, list, page;

const IMAP = `
import imaplib, ssl, sys
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
c = imaplib.IMAP4('127.0.0.1', 143, timeout=30); c.starttls(ssl_context=ctx); c.login(sys.argv[1], sys.argv[2])
`;

// A message appended to a user's INBOX over IMAP.
function appendMail(u, headers) {
  const script = `${IMAP}
import time
msg = (sys.argv[3].replace('\\n', '\\r\\n') + '\\r\\n\\r\\nNews of the week.\\r\\n').encode()
typ, _ = c.append('INBOX', None, imaplib.Time2Internaldate(time.time()), msg)
assert typ == 'OK', typ
c.logout()
`;
  execFileSync('python3', ['-c', script, u.address, u.password, headers]);
}

// The subjects in a user's INBOX.
function inboxSubjects(u) {
  const script = `${IMAP}
c.select('INBOX', readonly=True)
typ, data = c.search(None, 'ALL')
for n in data[0].split():
    typ, d = c.fetch(n, '(BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
    print(d[0][1].decode().strip())
c.logout()
`;
  return execFileSync('python3', ['-c', script, u.address, u.password], { encoding: 'utf8' });
}

describe('unsubscribe', { timeout: 300000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser();
    list = stack.addUser();
    appendMail(user, [
      'From: Weekly News <news@example.test>',
      `To: ${user.address}`,
      'Subject: Weekly news 42',
      'Message-ID: <weekly-42@example.test>',
      `List-Unsubscribe: <mailto:${list.address}?subject=unsubscribe>`,
    ].join('\n'));
    appendMail(user, [
      'From: Page Only <page@example.test>',
      `To: ${user.address}`,
      'Subject: Page-only list',
      'Message-ID: <page-only@example.test>',
      'List-Unsubscribe: <https://lists.example.test/leave>',
    ].join('\n'));
    ({ page } = await stack.newPage());
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
    // One list, without category tabs.
    await putSettings(page, { categories: false });
    await page.reload();
    await waitForInbox(page);
  });
  after(() => stack.teardown());

  it('unsubscribes by email in one click and shows the answer', () =>
    withFailureShot('unsubscribe', () => page, async () => {
      await row(page, 'Page-only list').click();
      await page.getByTestId('unsubscribe').waitFor();
      assert.equal(await page.getByTestId('unsubscribe-action').count(), 0, 'a web page only: no button');

      await row(page, 'Weekly news 42').click();
      const posted = page.waitForRequest((r) => r.url().endsWith('/api/unsubscribe'));
      await page.getByRole('button', { name: 'Unsubscribe by email' }).click();
      const body = JSON.parse((await posted).postData());
      assert.equal(body.folder, 'INBOX');
      assert.ok(body.uid > 0);
      await page.getByTestId('unsubscribe-action').getByRole('status').filter({ hasText: 'Unsubscribe email sent.' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Unsubscribe by email' }).count(), 0);
      await shot(page, 'unsubscribed');
      await until('the unsubscribe mail at the list', async () => /Subject: unsubscribe/i.test(inboxSubjects(list)), 60000);
    }));
});

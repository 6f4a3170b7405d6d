// End-to-end test of one-click unsubscribe (RFC 8058) from the reader: a
// newsletter delivered through Postfix names a list server on the internet
// side (a network namespace with its own address and a throwaway CA that the
// binary trusts through VEXLO_WEBMAIL_EXTRA_CA); the reader's button makes the
// server POST once to it, the answer is shown, and the sender is listed in
// the settings with the date and the way it was left.
//
// Needs root for the namespace (tests/e2e/listhost.py); skipped without.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test unsubscribe-oneclick.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Stack, api, putSettings, repo, row, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let listHost = null; // the helper process
let info = {}; // {host, ca, log} or {skip}
let user, list, page;

const SEND = `
import email.utils, smtplib, sys
envelope, rcpt, frm, subject, msgid, host = sys.argv[1:7]
data = ("From: %s\\r\\nTo: <%s>\\r\\nSubject: %s\\r\\nDate: %s\\r\\nMessage-ID: <%s>\\r\\n"
        "List-Unsubscribe: <https://%s/leave?id=e2e-42>, <mailto:%s?subject=unsubscribe>\\r\\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\\r\\n"
        "MIME-Version: 1.0\\r\\nContent-Type: text/plain; charset=utf-8\\r\\n\\r\\nThis week's deals.\\r\\n"
        % (frm, rcpt, subject, email.utils.formatdate(), msgid, host, envelope))
with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
    s.sendmail(envelope, [rcpt], data.encode())
`;

const SENDER = 'deals@weekly-deals.example';

function requests() {
  return readFileSync(info.log, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

async function startListHost() {
  listHost = spawn('python3', [join(repo, 'tests/e2e/listhost.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: listHost.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    listHost.once('exit', (code) => reject(new Error(`the list host exited (${code})`)));
  });
  return JSON.parse(first);
}

async function stopListHost() {
  if (!listHost || listHost.exitCode !== null) return;
  const done = new Promise((r) => listHost.once('exit', r));
  listHost.stdin.end();
  await done;
}

describe('one-click unsubscribe', { timeout: 300000 }, () => {
  before(async () => {
    info = await startListHost();
    if (info.skip) return;
    stack.env = { VEXLO_WEBMAIL_EXTRA_CA: info.ca };
    await stack.setup();
    user = stack.addUser();
    list = stack.addUser();
    ({ page } = await stack.newPage());
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
    await putSettings(page, { categories: false, inboxLayout: 'simple' });
    execFileSync('python3', ['-c', SEND, list.address, user.address, `Weekly Deals <${SENDER}>`, 'Deals of week 42', `deals-42-${process.pid}@weekly-deals.example`, info.host]);
    await page.reload();
    await waitForInbox(page);
  });
  after(async () => {
    if (!info.skip) await stack.teardown();
    await stopListHost();
  });

  it('posts once to the list server and lists the sender in the settings', async (t) => {
    if (info.skip) {
      t.skip(info.skip);
      return;
    }
    await withFailureShot('unsubscribe-oneclick', () => page, async () => {
      await until('the newsletter in the list', async () => (await row(page, 'Deals of week 42').count()) > 0, 60000);
      // Nothing recorded yet.
      assert.deepEqual((await api(page, '/api/unsubscribed')).unsubscribed, []);

      await row(page, 'Deals of week 42').click();
      const button = page.getByRole('button', { name: 'Unsubscribe in one click' });
      await button.waitFor();
      assert.deepEqual(requests(), [], 'opening the message reaches nobody');
      await button.click();
      await page.getByTestId('unsubscribe-action').getByRole('status').filter({ hasText: 'Unsubscribe request accepted.' }).waitFor();
      assert.equal(await button.count(), 0, 'the button is gone once it worked');
      await shot(page, 'unsubscribe-oneclick-reader');

      // Exactly one RFC 8058 POST at the list server.
      assert.deepEqual(requests(), [
        { method: 'POST', path: '/leave?id=e2e-42', type: 'application/x-www-form-urlencoded', body: 'List-Unsubscribe=One-Click' },
      ]);

      // The settings list the sender left: date, sender, how.
      await page.locator('.topbar').getByRole('button', { name: 'Settings', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Settings' });
      await dialog.getByRole('tab', { name: 'Search and services' }).click();
      const table = dialog.getByTestId('unsubscribed-list');
      await table.waitFor();
      const cells = await table.locator('tbody tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
      );
      assert.equal(cells.length, 1);
      assert.equal(cells[0][1], SENDER);
      assert.equal(cells[0][2], 'One click');
      const when = await table.locator('tbody time').getAttribute('datetime');
      assert.ok(Math.abs(Date.parse(when) - Date.now()) < 10 * 60 * 1000, `recorded now, not ${when}`);
      assert.ok(cells[0][0].length > 0, 'a date is shown');
      await shot(page, 'unsubscribe-oneclick-settings');
      // Still one request: the list reads the record, it sends nothing.
      assert.equal(requests().length, 1);
    });
  });
});

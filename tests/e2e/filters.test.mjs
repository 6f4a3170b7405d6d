// End-to-end test of the filters and vacation editor: rules and a vacation
// reply saved in the web client are applied by Dovecot's Sieve to mail that
// Postfix delivers; a rule is also run once over the inbox.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test filters.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { Stack, api, listSubjects, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';
import { deliver } from './organise-helpers.mjs';

const DOVECOT_LOG = '/var/log/vexlo-mail/dovecot.log';
const stack = new Stack();
const tag = randomBytes(3).toString('hex');
let alice, bob, actx, apage, bctx, bpage;

// Dovecot's log lines about deliveries to one mailbox since a byte offset.
function deliveryLog(user, since) {
  return readFileSync(DOVECOT_LOG, 'utf8').slice(since).split('\n').filter((l) => l.includes(`lmtp(${user})`));
}

async function openFilters(p) {
  await p.keyboard.press('Control+k');
  await p.getByRole('combobox', { name: 'Command palette' }).fill('Filters');
  await p.keyboard.press('Enter');
  return p.getByRole('dialog', { name: 'Filters and vacation reply' });
}

describe('filters and vacation', { timeout: 240000 }, () => {
  before(async () => {
    await stack.setup();
    alice = stack.addUser();
    bob = stack.addUser();
    ({ ctx: actx, page: apage } = await stack.newPage());
    ({ ctx: bctx, page: bpage } = await stack.newPage());
    for (const [p, u] of [[apage, alice], [bpage, bob]]) {
      await signIn(p, stack.base, u, { captcha: false });
      await waitForInbox(p);
    }
  });

  after(() => stack.teardown());

  it('a rule saved in the editor files the next delivery; the vacation reply goes out once; a rule runs over the inbox', () =>
    withFailureShot('filters', () => apage, async () => {
      // Mail that is already there when the rule is made.
      deliver(bob.address, alice.address, `Invoice old ${tag}`, `old-${tag}@e2e.test`);
      await until('the first delivery', async () => (await listSubjects(apage, 'INBOX')).length === 1, 60000);

      const dlg = await openFilters(apage);
      await dlg.getByRole('button', { name: 'Add rule' }).click();
      const rule = dlg.getByRole('listitem', { name: 'Rule 1' });
      await rule.getByLabel('Field').selectOption('subject');
      await rule.getByLabel('Value').fill('invoice');
      // A mistake shows at its field and nothing is saved.
      await dlg.getByRole('button', { name: 'Save' }).click();
      await rule.getByText('Choose a folder.').waitFor();
      assert.deepEqual((await api(apage, '/api/mailconfig')).rules, []);
      await rule.getByLabel('Folder', { exact: true }).fill('Invoices');
      await rule.getByLabel('Stop here').check();

      await dlg.getByLabel('Send a vacation reply').check();
      await dlg.getByLabel('Subject', { exact: true }).fill(`Away ${tag}`);
      await dlg.getByLabel('Message', { exact: true }).fill('I am away.\n.\nBack soon.');
      await dlg.getByLabel('First day').fill('2020-01-01');
      await dlg.getByLabel('Last day').fill('2019-12-31');
      await dlg.getByRole('button', { name: 'Save' }).click();
      await dlg.getByText('The last day is before the first.').waitFor();
      assert.equal((await api(apage, '/api/mailconfig')).vacation, null);
      await dlg.getByLabel('Last day').fill('2099-12-31');
      const preview = dlg.getByRole('region', { name: 'Preview' });
      await preview.getByText('Replies from 2020-01-01 to 2099-12-31, to each sender at most once every 7 days.').waitFor();
      await dlg.getByRole('button', { name: 'Save' }).click();
      await dlg.getByText('Saved. New mail is filtered by these rules.').waitFor();

      assert.deepEqual(await api(apage, '/api/mailconfig'), {
        rules: [{ match: 'all', conds: [{ field: 'subject', op: 'contains', value: 'invoice' }], action: 'fileinto', arg: 'Invoices', stop: true }],
        vacation: { enabled: true, subject: `Away ${tag}`, message: 'I am away.\n.\nBack soon.', days: 7, from: '2020-01-01', until: '2099-12-31' },
        blocked: [],
        allowed: [],
      });

      // Two deliveries from bob: the invoice is filed, one vacation reply.
      const since = statSync(DOVECOT_LOG).size;
      deliver(bob.address, alice.address, `Invoice 7 ${tag}`, `inv-${tag}@e2e.test`);
      deliver(bob.address, alice.address, `Hello ${tag}`, `hello-${tag}@e2e.test`);
      await until('both deliveries', () => {
        const lines = deliveryLog(alice.address, since);
        return [`inv-${tag}`, `hello-${tag}`].every((id) => lines.some((l) => l.includes(`<${id}@e2e.test>`) && /saved mail to|stored mail into/.test(l)));
      }, 60000);
      const folders = (await api(apage, '/api/folders')).folders.map((f) => f.path);
      const invoices = folders.find((f) => /(^|[./])Invoices$/.test(f));
      assert.ok(invoices, folders.join(', '));
      assert.deepEqual((await listSubjects(apage, invoices)).map((m) => m.subject), [`Invoice 7 ${tag}`]);
      assert.deepEqual((await listSubjects(apage, 'INBOX')).map((m) => m.subject).sort(), [`Hello ${tag}`, `Invoice old ${tag}`]);

      const sent = deliveryLog(alice.address, since).filter((l) => l.includes('sent vacation response'));
      assert.equal(sent.length, 1, deliveryLog(alice.address, since).join('\n'));
      await until('the vacation reply', async () => (await listSubjects(bpage, 'INBOX')).some((m) => m.subject === `Away ${tag}`), 60000);
      assert.equal((await listSubjects(bpage, 'INBOX')).filter((m) => m.subject === `Away ${tag}`).length, 1);

      // The rule run over the inbox moves the older invoice too.
      await rule.getByLabel('Folder to run rule 1 on').selectOption('INBOX');
      await rule.getByRole('button', { name: 'Run now' }).click();
      await rule.getByRole('status').filter({ hasText: '1 message matched and was dealt with.' }).waitFor();
      assert.deepEqual((await listSubjects(apage, invoices)).map((m) => m.subject).sort(), [`Invoice 7 ${tag}`, `Invoice old ${tag}`]);
      assert.deepEqual((await listSubjects(apage, 'INBOX')).map((m) => m.subject), [`Hello ${tag}`]);
    }));
});

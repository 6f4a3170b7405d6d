// End-to-end test of the screener lanes and inbox splits: mail delivered by
// Postfix to a fresh mailbox, the real binary, Debian's Chromium.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test screener.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Stack, api, listSubjects, putSettings, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';
import { deliver, putJSON, shownSubjects } from './organise-helpers.mjs';

const stack = new Stack();
const tag = randomBytes(3).toString('hex');
let alice, ctx, page;

const MAIL = [
  ['Ann News <ann@news.test>', `Weekly digest ${tag}`],
  ['Bob <bob@friends.test>', `Dinner ${tag}`],
  ['Carol <carol@travel.test>', `Cheap flights ${tag}`],
];
const [ANN, BOB, CAROL] = MAIL.map(([, s]) => s);

const tab = (p, list, name) => p.getByRole('tablist', { name: list }).getByRole('tab', { name: new RegExp(`^${name}`) });
async function shows(p, want) {
  await until(`the list to show ${want.join(', ')}`, async () => JSON.stringify(await shownSubjects(p)) === JSON.stringify([...want].sort()));
}

describe('screener and splits', { timeout: 180000 }, () => {
  before(async () => {
    await stack.setup();
    alice = stack.addUser();
    MAIL.forEach(([from, subject], i) => deliver(from, alice.address, subject, `scr-${tag}-${i}@e2e.test`));
    ({ ctx, page } = await stack.newPage());
    await signIn(page, stack.base, alice, { captcha: false });
    await waitForInbox(page);
    await until('the deliveries', async () => (await listSubjects(page, 'INBOX')).length === MAIL.length, 60000);
    await putSettings(page, { inboxLayout: 'simple', categories: false });
    await putJSON(page, '/api/screener', { enabled: true, approved: ['bob@friends.test'], screened: [] });
  });

  after(() => stack.teardown());

  it('lane=screener opens the new senders; a decision moves the sender between lanes', () =>
    withFailureShot('screener-lanes', () => page, async () => {
      await page.goto(`${stack.base}/?lane=screener`);
      await waitForInbox(page);
      await until('the new-senders lane', async () => (await tab(page, 'Screener', 'New senders').getAttribute('aria-selected')) === 'true');
      await shows(page, [ANN, CAROL]);

      await page.getByRole('button', { name: 'Allow ann@news.test' }).click();
      await shows(page, [CAROL]);
      await page.getByRole('button', { name: 'Screen out carol@travel.test' }).click();
      await shows(page, []);
      assert.deepEqual(await api(page, '/api/screener'), {
        enabled: true,
        approved: ['bob@friends.test', 'ann@news.test'],
        screened: ['carol@travel.test'],
      });

      await tab(page, 'Screener', 'Screened out').click();
      await shows(page, [CAROL]);
      // Leaving the lane takes the parameter out of the address bar.
      await tab(page, 'Screener', 'Inbox').click();
      await shows(page, [ANN, BOB]);
      assert.equal(new URL(page.url()).searchParams.get('lane'), null);

      // The keyboard moves through the lanes.
      await tab(page, 'Screener', 'Inbox').focus();
      await page.keyboard.press('ArrowRight');
      await shows(page, []);
      assert.equal(new URL(page.url()).searchParams.get('lane'), 'screener');
      await page.keyboard.press('ArrowRight');
      await shows(page, [CAROL]);
      // A screened-out sender can be allowed again from its lane.
      await page.getByRole('button', { name: 'Allow carol@travel.test' }).click();
      await shows(page, []);
      await tab(page, 'Screener', 'Inbox').click();
      await shows(page, [ANN, BOB, CAROL]);
    }));

  it('a split made in the editor shows its messages in its own tab', () =>
    withFailureShot('splits', () => page, async () => {
      await page.getByRole('button', { name: 'Screener and splits…' }).click();
      const dlg = page.getByRole('dialog', { name: 'Screener and splits' });
      await dlg.getByLabel('Inbox layout').selectOption('splits');
      await dlg.getByRole('button', { name: 'Add split' }).click();
      const split = dlg.getByRole('listitem', { name: 'Split 1' });
      await split.getByLabel('Name').fill('Travel and news');
      await split.getByLabel('Match').selectOption('any');
      await split.getByLabel('Field').selectOption('domain');
      await split.getByLabel('Value').fill('travel');
      await split.getByRole('button', { name: 'Add condition' }).click();
      await split.getByLabel('Field').nth(1).selectOption('subject');
      await split.getByLabel('Value').nth(1).fill('DIGEST');
      await dlg.getByRole('button', { name: 'Save' }).click();
      await dlg.waitFor({ state: 'hidden' });

      const stored = (await api(page, '/api/splits')).splits;
      assert.equal(stored.length, 1);
      assert.match(stored[0].id, /^Spl[0-9a-f]{10}$/);
      assert.deepEqual(
        { name: stored[0].name, match: stored[0].match, conds: stored[0].conds },
        {
          name: 'Travel and news',
          match: 'any',
          conds: [
            { field: 'domain', op: 'contains', value: 'travel' },
            { field: 'subject', op: 'contains', value: 'DIGEST' },
          ],
        },
      );
      assert.equal((await api(page, '/api/settings')).inboxLayout, 'splits');

      await shows(page, [BOB]);
      await tab(page, 'Splits', 'Travel and news').click();
      await shows(page, [ANN, CAROL]);
      // The split still holds after a reload.
      await page.reload();
      await waitForInbox(page);
      await tab(page, 'Splits', 'Travel and news').click();
      await shows(page, [ANN, CAROL]);
    }));
});

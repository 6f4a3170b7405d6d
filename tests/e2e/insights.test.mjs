// End-to-end test of the insights and follow-ups screens and of writing to
// a contact, in Chromium against the real stack: the charts of a seeded
// mailbox and the tables behind them match /api/analytics for two ranges and
// stay readable in the dark theme; a follow-up shows once the waiting time
// has passed on the server's test clock, "Done" and "Snooze" set
// conversations aside until a new message or the time; the contacts view
// opens compose with the address as a chip; every new screen by keyboard.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test insights.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, api, composer, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';
import { appendMail, plainMail, putJSON, walkDialog } from './organise-helpers.mjs';

// The server's test clock: POST /api/test/clock moves it forward.
process.env.VEXLO_WEBMAIL_TEST_CLOCK = '1';

const stack = new Stack();
let user, page;
const MIN = 60;
const HOUR = 3600;
const DAY = 86400;
// Whole minutes, so answer times are exact.
const NOW = Math.floor(Date.now() / 1000 / 60) * 60;

const dialog = (name) => page.getByRole('dialog', { name });
const figure = (id) => page.locator(`figure[data-chart="${id}"]`);
// A chart's table as text: one array per body row.
const tableRows = (id) =>
  figure(id)
    .locator('tbody tr')
    .evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim())));

async function indexReady(docs) {
  await until(
    'the index',
    async () => {
      const s = await api(page, '/api/index/status');
      return s.ready && !s.building && s.docs >= docs;
    },
    120000,
  );
}

async function moveClock(seconds) {
  const a = await api(page, '/api/test/clock', { offset: seconds });
  assert.ok(a.offset >= seconds);
}

// The numbers of the insights screen against the route's own answer.
async function expectMatches(range) {
  const a = await api(page, `/api/analytics?range=${range}`);
  assert.equal(a.indexing, false);
  for (const k of ['received', 'sent', 'replyDebt', 'unsubscribed'])
    assert.equal(await page.locator(`dd[data-stat="${k}"]`).textContent(), String(a[k]), k);
  assert.deepEqual(
    (await tableRows('chart-volume')).map((r) => r.slice(1).map(Number)),
    a.volumeDay.map((d) => [d.in, d.out]),
  );
  // One column part per non-zero count.
  assert.equal(await figure('chart-volume').locator('rect.bar-in').count(), a.volumeDay.filter((d) => d.in > 0).length);
  assert.equal(await figure('chart-volume').locator('rect.bar-out').count(), a.volumeDay.filter((d) => d.out > 0).length);
  assert.deepEqual(await tableRows('chart-senders'), a.topSenders.map((x) => [x.label, String(x.count)]));
  assert.equal(await figure('chart-senders').locator('rect.bar-in').count(), a.topSenders.length);
  assert.deepEqual(await tableRows('chart-recipients'), a.topRecipients.map((x) => [x.label, String(x.count)]));
  assert.deepEqual(
    (await tableRows('chart-hours')).map((r) => r.slice(1).map(Number)),
    a.heatmap,
  );
  return a;
}

describe('insights, follow-ups and writing to a contact', { timeout: 300000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser();
    const me = user.address;
    appendMail(user, [
      ['INBOX', plainMail({ from: 'Ann Lee <ann@a.test>', to: me, subject: 'Plans', date: NOW - DAY - 2 * HOUR, id: 'plans@a.test' }), NOW - DAY - 2 * HOUR],
      ['Sent', plainMail({ from: me, to: 'Ann Lee <ann@a.test>', subject: 'Re: Plans', date: NOW - DAY - 90 * MIN, id: 're-plans@me.test', refs: 'plans@a.test' }), NOW - DAY - 90 * MIN],
      ['INBOX', plainMail({ from: 'Bob Ode <bob@b.test>', to: me, subject: 'Invoice', date: NOW - 3 * DAY, id: 'inv1@b.test' }), NOW - 3 * DAY],
      ['INBOX', plainMail({ from: 'Bob Ode <bob@b.test>', to: me, subject: 'Invoice again', date: NOW - 3 * DAY + HOUR, id: 'inv2@b.test' }), NOW - 3 * DAY + HOUR],
      ['INBOX', plainMail({ from: 'Ann Lee <ann@a.test>', to: me, subject: 'Hello', date: NOW - 5 * DAY, id: 'hello@a.test' }), NOW - 5 * DAY],
      ['Sent', plainMail({ from: me, to: 'Cy Pan <cy@c.test>', subject: 'Lunch', date: NOW - 2 * DAY, id: 'lunch@me.test' }), NOW - 2 * DAY],
      ['INBOX', plainMail({ from: 'Dan Roe <dan@d.test>', to: me, subject: 'Old news', date: NOW - 20 * DAY, id: 'old@d.test' }), NOW - 20 * DAY],
      // Follow-ups: one waits for the owner now, one will wait for Bob.
      ['INBOX', plainMail({ from: 'Cy Pan <cy@c.test>', to: me, subject: 'Quote request', date: NOW - HOUR, id: 'quote@c.test' }), NOW - HOUR],
      ['INBOX', plainMail({ from: 'Bob Ode <bob@b.test>', to: me, subject: 'Contract', date: NOW - 3 * HOUR, id: 'contract@b.test' }), NOW - 3 * HOUR],
      ['Sent', plainMail({ from: me, to: 'Bob Ode <bob@b.test>', subject: 'Re: Contract', date: NOW - 150 * MIN, id: 're-contract@me.test', refs: 'contract@b.test' }), NOW - 150 * MIN],
    ]);
    ({ page } = await stack.newPage());
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
    await indexReady(10);
  });
  after(() => {
    delete process.env.VEXLO_WEBMAIL_TEST_CLOCK;
    return stack.teardown();
  });

  // First: the follow-up tests move the server's clock for good.
  it('charts render from the seeded mailbox and their tables match /api/analytics; range picker; dark theme', () =>
    withFailureShot('insights', () => page, async () => {
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: 'Insights' }).click();
      await dialog('Insights').waitFor();
      assert.match(page.url(), /[?&]view=insights\b/);
      await figure('chart-volume').locator('svg').waitFor();
      const a = await expectMatches(30);
      // What was seeded: 7 received and 3 sent in 30 days; both answers took 30 minutes.
      assert.deepEqual([a.received, a.sent, a.responseMedianMins], [7, 3, 30]);
      assert.equal(await page.locator('dd[data-stat="response"]').textContent(), '30 minutes');
      assert.deepEqual(await tableRows('chart-senders'), [['Bob Ode', '3'], ['Ann Lee', '2'], ['Cy Pan', '1'], ['Dan Roe', '1']]);
      // The tables are there for screen readers; the button shows them.
      const show = figure('chart-senders').getByRole('button', { name: 'Show as table' });
      await show.click();
      await figure('chart-senders').locator('table').waitFor({ state: 'visible' });
      assert.equal(await figure('chart-senders').getByRole('button', { name: 'Hide table' }).getAttribute('aria-expanded'), 'true');
      assert.equal(await figure('chart-volume').locator('svg').locator('..').getAttribute('aria-hidden'), 'true');
      await shot(page, 'insights-01-light');

      // The unsubscribed senders' chart shows exactly when the server has the list.
      const unsubRoute = await page.evaluate(async () => {
        const r = await fetch('/api/unsubscribed');
        return r.ok && (r.headers.get('Content-Type') ?? '').includes('json');
      });
      assert.equal(await figure('chart-unsub').count(), unsubRoute ? 1 : 0);

      // A shorter range asks the server again and shows its answer.
      const asked = page.waitForResponse((r) => r.url().includes('/api/analytics?range=7'));
      await dialog('Insights').getByLabel('Period').selectOption('7');
      await asked;
      await until('the 7-day figures', async () => (await page.locator('dd[data-stat="received"]').textContent()) === '6');
      const week = await expectMatches(7);
      assert.deepEqual([week.received, week.sent], [6, 3]);

      // Dark theme: the bars take the dark palette's colours.
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
      const fills = await figure('chart-volume').evaluate((f) => ({
        inBar: getComputedStyle(f.querySelector('rect.bar-in')).fill,
        outBar: getComputedStyle(f.querySelector('rect.bar-out')).fill,
      }));
      assert.deepEqual([fills.inBar, fills.outBar], ['rgb(108, 182, 255)', 'rgb(240, 163, 94)']);
      await shot(page, 'insights-02-dark');
      await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
      await page.keyboard.press('Escape');
      await dialog('Insights').waitFor({ state: 'hidden' });
      assert.doesNotMatch(page.url(), /view=/);
    }));

  const awaitingList = () => dialog('Follow-ups').getByRole('list', { name: 'Waiting for your reply' });
  const waitingList = () => dialog('Follow-ups').getByRole('list', { name: 'Waiting for an answer' });
  const listed = async (l) => ((await l().count()) ? (await l().locator('.subject').allTextContents()).map((s) => s.trim()) : []);
  // Asks the screen again until the lists read as wanted.
  async function refreshUntil(what, pred) {
    await until(
      what,
      async () => {
        const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/followups');
        await dialog('Follow-ups').getByRole('button', { name: 'Refresh' }).click();
        await answered;
        await dialog('Follow-ups').locator('.followups section').first().waitFor();
        return pred(await listed(awaitingList), await listed(waitingList));
      },
      30000,
    );
  }

  it('a follow-up shows once the waiting time has passed on the test clock; Done and Snooze set conversations aside', () =>
    withFailureShot('followups', () => page, async () => {
      await page.goto(`${stack.base}/?view=followups`);
      await dialog('Follow-ups').waitFor();
      await refreshUntil('the first lists', (aw, wa) => aw.includes('Quote request') && !aw.includes('Contract') && wa.length === 0);
      await dialog('Follow-ups').getByText('No sent message is waiting for an answer.').waitFor();

      // Two days after the owner's answer, Bob's conversation waits for him.
      await moveClock(2 * DAY + HOUR);
      await refreshUntil('the waiting conversation', (aw, wa) => wa.includes('Re: Contract'));
      await shot(page, 'followups-01');

      // Done: gone, and still gone when the screen is opened again.
      await dialog('Follow-ups').getByRole('button', { name: 'Done: Quote request' }).click();
      await dialog('Follow-ups').getByRole('status').filter({ hasText: 'Set aside until someone writes again.' }).waitFor();
      assert.ok(!(await listed(awaitingList)).includes('Quote request'));
      // Snooze for a week (the browser's week; the server is two days ahead).
      await dialog('Follow-ups').getByRole('button', { name: 'Snooze: Re: Contract' }).click();
      await dialog('Snooze').locator('button[data-preset="nextWeek"]').click();
      await dialog('Follow-ups').getByRole('status').filter({ hasText: 'Snoozed until' }).waitFor();
      await page.reload();
      await dialog('Follow-ups').waitFor();
      await refreshUntil('both set aside', (aw, wa) => !aw.includes('Quote request') && !wa.includes('Re: Contract'));

      // The snooze ends on the server's clock.
      await moveClock(8 * DAY);
      await refreshUntil('the snoozed conversation back', (aw, wa) => wa.includes('Re: Contract') && !aw.includes('Quote request'));
      // A new message brings a conversation set aside as done back.
      appendMail(user, [
        ['INBOX', plainMail({ from: 'Cy Pan <cy@c.test>', to: user.address, subject: 'Re: Quote request', date: NOW, id: 'quote2@c.test', refs: 'quote@c.test' }), NOW],
      ]);
      await refreshUntil('the answered conversation back', (aw) => aw.includes('Re: Quote request'));
      await page.keyboard.press('Escape');
      await dialog('Follow-ups').waitFor({ state: 'hidden' });
    }));

  it('"Write" on a contact in the contacts view opens compose with the address as a chip', () =>
    withFailureShot('write-to-contact', () => page, async () => {
      await putJSON(page, '/api/contacts', {
        contacts: [
          { uid: '', first: 'Zoe', last: 'Quill', display: '', org: '', title: '', notes: '', emails: [{ label: '', value: 'zoe@quill.test' }], phones: [] },
        ],
      });
      await page.goto(`${stack.base}/?view=contacts`);
      await dialog('Contacts').getByRole('list', { name: 'Contacts' }).getByRole('button', { name: /Zoe Quill/ }).click();
      await dialog('Contacts').getByRole('button', { name: 'Write to Zoe Quill' }).click();
      await dialog('Contacts').waitFor({ state: 'hidden' });
      const chips = composer(page).getByRole('list', { name: 'To' }).getByRole('listitem');
      await chips.first().waitFor();
      assert.deepEqual(await chips.locator('.chip-text').allTextContents(), ['Zoe Quill <zoe@quill.test>']);
      await shot(page, 'contacts-write');
      await composer(page).getByRole('button', { name: 'Discard draft' }).click();
    }));

  it('keyboard only: the palette opens each new screen; Tab reaches every control and stays inside; Enter acts; Escape closes', () =>
    withFailureShot('insights-keyboard', () => page, async () => {
      await page.goto(stack.base + '/');
      await waitForInbox(page);
      await page.locator('body').click({ position: { x: 5, y: 300 } });
      for (const [command, name] of [
        ['Insights', 'Insights'],
        ['Follow-ups', 'Follow-ups'],
      ]) {
        await page.keyboard.press('Control+k');
        await page.keyboard.type(command);
        await page.keyboard.press('Enter');
        await dialog(name).waitFor();
        if (name === 'Insights') {
          await figure('chart-volume').locator('svg').waitFor();
          // The range picker has the focus first; a key changes the range.
          assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'SELECT');
          const asked = page.waitForResponse((r) => r.url().includes('/api/analytics?range=90'));
          await page.keyboard.press('ArrowDown');
          await asked;
          await figure('chart-volume').locator('svg').waitFor();
          await figure('chart-hours').getByRole('button', { name: 'Show as table' }).focus();
          await page.keyboard.press('Enter');
          await figure('chart-hours').locator('table').waitFor({ state: 'visible' });
        } else {
          await dialog(name).locator('.followups section').first().waitFor();
        }
        const { seen, all } = await walkDialog(page, name);
        assert.deepEqual(all.filter((x) => !seen.includes(x)), [], `controls Tab never reached in ${name}`);
        await page.keyboard.press('Escape');
        await dialog(name).waitFor({ state: 'hidden' });
      }
      // Write to a contact without the mouse.
      await page.keyboard.press('Shift+C');
      await dialog('Contacts').getByRole('list', { name: 'Contacts' }).getByRole('button', { name: /Zoe Quill/ }).focus();
      await page.keyboard.press('Enter');
      await dialog('Contacts').getByRole('button', { name: 'Write to Zoe Quill' }).focus();
      await page.keyboard.press('Enter');
      await composer(page).getByRole('list', { name: 'To' }).getByRole('listitem').first().waitFor();
    }));
});

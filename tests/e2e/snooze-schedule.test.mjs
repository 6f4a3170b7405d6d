// End-to-end test of snoozing and sending later: a message snoozed from the
// reader leaves the inbox, waits in the Snoozed view and comes back when the
// server's clock passes its time (moved through the test clock, not waited
// for); unsnooze; a message sent later waits in the Scheduled view, can be
// cancelled back to the drafts, and goes out when due.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test snooze-schedule.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Stack, api, closeToast, composer, editor, listSubjects, putSettings, row, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

// The binary's test clock: POST /api/test/clock moves the scheduler forward.
process.env.VEXLO_WEBMAIL_TEST_CLOCK = '1';

const stack = new Stack();
let user, page;
const DAY = 24 * 3600;

const nav = () => page.getByRole('navigation', { name: 'Folders' });
const inbox = async () => (await listSubjects(page, 'INBOX')).map((m) => m.subject);
const toast = (text) => page.locator('.toast', { hasText: text }).waitFor();

async function moveClock(seconds) {
  const a = await api(page, '/api/test/clock', { offset: seconds });
  assert.ok(a, 'the clock moved');
}

describe('snooze and send later', { timeout: 300000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser({ seed: true });
    ({ page } = await stack.newPage());
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
  });
  after(() => {
    delete process.env.VEXLO_WEBMAIL_TEST_CLOCK;
    return stack.teardown();
  });

  // First: the later tests move the server's clock for good.
  it('holds a sent message on the server for the undo time; Undo takes it back into the draft', () =>
    withFailureShot('undo-send', () => page, async () => {
      await putSettings(page, { undoSend: 5 });
      await page.reload();
      await waitForInbox(page);
      const drafts = (await api(page, '/api/folders')).folders.find((f) => f.special === 'drafts').path;
      const send = async (subject) => {
        await page.getByRole('button', { name: 'Compose', exact: true }).click();
        await composer(page).waitFor();
        await composer(page).getByRole('combobox', { name: 'To' }).fill(user.address);
        await composer(page).getByLabel('Subject').fill(subject);
        await editor(page).click();
        await page.keyboard.type('Held for the undo time.');
        await composer(page).getByRole('button', { name: 'Send', exact: true }).click();
      };
      const taken = `Undone ${randomBytes(3).toString('hex')}`;
      await send(taken);
      const undo = page.locator('.toast', { hasText: 'Sending in 5 s' }).getByRole('button', { name: 'Undo' });
      await undo.waitFor();
      // The server holds it, due in the undo time.
      const held = (await api(page, '/api/scheduled')).scheduled;
      assert.deepEqual(held.map((e) => e.subject), [taken]);
      assert.ok(held[0].sendAt - Date.now() / 1000 <= 6);
      await undo.click();
      await toast('Sending undone');
      assert.equal(await composer(page).getByLabel('Subject').inputValue(), taken, 'the draft is back');
      assert.equal((await api(page, '/api/scheduled')).scheduled, null);
      // One copy in the drafts: the server's, which the open draft now replaces.
      await until('the draft', async () => (await listSubjects(page, drafts)).filter((m) => m.subject === taken).length === 1);
      await composer(page).getByRole('button', { name: 'Discard draft' }).click();
      await composer(page).waitFor({ state: 'detached' });
      await until('the discarded draft gone', async () => !(await listSubjects(page, drafts)).some((m) => m.subject === taken));

      await closeToast(page);

      // Not undone: it goes out when the time is over.
      const kept = `Kept ${randomBytes(3).toString('hex')}`;
      await send(kept);
      await toast('Sending in 5 s');
      await toast('Message sent');
      await until('the held message delivered', async () => (await inbox()).includes(kept), 60000);
      assert.ok(!(await inbox()).includes(taken));
      await putSettings(page, { undoSend: 0 });
    }));

  it('snoozes a message, lists it, brings it back when due, and unsnoozes another', () =>
    withFailureShot('snooze', () => page, async () => {
      await row(page, 'Dinner on Friday?').click();
      await page.getByRole('toolbar').getByRole('button', { name: 'Snooze' }).click();
      const picker = page.getByRole('dialog', { name: 'Snooze' });
      // The presets, each with its time.
      for (const name of [/^Tomorrow morning /, /^Next week /]) await picker.getByRole('button', { name }).waitFor();
      await shot(page, 'snooze-picker');
      await picker.getByRole('button', { name: /^Tomorrow morning / }).click();
      await toast('Snoozed until');
      await page.locator('li.row', { hasText: 'Dinner on Friday?' }).waitFor({ state: 'detached' });
      assert.ok(!(await inbox()).includes('Dinner on Friday?'));
      const snoozes = (await api(page, '/api/snoozes')).snoozes;
      assert.equal(snoozes.length, 1);
      // Tomorrow at 08:00 on the browser's clock: between 1 and 2 days away.
      const ahead = snoozes[0].wakeAt - Date.now() / 1000;
      assert.ok(ahead > 0 && ahead <= 2 * DAY, `wakes in ${ahead} s`);

      // The Snoozed view lists it with its time.
      await nav().getByRole('button', { name: /^Snoozed/ }).click();
      const view = page.getByRole('list', { name: 'Snoozed' });
      await view.locator('li', { hasText: 'Dinner on Friday?' }).filter({ hasText: 'Snoozed until' }).waitFor();
      await shot(page, 'snoozed-view');

      // A second one, to a typed date and time, and unsnoozed by hand.
      await nav().getByRole('button', { name: /^Inbox/ }).click();
      await row(page, 'Offsite files').click();
      await page.getByRole('toolbar').getByRole('button', { name: 'Snooze' }).click();
      const at = new Date(Date.now() + 30 * DAY * 1000);
      const p2 = (n) => String(n).padStart(2, '0');
      await picker.getByLabel('Date and time').fill(`${at.getFullYear()}-${p2(at.getMonth() + 1)}-${p2(at.getDate())}T09:15`);
      await picker.getByRole('button', { name: 'Snooze', exact: true }).click();
      await toast('Snoozed until');
      await until('two snoozes', async () => (await api(page, '/api/snoozes')).snoozes?.length === 2);
      await nav().getByRole('button', { name: /^Snoozed/ }).click();
      await view.locator('li', { hasText: 'Offsite files' }).getByRole('button', { name: 'Unsnooze' }).click();
      await toast('Moved back');
      await until('the unsnoozed message in the inbox', async () => (await inbox()).includes('Offsite files'));
      await view.locator('li', { hasText: 'Offsite files' }).waitFor({ state: 'detached' });

      // The server's clock passes the first one's time: it comes back.
      await moveClock(2 * DAY);
      await until('the snoozed message back in the inbox', async () => (await inbox()).includes('Dinner on Friday?'), 60000);
      assert.equal((await api(page, '/api/snoozes')).snoozes, null);
      await nav().getByRole('button', { name: /^Inbox/ }).click();
      await row(page, 'Dinner on Friday?').waitFor();
    }));

  it('sends later, cancels back to the drafts, and sends when due', () =>
    withFailureShot('send-later', () => page, async () => {
      const write = async (subject) => {
        await page.getByRole('button', { name: 'Compose', exact: true }).click();
        await composer(page).waitFor();
        await composer(page).getByRole('combobox', { name: 'To' }).fill(user.address);
        await composer(page).getByLabel('Subject').fill(subject);
        await editor(page).click();
        await page.keyboard.type('Sent later.');
        await composer(page).getByRole('button', { name: 'Send later' }).click();
        const picker = page.getByRole('dialog', { name: 'Send later' });
        await picker.getByRole('button', { name: /^Next week / }).click();
        await toast('Will be sent');
      };
      const first = `Later ${randomBytes(3).toString('hex')}`;
      await write(first);
      const listed = (await api(page, '/api/scheduled')).scheduled;
      assert.deepEqual(listed.map((e) => e.subject), [first]);
      assert.ok(listed[0].sendAt * 1000 > Date.now() + 3600_000);

      // The Scheduled view, and cancel: the message goes back to the drafts.
      await nav().getByRole('button', { name: /^Scheduled/ }).click();
      const view = page.getByRole('list', { name: 'Scheduled' });
      await view.locator('li', { hasText: first }).filter({ hasText: 'Will be sent' }).waitFor();
      await shot(page, 'scheduled-view');
      await view.getByRole('button', { name: `Cancel sending: ${first}` }).click();
      await toast('Sending cancelled');
      await page.getByText('Nothing is scheduled.').waitFor();
      assert.equal((await api(page, '/api/scheduled')).scheduled, null);
      const drafts = (await api(page, '/api/folders')).folders.find((f) => f.special === 'drafts').path;
      await until('the cancelled message in the drafts', async () => (await listSubjects(page, drafts)).some((m) => m.subject === first));

      // Another, sent when the server's clock reaches its time.
      const second = `Later ${randomBytes(3).toString('hex')}`;
      await write(second);
      assert.ok(!(await inbox()).includes(second));
      await moveClock(9 * DAY);
      await until('the scheduled message delivered', async () => (await inbox()).includes(second), 90000);
      assert.equal((await api(page, '/api/scheduled')).scheduled, null);
    }));
});

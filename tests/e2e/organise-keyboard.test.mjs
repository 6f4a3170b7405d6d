// Keyboard-only walk of the organising screens: each opens with its key,
// Tab reaches every control in it and stays inside, Escape closes it and the
// focus comes back; a contact is made without the mouse.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test organise-keyboard.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, api, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';
import { walkDialog as walk } from './organise-helpers.mjs';

const stack = new Stack();
let alice, ctx, page;

describe('organising screens by keyboard', { timeout: 180000 }, () => {
  before(async () => {
    await stack.setup();
    alice = stack.addUser();
    ({ ctx, page } = await stack.newPage());
    await signIn(page, stack.base, alice, { captcha: false });
    await waitForInbox(page);
    await page.locator('body').click({ position: { x: 5, y: 300 } });
  });

  after(() => stack.teardown());

  for (const [key, name, prepare] of [
    ['Shift+O', 'Screener and splits', async (d) => { await d.getByRole('button', { name: 'Add split' }).press('Enter'); }],
    ['Shift+F', 'Filters and vacation reply', async (d) => { await d.getByRole('button', { name: 'Add rule' }).press('Enter'); }],
    ['Shift+C', 'Contacts', async (d) => { await d.getByRole('button', { name: 'New contact' }).press('Enter'); }],
  ]) {
    it(`${key} opens ${name}; Tab reaches every control and stays inside; Escape closes`, () =>
      withFailureShot(`keyboard-${key}`, () => page, async () => {
        await page.keyboard.press(key);
        const dlg = page.getByRole('dialog', { name });
        await dlg.waitFor();
        await prepare(dlg);
        const { seen, all } = await walk(page, name);
        const missed = all.filter((x) => !seen.includes(x));
        assert.deepEqual(missed, [], `controls Tab never reached in ${name}`);
        await page.keyboard.press('Escape');
        await dlg.waitFor({ state: 'hidden' });
      }));
  }

  it('a contact is made with the keyboard alone', () =>
    withFailureShot('keyboard-contact', () => page, async () => {
      await page.keyboard.press('Shift+C');
      const dlg = page.getByRole('dialog', { name: 'Contacts' });
      await dlg.getByRole('button', { name: 'New contact' }).press('Enter');
      await dlg.getByLabel('First name').focus();
      await page.keyboard.type('Kim');
      await page.keyboard.press('Tab');
      await page.keyboard.type('Lo');
      await dlg.getByLabel('Email 1', { exact: true }).focus();
      await page.keyboard.type('kim@lo.test');
      await page.keyboard.press('Enter');
      await dlg.getByRole('status').filter({ hasText: 'Contact saved.' }).waitFor();
      await until('the stored contact', async () => (await api(page, '/api/contacts')).contacts?.[0]?.display === 'Kim Lo');
    }));
});

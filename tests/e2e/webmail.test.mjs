// End-to-end test of the web client: Debian's Chromium, driven by
// playwright-core, against the real vexlo-webmail binary and the local mail
// stack. Screenshots of the main screens go to $E2E_OUT (default
// build/e2e) for review.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test webmail.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  Stack, api, closeToast, listSubjects, row, shot, signIn as signInAs, totp, until, withFailureShot,
} from './harness.mjs';

const stack = new Stack({ captcha: 'required' });
let user = null;
let address = '';
let ctx = null; // the main browser context, kept for the offline step
let page = null;
let twofaPage = null;

// The captcha is required here: its proof of work runs in a worker.
const signIn = (p) => signInAs(p, stack.base, user);

describe('web client', { timeout: 170000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser({ seed: true });
    address = user.address;
  });

  after(() => stack.teardown());

  it('signs in with the captcha, reads a newsletter, acts on messages and searches', () =>
    withFailureShot('main', () => page, async () => {
      ({ ctx, page } = await stack.newPage());
      await page.goto(stack.base + '/');
      await shot(page, '01-sign-in');
      await signIn(page);
      const folders = page.getByRole('navigation', { name: 'Folders' });
      await folders.getByRole('button', { name: /^Inbox/ }).waitFor();
      await row(page, 'Q3 planning offsite').first().waitFor();
      await shot(page, '02-inbox');

      // The newsletter opens with its remote images blocked.
      const before = (await listSubjects(page, 'INBOX')).find((m) => m.subject.startsWith('Winter sale'));
      assert.ok(before && !before.seen, 'the newsletter starts unread');
      // The inbox shows categories: the newsletter is a promotion.
      await page.getByRole('tab', { name: /^Promotions/ }).click();
      await row(page, 'Winter sale').click();
      const blocked = page.getByTestId('images-blocked');
      await blocked.waitFor();
      const frame = page.frameLocator('iframe.mail-frame');
      await frame.getByRole('heading', { name: /Winter sale/ }).waitFor();
      const srcs = () => frame.locator('body').evaluate((b) => [...b.querySelectorAll('img')].map((i) => i.getAttribute('src') ?? ''));
      assert.ok((await srcs()).every((s) => !/^https?:/i.test(s) && !s.includes('/api/image-proxy')), 'no remote source while blocked');
      assert.equal(await page.locator('iframe.mail-frame').getAttribute('sandbox'), 'allow-same-origin allow-popups allow-popups-to-escape-sandbox');
      await page.getByTestId('trackers').waitFor();
      await page.getByTestId('unsubscribe').waitFor();
      await page.getByTestId('verdict').waitFor();

      // Opening marked it read on the server.
      await until('the newsletter to be read', async () =>
        (await listSubjects(page, 'INBOX')).find((m) => m.uid === before.uid)?.seen === true);

      // Images on request: through the proxy, never straight from the sender.
      await blocked.getByRole('button', { name: 'Show images', exact: true }).click();
      await blocked.waitFor({ state: 'hidden' });
      await until('proxied images', async () => {
        const s = await srcs();
        return s.some((x) => x.includes('/api/image-proxy')) && s.every((x) => !/^https?:/i.test(x));
      });
      await shot(page, '03-newsletter-images');

      // Unread and read again from the toolbar.
      const toolbar = page.getByRole('toolbar');
      await toolbar.getByRole('button', { name: 'Mark as unread' }).click();
      await until('unread on the server', async () =>
        (await listSubjects(page, 'INBOX')).find((m) => m.uid === before.uid)?.seen === false);
      await toolbar.getByRole('button', { name: 'Mark as read' }).click();
      await until('read on the server', async () =>
        (await listSubjects(page, 'INBOX')).find((m) => m.uid === before.uid)?.seen === true);

      // Archive: gone from the list at once, moved when the toast closes.
      const archive = (await api(page, '/api/folders')).folders.find((f) => f.special === 'archive').path;
      await toolbar.getByRole('button', { name: 'Archive' }).click();
      await page.locator('.toast', { hasText: 'Moved to Archive' }).waitFor();
      assert.equal(await row(page, 'Winter sale').count(), 0);
      await closeToast(page);
      await until('the newsletter in Archive', async () =>
        (await listSubjects(page, archive)).some((m) => m.subject.startsWith('Winter sale')));
      assert.ok(!(await listSubjects(page, 'INBOX')).some((m) => m.subject.startsWith('Winter sale')));

      // Delete goes to Trash.
      const trash = (await api(page, '/api/folders')).folders.find((f) => f.special === 'trash').path;
      await page.getByRole('tab', { name: /^Primary/ }).click();
      await row(page, 'Dinner on Friday?').first().click();
      await page.locator('.reader .subject', { hasText: 'Dinner on Friday?' }).waitFor();
      await toolbar.getByRole('button', { name: 'Delete' }).click();
      await page.locator('.toast', { hasText: 'Message deleted' }).waitFor();
      await closeToast(page);
      await until('the message in Trash', async () =>
        (await listSubjects(page, trash)).some((m) => m.subject === 'Dinner on Friday?'));

      // Search in the folder.
      await page.getByRole('searchbox', { name: 'Search mail' }).fill('offsite');
      await page.getByRole('searchbox', { name: 'Search mail' }).press('Enter');
      await page.getByRole('heading', { name: 'Search results for “offsite”' }).waitFor();
      await until('only matching results', async () => {
        const subjects = await page.locator('li.row .subject').allTextContents();
        return subjects.length === 4 && subjects.every((x) => /offsite/i.test(x));
      });
      await shot(page, '04-search');

      // The command palette and the settings.
      await page.keyboard.press('Escape');
      await page.getByRole('searchbox', { name: 'Search mail' }).blur();
      await page.keyboard.press('Control+k');
      await page.getByRole('combobox', { name: 'Command palette' }).fill('settings');
      await shot(page, '05-palette');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Settings' }).waitFor();
      await shot(page, '06-settings');

      // Conversations: the offsite thread becomes one row, its messages listed in the reader.
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.getByLabel('Group messages into conversations').check();
      await settings.getByRole('button', { name: 'Save' }).click();
      await settings.getByText('Settings saved').waitFor();
      await settings.getByRole('button', { name: 'Close' }).click();
      assert.equal((await api(page, '/api/settings')).conversations, true);
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).click();
      await until('one row for the offsite conversation', async () =>
        (await page.locator('li.row .subject').allTextContents()).filter((x) => /offsite/i.test(x)).length === 1);
      await page.locator('li.row', { hasText: /offsite/i }).locator('button.row-main').click();
      const thread = page.getByRole('navigation', { name: 'Conversations' });
      await until('the whole conversation', async () => (await thread.locator('li').count()) >= 4);
      await shot(page, '06b-conversation');
    }));

  it('sets up two-step verification and signs in with a code', () =>
    withFailureShot('twofa', () => twofaPage, async () => {
      const { ctx: c, page: p } = await stack.newPage({ viewport: { width: 1200, height: 820 } });
      twofaPage = p;
      await signIn(p);
      await p.getByRole('button', { name: `Account: ${address}` }).click();
      await p.getByRole('menuitem', { name: 'Two-step verification' }).click();
      const dialog = p.getByRole('dialog', { name: 'Settings' });
      await dialog.getByRole('button', { name: 'Set up' }).click();
      const secret = (await dialog.getByTestId('totp-secret').textContent()).trim();
      assert.match(secret, /^[A-Z2-7]{32}$/);
      await dialog.locator('img.qr').waitFor();
      await shot(p, '07-2fa-setup');
      await dialog.getByLabel('Verification code').fill(totp(secret));
      await dialog.getByRole('button', { name: 'Turn on' }).click();
      const codes = dialog.getByTestId('recovery-codes').locator('li');
      await codes.first().waitFor();
      assert.equal(await codes.count(), 10);
      await shot(p, '08-recovery-codes');
      await dialog.getByRole('button', { name: 'I have saved them' }).click();
      await dialog.getByText('Two-step verification is on.').waitFor();
      await dialog.getByRole('button', { name: 'Close' }).click();

      await p.getByRole('button', { name: `Account: ${address}` }).click();
      await p.getByRole('menuitem', { name: 'Sign out', exact: true }).click();
      await signIn(p);
      await p.getByRole('heading', { name: 'Two-step verification' }).waitFor();
      await shot(p, '09-2fa-code');
      await p.getByLabel('Verification code').fill(totp(secret));
      await p.getByRole('button', { name: 'Verify' }).click();
      await p.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).waitFor();
      const me = await api(p, '/api/me');
      assert.equal(me.mailbox, address);
      assert.equal(me.twofaEnabled, true);
      await c.close();
    }));

  it('shows the last inbox from the service worker cache when the server is gone', () =>
    withFailureShot('offline', () => page, async () => {
      assert.ok(page, 'the first test left its page open');
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).click();
      await page.getByRole('tab', { name: /^Primary/ }).click();
      await row(page, 'Q3 planning offsite').first().waitFor();
      // A worker installed by this page may not control it until the next
      // navigation; after one reload it always does.
      await page.evaluate(() => navigator.serviceWorker.ready);
      if (!(await page.evaluate(() => !!navigator.serviceWorker.controller))) {
        await page.reload();
        await row(page, 'Q3 planning offsite').first().waitFor();
      }
      const controlled = await page.evaluate(() => !!navigator.serviceWorker.controller);
      assert.ok(controlled, 'the service worker controls the page');
      // One reload online lets the worker store the answers of this inbox.
      await page.reload();
      await row(page, 'Q3 planning offsite').first().waitFor();
      const online = await page.locator('li.row .subject').allTextContents();

      await stack.stopServer();
      await ctx.setOffline(true);
      await page.reload();
      await row(page, 'Q3 planning offsite').first().waitFor();
      await page.getByText('You are offline').waitFor();
      assert.deepEqual(await page.locator('li.row .subject').allTextContents(), online);
      await shot(page, '10-offline');
      await ctx.close();
    }));
});

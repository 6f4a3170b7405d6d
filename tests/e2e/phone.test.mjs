// End-to-end test of the phone layout at 390 × 844 with touch (Chromium's
// mobile emulation): open a folder from the drawer, open a message, go back
// (the page's back button and the browser's), write and send — each screen
// checked for horizontal overflow and touch targets under 44 px, and kept
// as a picture under E2E_OUT. Then, on a 1,400 px desktop, no category tab
// label is cut. Real binary, real mail stack.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test phone.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Stack, composer, editor, listSubjects, putSettings, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
let user;
let page;

// Messages put straight into a folder over IMAP (created when missing), each
// with headers of its own: [folder, subject, extra header lines, from].
function appendMessages(u, items) {
  const script = `
import imaplib, json, ssl, sys, time
addr, pw, items = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
c = imaplib.IMAP4('127.0.0.1', 143, timeout=30); c.starttls(ssl_context=ctx); c.login(addr, pw)
for folder, subject, extra, sender in items:
    c.create(folder)
    msg = ('From: %s\\r\\nTo: %s\\r\\nSubject: %s\\r\\nMessage-ID: <%s@example.test>\\r\\n%s\\r\\nHello from the phone test.\\r\\n' % (sender, addr, subject, time.time_ns(), extra)).encode()
    typ, _ = c.append(folder, None, imaplib.Time2Internaldate(time.time()), msg)
    assert typ == 'OK', typ
c.logout()
`;
  execFileSync('python3', ['-c', script, u.address, u.password, JSON.stringify(items)]);
}

// What the screen shows that a thumb cannot use: the page scrolls sideways,
// or a visible control is smaller than 44 × 44 px (a check box counts by its
// label). Each control named by its text or label.
async function layoutProblems(p) {
  return p.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > vw) {
      const wide = [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > vw + 0.5 && !e.closest('[aria-hidden=true]'));
      out.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${vw} (${wide.slice(0, 3).map((e) => e.className || e.tagName).join(', ')})`);
    }
    const sel = 'button, a[href], select, input:not([type=hidden]), [role=tab], [role=menuitem], [contenteditable=true]';
    for (const el of document.querySelectorAll(sel)) {
      const target = el.matches('input[type=checkbox], input[type=radio]') ? el.closest('label') ?? el : el;
      const r = target.getBoundingClientRect();
      const st = getComputedStyle(el);
      // not on screen: hidden, screen-reader only, outside the viewport (the skip link), inside the measuring copy
      if (r.width <= 1 || r.height <= 1 || st.visibility === 'hidden' || el.closest('[aria-hidden=true]')) continue;
      if (r.right <= 0 || r.bottom <= 0 || r.left >= vw || r.top >= innerHeight) continue;
      const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('name') || el.tagName).trim().slice(0, 30);
      if (r.right > vw + 0.5) out.push(`${name}: off the right edge (${Math.round(r.right)} > ${vw})`);
      if (r.width < 43.5 || r.height < 43.5) out.push(`${name}: ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    return out;
  });
}

async function screen(p, name) {
  assert.deepEqual(await layoutProblems(p), [], `${name}: layout problems`);
  await shot(p, name);
}

const list = () => page.locator('#message-list');
const reader = () => page.getByRole('region', { name: 'Message' });
const drawerButton = () => page.locator('.topbar').getByRole('button', { name: 'Folders' });
const folderNav = () => page.getByRole('navigation', { name: 'Folders' });

describe('phone layout', { timeout: 240000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser();
    appendMessages(user, [
      ['Receipts', 'Your parcel is on its way', '', 'Parcels <track@parcels.example>'],
      ['INBOX', 'Tagged you in a photo', '', 'Photos <notify@facebookmail.com>'],
      ['INBOX', 'Release 2.1 discussion', 'List-Id: Dev <dev.groups.example>\r\nPrecedence: list\r\n', 'Ann <ann@example.test>'],
      ['INBOX', 'Weekly deals inside', 'List-Unsubscribe: <https://shop.example/u>\r\nPrecedence: bulk\r\n', 'Shop <news@shop.example>'],
      ['INBOX', 'Your invoice is ready', '', 'Billing <no-reply@billing.example>'],
      ['INBOX', 'Lunch tomorrow?', '', 'Dana <dana@example.test>'],
    ]);
    ({ page } = await stack.newPage(PHONE));
    await signIn(page, stack.base, user, { captcha: false });
    // On a phone the folders are in the closed drawer: the list is what shows.
    await page.locator('.list-title', { hasText: 'Inbox' }).waitFor();
    await putSettings(page, { undoSend: 0 });
    await page.reload();
    await page.locator('.list-title', { hasText: 'Inbox' }).waitFor();
    // The notification question is answered, so it does not cover the list.
    const notNow = page.getByRole('button', { name: 'Not now' });
    if (await notNow.isVisible()) await notNow.click();
  });

  after(() => stack.teardown());

  it('walks drawer → folder → message → back → compose → send at 390 × 844', () =>
    withFailureShot('phone-walk', () => page, async () => {
      // The list: every top action on screen, the folders in a closed drawer.
      await list().getByText('Lunch tomorrow?').waitFor();
      for (const name of ['Compose', 'Refresh', 'Settings']) {
        assert.ok(await page.locator('.topbar').getByRole('button', { name, exact: true }).isVisible(), `${name} on screen`);
      }
      assert.ok(await page.locator('.topbar').getByRole('button', { name: /^Account/ }).isVisible());
      assert.equal(await folderNav().isVisible(), false, 'the drawer starts closed');
      await screen(page, 'phone-01-list');

      // The drawer: opened by its button, a folder tapped, closed again.
      await drawerButton().tap();
      await until('the drawer to open', async () => (await folderNav().boundingBox())?.x === 0);
      assert.equal(await drawerButton().getAttribute('aria-expanded'), 'true');
      await screen(page, 'phone-02-drawer');
      await folderNav().getByRole('button', { name: /^Receipts/ }).tap();
      await page.locator('.list-title', { hasText: 'Receipts' }).waitFor();
      await folderNav().waitFor({ state: 'hidden' });
      assert.equal(await drawerButton().getAttribute('aria-expanded'), 'false');
      await list().getByText('Your parcel is on its way').waitFor();
      await screen(page, 'phone-03-folder');

      // A message: a screen of its own, the list gone.
      await page.locator('li.row', { hasText: 'Your parcel is on its way' }).locator('button.row-main').tap();
      await reader().locator('h2.subject', { hasText: 'Your parcel is on its way' }).waitFor();
      await reader().locator('.text-body', { hasText: 'Hello from the phone test.' }).waitFor();
      assert.equal(await list().count(), 0, 'the list is not shown under the message');
      await screen(page, 'phone-04-message');

      // The browser's back button returns to the list of the same folder.
      await page.goBack();
      await list().getByText('Your parcel is on its way').waitFor();
      assert.equal(await reader().count(), 0);
      await page.locator('.list-title', { hasText: 'Receipts' }).waitFor();
      // And the page's own back button does the same; the browser's back
      // button then has no message entry left to close.
      await page.locator('li.row', { hasText: 'Your parcel is on its way' }).locator('button.row-main').tap();
      await reader().waitFor();
      await reader().getByRole('button', { name: 'Back' }).tap();
      await list().getByText('Your parcel is on its way').waitFor();
      assert.equal(await page.evaluate(() => history.state?.wmLayer ?? null), null);
      await screen(page, 'phone-05-back');

      // Compose: the whole screen; a recipient, subject and text; sent.
      await page.locator('.topbar').getByRole('button', { name: 'Compose', exact: true }).tap();
      await composer(page).waitFor();
      const box = await composer(page).boundingBox();
      assert.deepEqual([box.x, box.y, box.width, box.height].map(Math.round), [0, 0, 390, 844], 'compose fills the screen');
      await composer(page).getByRole('combobox', { name: 'To' }).tap();
      await page.keyboard.type(user.address);
      await page.keyboard.press('Enter');
      await composer(page).getByRole('list', { name: 'To' }).getByText(user.address).waitFor();
      await composer(page).getByLabel('Subject').fill('Sent from the phone');
      await editor(page).tap();
      await page.keyboard.type('Typed on a small screen.');
      await screen(page, 'phone-06-compose');
      await composer(page).getByRole('button', { name: 'Send', exact: true }).tap();
      await page.locator('.toast', { hasText: 'Message sent' }).waitFor();
      await composer(page).waitFor({ state: 'detached' });
      await until('the message to arrive', async () => (await listSubjects(page, 'INBOX')).some((m) => m.subject === 'Sent from the phone'));
      await screen(page, 'phone-07-sent');
    }));

  it('a folder opened from the drawer over an open message leaves no history entry of that message', () =>
    withFailureShot('phone-drawer-over-message', () => page, async () => {
      const layer = () => page.evaluate(() => history.state?.wmLayer ?? null);
      await drawerButton().tap();
      await folderNav().getByRole('button', { name: /^Inbox/ }).tap();
      await page.locator('.list-title', { hasText: 'Inbox' }).waitFor();
      await page.locator('li.row', { hasText: 'Lunch tomorrow?' }).locator('button.row-main').tap();
      await reader().locator('h2.subject', { hasText: 'Lunch tomorrow?' }).waitFor();
      assert.equal(await layer(), 'message');

      // The drawer over the message, a folder picked: its list, no message.
      await drawerButton().tap();
      await until('the drawer to open', async () => (await folderNav().boundingBox())?.x === 0);
      await folderNav().getByRole('button', { name: /^Receipts/ }).tap();
      await page.locator('.list-title', { hasText: 'Receipts' }).waitFor();
      await folderNav().waitFor({ state: 'hidden' });
      assert.equal(await reader().count(), 0);
      await until('the drawer and message entries to be taken back', async () => (await layer()) === null);
      await screen(page, 'phone-08-folder-over-message');

      // A message of this folder; the browser's back button closes it and
      // stays on this folder's list (no entry of the inbox message is left).
      await page.locator('li.row', { hasText: 'Your parcel is on its way' }).locator('button.row-main').tap();
      await reader().locator('h2.subject', { hasText: 'Your parcel is on its way' }).waitFor();
      // The message's entry is pushed once the drawer's entries are taken
      // back (history moves asynchronously): back only after it is there.
      await until('the message entry', async () => (await layer()) === 'message');
      await page.goBack();
      await list().getByText('Your parcel is on its way').waitFor();
      assert.equal(await reader().count(), 0, 'back closed the message');
      await page.locator('.list-title', { hasText: 'Receipts' }).waitFor();
      await until('no layer entry left', async () => (await layer()) === null);
      // Nothing of the inbox comes back.
      assert.equal(await page.getByText('Lunch tomorrow?').count(), 0);
    }));

  it('shows every category tab whole on a 1,400 px desktop, the rest behind More', () =>
    withFailureShot('desktop-tabs', () => page, async () => {
      const { page: desk } = await stack.newPage({ viewport: { width: 1400, height: 900 } });
      page = desk;
      await signIn(desk, stack.base, user, { captcha: false });
      await waitForInbox(desk);
      await putSettings(desk, { previewPane: 'right' });
      await desk.reload();
      const tabs = desk.getByRole('tablist', { name: 'Categories' });
      await tabs.getByRole('tab', { name: /^Primary/ }).waitFor();
      await desk.locator('li.row', { hasText: 'Lunch tomorrow?' }).waitFor();
      const seen = async () => {
        const bar = await desk.locator('.cat-bar').boundingBox();
        const shown = [];
        for (const tab of await tabs.getByRole('tab').all()) {
          const whole = await tab.evaluate((el) => el.scrollWidth <= el.clientWidth);
          const b = await tab.boundingBox();
          assert.ok(whole, `${await tab.textContent()}: label cut inside the tab`);
          assert.ok(b.x >= bar.x && b.x + b.width <= bar.x + bar.width + 0.5, `${await tab.textContent()}: outside the bar`);
          shown.push((await tab.textContent()).replace(/\d+$/, ''));
        }
        return shown;
      };
      const shown = await seen();
      const more = desk.locator('.cat-bar').getByRole('button', { name: /^More/ });
      let hidden = [];
      if (await more.count()) {
        await more.click();
        hidden = (await desk.getByRole('menu', { name: 'Categories' }).getByRole('menuitem').allTextContents()).map((x) => x.replace(/\d+$/, ''));
      }
      assert.deepEqual([...shown, ...hidden].sort(), ['Forums', 'Primary', 'Promotions', 'Social', 'Updates']);
      await shot(desk, 'desktop-01-tabs');
      if (hidden.length) {
        // A tab from the menu is selected and shown whole in the row.
        const pick = hidden[hidden.length - 1];
        await desk.getByRole('menuitem', { name: new RegExp(`^${pick}`) }).click();
        await tabs.getByRole('tab', { name: new RegExp(`^${pick}`), selected: true }).waitFor();
        assert.ok((await seen()).includes(pick));
        await shot(desk, 'desktop-02-tab-from-menu');
      }
      // A wide list pane shows every tab in the row.
      await desk.setViewportSize({ width: 1400, height: 900 });
      await putSettings(desk, { previewPane: 'bottom' });
      await desk.reload();
      await tabs.getByRole('tab', { name: /^Primary/ }).waitFor();
      assert.deepEqual((await seen()).sort(), ['Forums', 'Primary', 'Promotions', 'Social', 'Updates']);
      assert.equal(await more.count(), 0);
    }));
});

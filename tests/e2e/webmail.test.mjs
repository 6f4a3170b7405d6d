// End-to-end test of the web client: Debian's Chromium, driven by
// playwright-core, against the real vexlo-webmail binary and the local mail
// stack. Screenshots of the main screens go to $E2E_OUT (default
// build/e2e) for review.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test webmail.test.mjs
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  Stack, api, closeToast, folderPath, listSubjects, row, shot, signIn as signInAs, totp, until, waitForInbox,
  withFailureShot,
} from './harness.mjs';

const stack = new Stack({ captcha: 'required' });
let user = null;
let address = '';
let ctx = null; // the main browser context, kept for the offline step
let page = null;
let twofaPage = null;
let kbPage = null;

// The captcha is required here: its proof of work runs in a worker.
const signIn = (p) => signInAs(p, stack.base, user);

// New mail in a user's INBOX, appended over IMAP as delivery would leave it.
function appendMail(u, subject) {
  const script = `
import imaplib, ssl, sys, time
addr, pw, subject = sys.argv[1:4]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
c = imaplib.IMAP4('127.0.0.1', 143, timeout=30); c.starttls(ssl_context=ctx); c.login(addr, pw)
msg = ('From: Dana <dana@example.test>\\r\\nTo: %s\\r\\nSubject: %s\\r\\nMessage-ID: <%s@example.test>\\r\\n\\r\\nHello.\\r\\n' % (addr, subject, time.time_ns())).encode()
typ, _ = c.append('INBOX', None, imaplib.Time2Internaldate(time.time()), msg)
assert typ == 'OK', typ
c.logout()
`;
  execFileSync('python3', ['-c', script, u.address, u.password, subject]);
}

const refreshButton = (p) => p.locator('.top-actions').getByRole('button', { name: 'Refresh' });

describe('web client', { timeout: 420000 }, () => {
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

  it('creates, renames and deletes folders, and searches a folder with its subfolders and all folders', () =>
    withFailureShot('folders', () => page, async () => {
      const nav = page.getByRole('navigation', { name: 'Folders' });
      const paths = async () => (await api(page, '/api/folders')).folders.map((f) => f.path);
      await nav.getByRole('button', { name: 'New folder' }).click();
      await nav.getByLabel('Folder name').fill(' Projects ');
      await nav.getByLabel('Folder name').press('Enter');
      await page.locator('.toast', { hasText: 'Folder “Projects” created' }).waitFor();
      await nav.getByRole('button', { name: /^Projects/ }).waitFor();
      const delim = (await api(page, '/api/folders')).folders.find((f) => f.path === 'Projects').delim || '.';
      const sub = `Projects${delim}Acme`;
      await api(page, '/api/folder', { name: sub });
      // One offsite message goes into the subfolder.
      const files = (await listSubjects(page, 'INBOX')).find((m) => m.subject === 'Offsite files');
      await api(page, '/api/move', { folder: 'INBOX', dest: sub, uid: files.uid });
      await refreshButton(page).click();
      await nav.getByRole('button', { name: /^Acme/ }).waitFor();

      // The server's refusal comes back as it is.
      await nav.getByRole('button', { name: 'New folder' }).click();
      await nav.getByLabel('Folder name').fill('Projects');
      await nav.getByLabel('Folder name').press('Enter');
      await page.locator('.toast.error', { hasText: /exist/i }).waitFor();
      await nav.getByLabel('Folder name').press('Escape');

      // Search scopes: the folder alone, with its subfolders, every folder.
      await nav.getByRole('button', { name: /^Projects/ }).click();
      const box = page.getByRole('searchbox', { name: 'Search mail' });
      const scope = page.getByRole('combobox', { name: 'Search in' });
      const subjects = () => page.locator('li.row .subject').allTextContents();
      await scope.selectOption('folder');
      await box.fill('offsite');
      await box.press('Enter');
      await page.getByRole('heading', { name: 'Search results for “offsite”' }).waitFor();
      await page.getByText('No messages here.').waitFor();
      await scope.selectOption('subtree');
      await until('the match in the subfolder', async () => (await subjects()).join('|') === 'Offsite files');
      assert.deepEqual(await page.locator('li.row .folder-tag').allTextContents(), [sub]);
      await scope.selectOption('all');
      const sent = await folderPath(page, 'sent');
      const everywhere = await api(page, '/api/search?scope=all&q=offsite');
      assert.ok(everywhere.total > 4);
      let all = [];
      await until('the matches of every folder', async () => (all = await subjects()).length === everywhere.total).catch((e) => {
        throw new Error(`${e.message}: ${all.join(' | ')}`);
      });
      const tags = new Set(await page.locator('li.row .folder-tag').allTextContents());
      for (const f of ['INBOX', sent, sub]) assert.ok(tags.has(f), `a match in ${f}`);
      assert.equal(await page.evaluate(() => localStorage.getItem('wm-searchscope')), 'all');
      // Newest first, or the best matches first.
      const order = page.getByRole('combobox', { name: 'Order results' });
      assert.equal(await order.inputValue(), 'date');
      const byDate = await subjects();
      await order.selectOption('relevance');
      assert.equal(await page.evaluate(() => localStorage.getItem('wm-searchsort')), 'relevance');
      assert.deepEqual([...(await subjects())].sort(), [...byDate].sort());
      await order.selectOption('date');
      assert.deepEqual(await subjects(), byDate);
      await shot(page, '11-search-all-folders');
      await scope.selectOption('folder');
      await box.press('Escape');

      // Renaming a subfolder keeps it below its parent, with its mail.
      await nav.getByRole('button', { name: 'Actions for folder Acme' }).click();
      await nav.getByRole('button', { name: 'Rename' }).click();
      const input = nav.getByLabel('New name for folder Acme');
      await input.fill('Acme Ltd');
      await input.press('Enter');
      await page.locator('.toast', { hasText: `Folder renamed to “${sub} Ltd”` }).waitFor();
      await nav.getByRole('button', { name: /^Acme Ltd/ }).waitFor();
      const after = await paths();
      assert.ok(after.includes(`${sub} Ltd`) && !after.includes(sub) && !after.includes('Acme Ltd'), after.join(', '));
      assert.ok((await listSubjects(page, `${sub} Ltd`)).some((m) => m.subject === 'Offsite files'));
      await shot(page, '12-folders');

      // Deleting asks first; the child goes before its parent.
      for (const [label, path] of [['Acme Ltd', `${sub} Ltd`], ['Projects', 'Projects']]) {
        await nav.getByRole('button', { name: `Actions for folder ${label}` }).click();
        await nav.getByRole('button', { name: 'Delete' }).click();
        const dialog = page.getByRole('dialog', { name: 'Delete' });
        await dialog.getByText(`Delete the folder “${path}” and everything in it?`).waitFor();
        await dialog.getByRole('button', { name: 'Delete' }).click();
        await dialog.waitFor({ state: 'detached' });
        await nav.getByRole('button', { name: new RegExp(`^${label}`) }).waitFor({ state: 'detached' });
        assert.ok(!(await paths()).includes(path), `${path} deleted`);
      }
    }));

  it('undoes read and star changes and announces only mail the server counted', () =>
    withFailureShot('notices', () => page, async () => {
      // Notices are recorded instead of shown, whichever way the page shows them.
      await page.addInitScript(() => {
        window.__notes = [];
        window.Notification = class {
          static permission = 'granted';
          static requestPermission() {
            return Promise.resolve('granted');
          }
          constructor(title, opts = {}) {
            window.__notes.push({ title, body: opts.body, tag: opts.tag, icon: opts.icon });
          }
          close() {}
        };
        // A page under the service worker shows its notices through it.
        ServiceWorkerRegistration.prototype.showNotification = function (title, opts = {}) {
          window.__notes.push({ title, body: opts.body, tag: opts.tag, icon: opts.icon });
          return Promise.resolve();
        };
      });
      await page.reload();
      await waitForInbox(page);
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).click();
      const inboxUnread = async () => (await api(page, '/api/folders')).folders.find((f) => f.special === 'inbox').unread;
      const title = (n) => (n > 0 ? `(${n}) Kestrune Mail` : 'Kestrune Mail');
      await page.getByRole('tab', { name: /^Primary/ }).click();
      await page.locator('li.row', { hasText: /offsite/i }).locator('button.row-main').first().click();
      const uid = Number(await page.locator('li.row.active').getAttribute('data-uid'));
      const flags = async () => (await api(page, '/api/messages?folder=INBOX')).messages.find((m) => m.uid === uid);
      await until('the opened message read', async () => (await flags()).seen);
      const n0 = await inboxUnread();
      await until('the title with the unread count', async () => (await page.title()) === title(n0));

      const toolbar = page.getByRole('toolbar', { name: 'Message' });
      await toolbar.getByRole('button', { name: 'Mark as unread' }).click();
      const unreadToast = page.locator('.toast', { hasText: 'Marked as unread' });
      await unreadToast.waitFor();
      await until('unread on the server', async () => !(await flags()).seen);
      await until('the title counting it', async () => (await page.title()) === title(n0 + 1));
      await refreshButton(page).click();
      await unreadToast.getByRole('button', { name: 'Undo' }).click();
      await until('read again', async () => (await flags()).seen);
      await until('the title back', async () => (await page.title()) === title(n0));

      await toolbar.getByRole('button', { name: 'Star', exact: true }).click();
      const starToast = page.locator('.toast', { hasText: 'Starred' });
      await starToast.waitFor();
      await until('starred on the server', async () => (await flags()).flagged);
      await starToast.getByRole('button', { name: 'Undo' }).click();
      await until('the star gone', async () => !(await flags()).flagged);
      await toolbar.getByRole('button', { name: 'Star', exact: true }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__notes), [], 'changes made here announce nothing');

      appendMail(user, 'Fresh arrival');
      // The folder counts can trail the list by one refresh: the IMAP
      // server answers STATUS of the selected folder from the session's view.
      await refreshButton(page).click();
      await row(page, 'Fresh arrival').waitFor();
      await refreshButton(page).click();
      await until('one notice', async () => (await page.evaluate(() => window.__notes.length)) === 1).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await page.evaluate(() => [window.__notes, typeof Notification, Notification.permission, document.title]))}`);
      });
      assert.deepEqual(await page.evaluate(() => window.__notes), [
        { title: 'Kestrune Mail', body: '1 new message', tag: 'wm-newmail', icon: '/kestrune-icon.svg' },
      ]);
      await until('the title with the new mail', async () => (await page.title()) === title(n0 + 1));
      await refreshButton(page).click();
      await page.waitForTimeout(500);
      assert.equal(await page.evaluate(() => window.__notes.length), 1, 'the same count announces nothing again');
    }));

  it('works with the keyboard alone, with a visible focus on every stop', () =>
    withFailureShot('keyboard', () => kbPage, async () => {
      const { ctx: c, page: p } = await stack.newPage();
      kbPage = p;
      await p.goto(stack.base + '/');
      await p.getByLabel('Email address').waitFor();
      const focused = () =>
        p.evaluate(() => {
          const el = document.activeElement;
          const cs = getComputedStyle(el);
          const name = el.getAttribute('aria-label') || el.labels?.[0]?.textContent?.trim() || el.textContent.trim();
          return { name, tag: el.tagName, ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2 };
        });
      const tabTo = async (re, { back = false, max = 60 } = {}) => {
        for (let i = 0; i < max; i++) {
          await p.keyboard.press(back ? 'Shift+Tab' : 'Tab');
          const f = await focused();
          assert.ok(f.ring, `a visible focus ring on ${f.tag} “${f.name}”`);
          if (re.test(f.name)) return f;
        }
        return assert.fail(`no control matching ${re} within ${max} steps`);
      };
      const readerSubject = () => p.locator('.reader .subject').textContent();

      await tabTo(/^Email address/);
      await p.keyboard.type(user.address);
      await tabTo(/^Password/);
      await p.keyboard.type(user.password);
      await p.getByText('Verification ready').waitFor();
      await p.keyboard.press('Enter');
      await waitForInbox(p);

      // The bar that asks for notification permission.
      const ask = p.getByRole('region', { name: 'Show a notice when new mail arrives?' });
      await ask.waitFor();
      await shot(p, '13-notify-ask');
      await tabTo(/^Not now$/);
      await p.keyboard.press('Enter');
      await ask.waitFor({ state: 'detached' });

      // Skip link, the first message, the next one with J.
      await row(p, 'Q3 planning offsite').first().waitFor();
      await p.keyboard.press('/');
      await tabTo(/^Skip to the message list$/, { back: true });
      await p.keyboard.press('Enter');
      const first = await tabTo(/./, { max: 1 });
      assert.ok((await p.locator('li.row button.row-main').first().textContent()).includes(first.name.slice(0, 10)));
      await p.keyboard.press('Enter');
      await p.locator('li.row.active').waitFor();
      const s1 = await readerSubject();
      await p.keyboard.press('j');
      await until('the next message', async () => (await readerSubject()) !== s1);

      // A reader action and its Undo.
      await tabTo(/^Star$/);
      await p.keyboard.press('Enter');
      const toast = p.locator('.toast', { hasText: 'Starred' });
      await toast.waitFor();
      await tabTo(/^Undo$/);
      await p.keyboard.press('Enter');
      await toast.waitFor({ state: 'detached' });
      await p.getByRole('toolbar', { name: 'Message' }).getByRole('button', { name: 'Star', exact: true }).waitFor();

      // Another folder from the tree.
      await p.keyboard.press('/');
      await tabTo(/^Sent/);
      await p.keyboard.press('Enter');
      await p.getByRole('heading', { name: 'Sent', exact: true }).waitFor();

      // Settings from the palette; the open tab survives a reload.
      await p.keyboard.press('Control+k');
      await p.keyboard.type('settings');
      await p.keyboard.press('Enter');
      const settings = p.getByRole('dialog', { name: 'Settings' });
      await settings.waitFor();
      assert.equal(new URL(p.url()).searchParams.get('settings'), 'general');
      await p.reload();
      await settings.waitFor();
      await tabTo(/^Save$/);
      await p.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      assert.equal(new URL(p.url()).searchParams.has('settings'), false);

      // The shortcut list, then the dark theme.
      await p.keyboard.press('?');
      const help = p.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await help.waitFor();
      await p.keyboard.press('Escape');
      await help.waitFor({ state: 'detached' });
      await p.keyboard.press('Control+k');
      await p.keyboard.type('theme dark');
      await p.keyboard.press('Enter');
      assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), 'dark');
      await p.keyboard.press('/');
      await tabTo(/^Inbox/);
      await shot(p, '14-keyboard-dark');
      await c.close();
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

  it('lets the service worker control a page that was loading while it activated', () =>
    withFailureShot('sw-claim', () => null, async () => {
      const { ctx: c, page: p } = await stack.newPage();
      // The first page registers the worker a second after its load, so the
      // second navigation below reaches the network before any worker could
      // serve it, however fast the worker would install on a quiet machine.
      await p.addInitScript(() => {
        const sw = navigator.serviceWorker;
        const register = sw.register.bind(sw);
        sw.register = (...args) => new Promise((r) => setTimeout(() => r(register(...args)), 1000));
      });
      await p.goto(stack.base + '/');
      // The second load of the start page is held until the worker that the
      // first one registered has activated and claimed the open pages.
      let held = false;
      await p.route(stack.base + '/', async (route) => {
        if (!held && route.request().isNavigationRequest()) {
          held = true;
          await new Promise((r) => setTimeout(r, 2500));
        }
        await route.continue();
      });
      await p.goto(stack.base + '/');
      await p.unroute(stack.base + '/');
      assert.ok(held);
      await p.evaluate(() => navigator.serviceWorker.ready);
      await until('the worker to control the page', () => p.evaluate(() => !!navigator.serviceWorker.controller), 10000);
      await c.close();
    }));

  it('shows the last inbox from the service worker cache when the server is gone', () =>
    withFailureShot('offline', () => page, async () => {
      assert.ok(page, 'the first test left its page open');
      await page.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).click();
      await page.getByRole('tab', { name: /^Primary/ }).click();
      await row(page, 'Q3 planning offsite').first().waitFor();
      // `ready` can come while the worker is still activating: its claim
      // follows a moment later.
      await page.evaluate(() => navigator.serviceWorker.ready);
      await until('the service worker to control the page', () =>
        page.evaluate(() => !!navigator.serviceWorker.controller), 10000);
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

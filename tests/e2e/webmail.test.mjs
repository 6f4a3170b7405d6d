// End-to-end test of the web client: Debian's Chromium, driven by
// playwright-core, against the real vexlo-webmail binary and the local mail
// stack. Screenshots of the main screens go to $E2E_OUT (default
// build/e2e) for review.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test webmail.test.mjs
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = resolve(repo, process.env.WM_BINARY ?? 'build/release/cmd/vexlo-webmail/vexlo-webmail');
const out = resolve(repo, process.env.E2E_OUT ?? 'build/e2e');
const testRoot = '/var/lib/vexlo-test';
const address = `e2e-${randomBytes(4).toString('hex')}@example.test`;
const password = `pw-${randomBytes(6).toString('hex')}`;

let root = '';
let port = 0;
let base = '';
let server = null;
let browser = null;
let ctx = null; // the main browser context, kept for the offline step
let page = null;
let twofaPage = null;

function py(script, ...args) {
  return execFileSync('python3', [join(repo, 'scripts', script), ...args], { encoding: 'utf8' });
}

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => res(p));
    });
  });
}

async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function startServer() {
  server = spawn(binary, ['-root', root], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  server.stderr.on('data', (d) => (log += d));
  await until('the server to answer', async () => (await fetch(`${base}/healthz`)).ok).catch((e) => {
    throw new Error(`${e.message}\n${log}`);
  });
}

async function stopServer() {
  if (!server || server.exitCode !== null) return;
  const done = new Promise((r) => server.once('exit', r));
  server.kill('SIGTERM');
  await done;
}

// RFC 6238 code of a base32 secret for the current 30-second step.
function totp(secret, now = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function shot(p, name) {
  await p.screenshot({ path: join(out, `${name}.png`) });
}

// Runs a test body; on failure the page's last state is kept as a picture.
async function withFailureShot(name, getPage, body) {
  try {
    await body();
  } catch (e) {
    const p = getPage();
    if (p && !p.isClosed()) await p.screenshot({ path: join(out, `failed-${name}.png`) }).catch(() => {});
    throw e;
  }
}

// A JSON API read from inside the page, with the page's own cookie.
async function api(p, path) {
  const a = await p.evaluate(async (u) => {
    const r = await fetch(u, { cache: 'no-store' });
    return { status: r.status, text: await r.text() };
  }, path);
  assert.equal(a.status, 200, `${path}: ${a.text}`);
  return JSON.parse(a.text);
}

async function listSubjects(p, folder) {
  const a = await api(p, `/api/messages?folder=${encodeURIComponent(folder)}`);
  return (a.messages ?? []).map((m) => ({ uid: m.uid, subject: m.subject, seen: m.seen }));
}

async function signIn(p) {
  await p.goto(base + '/');
  await p.getByLabel('Email address').fill(address);
  await p.getByLabel('Password', { exact: true }).fill(password);
  // The captcha is required here: its proof of work runs in a worker.
  await p.getByText('Verification ready').waitFor();
  await p.getByRole('button', { name: 'Sign in' }).click();
}

function row(p, subject) {
  return p.locator('li.row', { hasText: subject }).locator('button.row-main');
}

async function closeToast(p) {
  await p.locator('.toast').getByRole('button', { name: 'Close' }).click();
  await p.locator('.toast').waitFor({ state: 'hidden' });
}

describe('web client', { timeout: 170000 }, () => {
  before(async () => {
    mkdirSync(out, { recursive: true });
    execFileSync(join(repo, 'scripts', 'mailstack.sh'), ['start'], { stdio: 'ignore' });
    root = mkdtempSync(join(tmpdir(), 'wm-e2e-'));
    port = await freePort();
    base = `http://127.0.0.1:${port}`;
    py('mailfixture.py', 'root', root, '--master-file', `${testRoot}/etc/webmail-master.pass`, '--port', String(port));
    const cfg = join(root, 'etc/config.toml');
    const text = readFileSync(cfg, 'utf8');
    assert.match(text, /captcha = "enabled"/);
    writeFileSync(cfg, text.replace('captcha = "enabled"', 'captcha = "required"'));
    py('mailfixture.py', 'adduser', root, address, password);
    py('seedmail.py', address, password, '--root', root);
    await startServer();
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stopServer();
    try {
      py('mailfixture.py', 'deluser', root, address);
    } catch {
      // best effort
    }
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it('signs in with the captcha, reads a newsletter, acts on messages and searches', () =>
    withFailureShot('main', () => page, async () => {
      ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'en-US' });
      page = await ctx.newPage();
      page.setDefaultTimeout(20000);
      await page.goto(base + '/');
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
      const c = await browser.newContext({ viewport: { width: 1200, height: 820 }, locale: 'en-US' });
      const p = await c.newPage();
      twofaPage = p;
      p.setDefaultTimeout(20000);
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

      await stopServer();
      await ctx.setOffline(true);
      await page.reload();
      await row(page, 'Q3 planning offsite').first().waitFor();
      await page.getByText('You are offline').waitFor();
      assert.deepEqual(await page.locator('li.row .subject').allTextContents(), online);
      await shot(page, '10-offline');
      await ctx.close();
    }));
});

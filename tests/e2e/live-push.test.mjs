// End-to-end test of live updates and push notices: a message delivered
// through Postfix appears in the open list without a reload (the event
// stream, with the periodic check off); the push toggle in the settings
// subscribes with the server's key and unsubscribes; the service worker
// shows a notice for a push event. The browser's push service is not
// reachable here, so the page's push manager is stood in for by a fake that
// hands out a subscription with a real P-256 key, and the push event is made
// inside the service worker.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test live-push.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { Stack, api, putSettings, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let user, ctx, page;

// A message handed to Postfix's inbound port for the user.
function deliver(to, subject) {
  const script = `
import smtplib, sys
to, subject = sys.argv[1:3]
msg = 'From: Erin <erin@example.test>\\r\\nTo: %s\\r\\nSubject: %s\\r\\n\\r\\nLive.\\r\\n' % (to, subject)
with smtplib.SMTP('127.0.0.1', 25, timeout=30) as s:
    s.sendmail('erin@example.test', [to], msg)
`;
  execFileSync('python3', ['-c', script, to, subject]);
}

const b64url = (b) => Buffer.from(b).toString('base64url');

describe('live updates and push', { timeout: 300000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser({ seed: true });
    ({ ctx, page } = await stack.newPage());
    await ctx.grantPermissions(['notifications'], { origin: stack.base });
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
  });
  after(() => stack.teardown());

  it('shows a delivered message in the open list without a reload', () =>
    withFailureShot('live-delivery', () => page, async () => {
      // Only the event stream can bring it: no periodic check.
      await putSettings(page, { checkPeriod: 0 });
      const stream = page.waitForResponse((r) => r.url().endsWith('/api/events'));
      await page.reload();
      await waitForInbox(page);
      assert.equal((await stream).status(), 200);
      let reloads = 0;
      page.on('framenavigated', (f) => f === page.mainFrame() && reloads++);
      const subject = `Live ${randomBytes(3).toString('hex')}`;
      deliver(user.address, subject);
      await page.locator('li.row', { hasText: subject }).waitFor({ timeout: 30000 });
      assert.equal(reloads, 0);
      await shot(page, 'live-delivery');
    }));

  it('subscribes to push with the server key, shows a pushed notice, and unsubscribes', () =>
    withFailureShot('push', () => page, async () => {
      const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
      const jwk = publicKey.export({ format: 'jwk' });
      const p256dh = b64url(Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]));
      const auth = b64url(randomBytes(16));
      const endpoint = `https://push.example.test/send/${randomBytes(6).toString('hex')}`;
      // The page's push manager, stood in for: it records the key it is given.
      await page.evaluate(
        async ([endpoint, p256dh, auth]) => {
          const reg = await navigator.serviceWorker.ready;
          let current = null;
          const pm = Object.getPrototypeOf(reg.pushManager);
          pm.getSubscription = async () => current;
          pm.subscribe = async (opts) => {
            window.__pushKey = btoa(String.fromCharCode(...new Uint8Array(opts.applicationServerKey)))
              .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
            window.__userVisibleOnly = opts.userVisibleOnly;
            current = {
              endpoint,
              toJSON: () => ({ endpoint, expirationTime: null, keys: { p256dh, auth } }),
              unsubscribe: async () => ((current = null), (window.__unsubscribed = true), true),
            };
            return current;
          };
        },
        [endpoint, p256dh, auth],
      );
      await page.locator('.top-actions').getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('tab', { name: 'Search and services' }).click();
      const toggle = page.getByRole('checkbox', { name: 'Notify me of new mail even when this page is closed' });
      assert.equal(await toggle.isChecked(), false);
      const posted = page.waitForRequest((r) => r.url().endsWith('/api/push/subscribe'));
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/push/subscribe'));
      // The box follows the outcome: it turns on once the server took it.
      await toggle.click();
      assert.deepEqual(JSON.parse((await posted).postData()), { endpoint, keys: { p256dh, auth } });
      assert.equal((await answered).status(), 200, 'the server took the subscription as valid');
      await page.getByText('Notices are on for this device.').waitFor();
      assert.equal(await toggle.isChecked(), true);
      const { key } = await api(page, '/api/push/key');
      assert.equal(await page.evaluate(() => window.__pushKey), key);
      assert.equal(Buffer.from(key, 'base64url').length, 65);
      assert.equal(await page.evaluate(() => window.__userVisibleOnly), true);
      await shot(page, 'push-on');

      // A push event in the service worker shows the notice it carries.
      const sw = ctx.serviceWorkers()[0] ?? (await ctx.waitForEvent('serviceworker'));
      const shown = await sw.evaluate(async () => {
        const before = await self.registration.getNotifications();
        before.forEach((n) => n.close());
        const data = new TextEncoder().encode(JSON.stringify({ title: 'Kestrune Mail', body: '2 new messages' }));
        const ev = new PushEvent('push', { data });
        const waits = [];
        ev.waitUntil = (p) => waits.push(p);
        self.dispatchEvent(ev);
        await Promise.all(waits);
        return (await self.registration.getNotifications()).map((n) => ({ title: n.title, body: n.body, tag: n.tag }));
      });
      assert.deepEqual(shown, [{ title: 'Kestrune Mail', body: '2 new messages', tag: 'wm-newmail' }]);

      // Off: the server forgets the endpoint, the subscription is dropped.
      const gone = page.waitForRequest((r) => r.url().endsWith('/api/push/unsubscribe'));
      await toggle.click();
      assert.deepEqual(JSON.parse((await gone).postData()), { endpoint });
      await page.getByText('Notices are off for this device.').waitFor();
      assert.equal(await page.evaluate(() => window.__unsubscribed), true);
      await until('the toggle off', async () => !(await toggle.isChecked()));
    }));
});

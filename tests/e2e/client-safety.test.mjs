// End-to-end tests of what the web client leaves behind and lets through:
// sign-out on a shared browser, the offline outbox of two mailboxes, hostile
// mail quoted into the page, image addresses in replies, the referrer of
// links followed from a message, and the typeface for Polish and Russian.
// Debian's Chromium, the real binary, the local mail stack; a small local
// web server stands for the senders' sites.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test client-safety.test.mjs
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, api, composer, editor, listSubjects, putSettings, row, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let ann, cy;
let site; // the senders' site: records every request with its Referer
let siteBase = '';
const hits = [];

// A message in a user's INBOX, appended over IMAP as delivery leaves it.
function appendHTML(u, subject, html) {
  const script = `
import imaplib, ssl, sys, time
addr, pw, subject, html = sys.argv[1:5]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
c = imaplib.IMAP4('127.0.0.1', 143, timeout=30); c.starttls(ssl_context=ctx); c.login(addr, pw)
msg = ('From: Dana <dana@example.test>\\r\\nTo: %s\\r\\nSubject: %s\\r\\nMessage-ID: <%s@example.test>\\r\\n'
       'MIME-Version: 1.0\\r\\nContent-Type: text/html; charset=utf-8\\r\\n\\r\\n%s\\r\\n' % (addr, subject, time.time_ns(), html)).encode()
typ, _ = c.append('INBOX', None, imaplib.Time2Internaldate(time.time()), msg)
assert typ == 'OK', typ
c.logout()
`;
  execFileSync('python3', ['-c', script, u.address, u.password, subject, html]);
}

async function signOut(p, address) {
  await p.getByRole('button', { name: `Account: ${address}` }).click();
  await p.getByRole('menuitem', { name: 'Sign out', exact: true }).click();
  await p.getByLabel('Email address').waitFor();
}

async function openMessage(p, subject) {
  await p.getByRole('button', { name: 'Refresh' }).first().click();
  await row(p, subject).first().click();
}

async function outbox(p) {
  return p.evaluate(
    () =>
      new Promise((res, rej) => {
        const r = indexedDB.open('kestrune-mail', 1);
        r.onerror = () => rej(r.error);
        r.onupgradeneeded = () => r.result.createObjectStore('outbox', { keyPath: 'id', autoIncrement: true });
        r.onsuccess = () => {
          const all = r.result.transaction('outbox').objectStore('outbox').getAll();
          all.onsuccess = () => {
            res(all.result.map((e) => ({ subject: e.message.subject, mailbox: e.mailbox, failed: e.failed })));
            r.result.close();
          };
        };
      }),
  );
}

// Waits for the page's outbox run that started with the mail screen: runs
// hold this lock from start to end.
const outboxRunDone = (p) => p.evaluate(() => navigator.locks.request('kestrune-outbox', () => true));

describe('what the client leaves behind and lets through', { timeout: 300000 }, () => {
  before(async () => {
    site = createServer((req, res) => {
      hits.push({ path: req.url, referer: req.headers.referer ?? '' });
      if (req.url.startsWith('/img.gif')) {
        res.writeHead(200, { 'Content-Type': 'image/gif' });
        res.end(Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64'));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>landing</title><p>landed</p>');
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    siteBase = `http://127.0.0.1:${site.address().port}`;
    await stack.setup();
    ann = stack.addUser();
    cy = stack.addUser();
  });

  after(async () => {
    await stack.teardown();
    await new Promise((r) => site.close(r));
  });

  it('sign-out leaves no mail for the next person, online or offline', () => {
    let page = null;
    return withFailureShot('safety-signout', () => page, async () => {
      appendHTML(ann, 'Payroll details', '<p>Salary table for the board.</p>');
      const { ctx, page: p } = await stack.newPage();
      page = p;
      await signIn(p, stack.base, ann, { captcha: false });
      await waitForInbox(p);
      await row(p, 'Payroll details').first().click();
      await p.frameLocator('iframe.mail-frame').getByText('Salary table').waitFor();
      await p.evaluate(() => navigator.serviceWorker.ready);
      await until('the worker to control the page', () => p.evaluate(() => !!navigator.serviceWorker.controller), 10000);
      // A reload lets the worker keep this session's answers.
      await p.reload();
      await row(p, 'Payroll details').first().waitFor();
      const kept = await p.evaluate(async () => {
        const c = await caches.open('kestrune-mail-v1');
        return (await c.keys()).map((r) => new URL(r.url).pathname);
      });
      assert.ok(kept.includes('/api/me') && kept.includes('/api/messages'), `kept: ${kept}`);
      assert.notEqual(await p.evaluate(() => localStorage.getItem('wm-view')), null);

      await signOut(p, ann.address);
      await until('the kept API answers to go', async () =>
        (await p.evaluate(async () => {
          const names = await caches.keys();
          const left = [];
          for (const n of names) for (const r of await (await caches.open(n)).keys()) left.push(new URL(r.url).pathname);
          return left;
        })).every((path) => !path.startsWith('/api/')));
      assert.equal(await p.evaluate(() => localStorage.getItem('wm-view')), null);
      assert.equal(await p.title(), 'Kestrune Mail');

      await ctx.setOffline(true);
      await p.reload();
      await p.getByLabel('Email address').waitFor();
      assert.equal(await p.locator('li.row').count(), 0);
      assert.equal(await p.getByText('Payroll details').count(), 0);
      await shot(p, 'safety-01-offline-after-signout');
      await ctx.close();
    });
  });

  it("a second mailbox's session never sends the first one's queued message", () => {
    let page = null;
    return withFailureShot('safety-outbox', () => page, async () => {
      const { ctx, page: p } = await stack.newPage();
      page = p;
      await signIn(p, stack.base, ann, { captcha: false });
      await waitForInbox(p);
      await putSettings(p, { undoSend: 0 });
      await p.reload();
      await waitForInbox(p);
      await p.getByRole('button', { name: 'Compose', exact: true }).click();
      await composer(p).getByRole('combobox', { name: 'To' }).fill(cy.address);
      await composer(p).getByLabel('Subject').fill('Queued by ann');
      await editor(p).click({ position: { x: 24, y: 12 } });
      await p.keyboard.type('From the train.');
      await ctx.setOffline(true);
      await composer(p).getByRole('button', { name: 'Send', exact: true }).click();
      await p.locator('.toast', { hasText: 'queued' }).waitFor();
      assert.deepEqual(await outbox(p), [{ subject: 'Queued by ann', mailbox: ann.address, failed: undefined }]);
      // The tab is left with the message queued and the session ends (it
      // expires); back online, the next person signs in in this browser.
      await ctx.clearCookies();
      await ctx.setOffline(false);
      await p.reload();
      await p.getByLabel('Email address').waitFor();

      const sends = [];
      p.on('request', (r) => r.url().endsWith('/api/send') && sends.push(r.postData() ?? ''));
      await signIn(p, stack.base, cy, { captcha: false });
      await waitForInbox(p);
      await outboxRunDone(p);
      assert.deepEqual(sends, [], 'cy sent nothing of ann');
      assert.deepEqual(await outbox(p), [{ subject: 'Queued by ann', mailbox: ann.address, failed: undefined }]);
      assert.equal(await p.locator('.outbox-held').count(), 0);

      await signOut(p, cy.address);
      await signIn(p, stack.base, ann, { captcha: false });
      await waitForInbox(p);
      await outboxRunDone(p);
      assert.equal(sends.length, 1);
      assert.deepEqual(await outbox(p), []);
      await ctx.close();
      const { ctx: c2, page: cp } = await stack.newPage();
      await signIn(cp, stack.base, cy, { captcha: false });
      await waitForInbox(cp);
      await until('the message to reach cy', async () => (await listSubjects(cp, 'INBOX')).some((m) => m.subject === 'Queued by ann'));
      await c2.close();
    });
  });

  it('a queued message the server refuses is shown with its error, opens as a draft, and holds up nothing', () => {
    let page = null;
    return withFailureShot('safety-refused', () => page, async () => {
      const { ctx, page: p } = await stack.newPage();
      page = p;
      await signIn(p, stack.base, ann, { captcha: false });
      await waitForInbox(p);
      await outboxRunDone(p);
      // Two entries queued by ann: the first from an address that is not hers.
      const message = (from, subject) => ({
        from, to: [cy.address], cc: [], bcc: [], subject, html: '<p>queued</p>', text: 'queued',
        inReplyTo: '', references: '', readReceipt: false, attachments: [], draftUID: 0,
      });
      await p.evaluate(
        (entries) =>
          new Promise((res, rej) => {
            const r = indexedDB.open('kestrune-mail', 1);
            r.onerror = () => rej(r.error);
            r.onupgradeneeded = () => r.result.createObjectStore('outbox', { keyPath: 'id', autoIncrement: true });
            r.onsuccess = () => {
              const tx = r.result.transaction('outbox', 'readwrite');
              for (const e of entries) tx.objectStore('outbox').add(e);
              tx.oncomplete = () => (r.result.close(), res());
              tx.onerror = () => rej(tx.error);
            };
          }),
        [
          { message: message('Mallory <mallory@elsewhere.test>', 'Not from ann'), queued: 1, mailbox: ann.address },
          { message: message(ann.address, 'Behind the refused one'), queued: 2, mailbox: ann.address },
        ],
      );
      await p.reload();
      await waitForInbox(p);
      await outboxRunDone(p);
      const held = p.locator('.outbox-held li');
      await held.waitFor();
      assert.equal(await held.count(), 1);
      assert.match(await held.textContent(), /Not sent: Not from ann/);
      assert.deepEqual((await outbox(p)).map((e) => [e.subject, !!e.failed]), [['Not from ann', true]]);
      await shot(p, 'safety-03-refused');
      await held.getByRole('button', { name: 'Open as draft' }).click();
      await composer(p).waitFor();
      assert.equal(await composer(p).getByLabel('Subject').inputValue(), 'Not from ann');
      await until('the held entry to go', async () => (await outbox(p)).length === 0);
      await p.locator('.outbox-held').waitFor({ state: 'detached' });
      const { ctx: c2, page: cp } = await stack.newPage();
      await signIn(cp, stack.base, cy, { captcha: false });
      await waitForInbox(cp);
      await until('the message behind it to reach cy', async () =>
        (await listSubjects(cp, 'INBOX')).some((m) => m.subject === 'Behind the refused one'));
      await c2.close();
      await ctx.close();
    });
  });

  it('hostile mail quoted in a reply leaves the page and its elements untouched; the reply carries the original image address', () => {
    let page = null;
    return withFailureShot('safety-quote', () => page, async () => {
      const img = `${siteBase}/img.gif?from=quote`;
      appendHTML(
        ann,
        'Hostile layout',
        `<div id="message-list" class="topbar toast app" style="position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647;background:#c00;color:#fff">Covered</div>` +
          `<p id="app" name="signin"><a name="message-list" class="primary">named</a></p><span style="position:sticky;top:0;z-index:5">sticky</span>` +
          `<img src="${img}" alt="logo">`,
      );
      const { ctx, page: p } = await stack.newPage();
      page = p;
      await signIn(p, stack.base, ann, { captcha: false });
      await waitForInbox(p);
      await putSettings(p, { undoSend: 0 });
      await p.reload();
      await waitForInbox(p);
      const listBefore = await p.evaluate(() => document.getElementById('message-list')?.closest('.list-wrap') !== null);
      assert.ok(listBefore);
      await openMessage(p, 'Hostile layout');
      await p.getByRole('button', { name: 'Show images', exact: true }).click();
      await p.frameLocator('iframe.mail-frame').locator('img[src*="/api/image-proxy"]').waitFor({ state: 'attached' });
      await p.locator('.reader').getByRole('button', { name: 'Reply', exact: true }).click();
      await editor(p).getByText('Covered').waitFor();

      const state = await p.evaluate(() => {
        const area = document.querySelector('.composer .rich-area');
        const inside = [...area.querySelectorAll('*')];
        const covered = [...area.querySelectorAll('div')].find((d) => d.textContent === 'Covered');
        const top = document.querySelector('.topbar').getBoundingClientRect();
        const atTop = document.elementFromPoint(top.left + top.width / 2, top.top + top.height / 2);
        return {
          ids: inside.filter((e) => e.id).map((e) => e.id),
          names: inside.filter((e) => e.hasAttribute('name')).map((e) => e.getAttribute('name')),
          classes: inside.flatMap((e) => [...e.classList]).filter((c) => !c.startsWith('wm-')),
          position: getComputedStyle(covered).position,
          zIndex: getComputedStyle(covered).zIndex,
          sticky: [...area.querySelectorAll('span')].map((s) => getComputedStyle(s).position),
          listIsApp: document.getElementById('message-list')?.closest('.list-wrap') !== null,
          appIsApp: document.getElementById('app')?.parentElement === document.body,
          topbarCovered: area.contains(atTop),
          imgSrc: area.querySelector('img')?.getAttribute('src') ?? '',
        };
      });
      await shot(p, 'safety-02-hostile-quote');
      assert.deepEqual(state.ids, []);
      assert.deepEqual(state.names, []);
      assert.deepEqual(state.classes, []);
      assert.notEqual(state.position, 'fixed');
      assert.equal(state.zIndex, 'auto');
      assert.ok(!state.sticky.includes('sticky'), `sticky: ${state.sticky}`);
      assert.ok(state.listIsApp, 'message-list is still the app list');
      assert.ok(state.appIsApp, '#app is still the app root');
      assert.equal(state.topbarCovered, false, 'the quote covers the top bar');
      assert.match(state.imgSrc, /^\/api\/image-proxy\?u=/, 'the quote shows the image through the proxy');

      await composer(p).getByRole('combobox', { name: 'To' }).fill(cy.address);
      await composer(p).getByRole('button', { name: 'Send', exact: true }).click();
      await p.locator('.toast', { hasText: 'Message sent' }).waitFor();
      const { ctx: c2, page: cp } = await stack.newPage();
      await signIn(cp, stack.base, cy, { captcha: false });
      await waitForInbox(cp);
      const got = await until('the reply to reach cy', async () =>
        (await listSubjects(cp, 'INBOX')).find((m) => m.subject === 'Re: Hostile layout'));
      const raw = await cp.evaluate(async (uid) => (await fetch(`/api/raw?folder=INBOX&uid=${uid}`)).text(), got.uid);
      const unfolded = raw.replace(/=\r?\n/g, '').replace(/=3D/g, '=');
      assert.ok(unfolded.includes(img.replace(/&/g, '&amp;')) || unfolded.includes(img), 'the original image address is in the sent message');
      assert.ok(!unfolded.includes('image-proxy'), 'no proxy address in the sent message');
      await c2.close();
      await ctx.close();
    });
  });

  it('a link followed from a message tells the site nothing of the webmail', () => {
    let page = null;
    return withFailureShot('safety-referrer', () => page, async () => {
      appendHTML(ann, 'Read more', `<p><a href="${siteBase}/landing?n=1">Read the article</a></p>`);
      const { ctx, page: p } = await stack.newPage();
      page = p;
      await signIn(p, stack.base, ann, { captcha: false });
      await waitForInbox(p);
      await openMessage(p, 'Read more');
      const link = p.frameLocator('iframe.mail-frame').getByRole('link', { name: 'Read the article' });
      assert.match((await link.getAttribute('rel')) ?? '', /\bnoreferrer\b/);
      const [tab] = await Promise.all([ctx.waitForEvent('page'), link.click()]);
      await tab.waitForLoadState();
      const hit = await until('the site to be reached', () => hits.find((h) => h.path === '/landing?n=1'));
      assert.equal(hit.referer, '', 'no Referer header');
      assert.equal(await tab.evaluate(() => document.referrer), '');
      await ctx.close();
    });
  });

  it('Polish and Russian text render with the embedded typeface', () => {
    let page = null;
    return withFailureShot('safety-fonts', () => page, async () => {
      const { ctx, page: p } = await stack.newPage();
      page = p;
      const cdp = await ctx.newCDPSession(p);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      for (const [lang, title] of [
        ['pl', 'Zaloguj się do skrzynki'],
        ['ru', 'Вход в почтовый ящик'],
      ]) {
        await p.goto(stack.base + '/');
        await p.evaluate((l) => localStorage.setItem('wm-lang', l), lang);
        await p.reload();
        await p.getByRole('heading', { name: title }).waitFor();
        await p.evaluate(() => document.fonts.ready);
        const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: 'h1' });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        assert.ok(fonts.length > 0, lang);
        assert.deepEqual(fonts.filter((f) => !f.isCustomFont), [], `${lang}: every glyph from an embedded face: ${JSON.stringify(fonts)}`);
      }
      await ctx.close();
    });
  });
});

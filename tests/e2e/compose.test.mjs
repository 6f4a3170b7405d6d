// End-to-end test of writing mail in the web client: two mailboxes on the
// real stack, Debian's Chromium, the real binary. Covers sending with an
// attachment and a pasted image, replying with a quote, draft autosave and
// editing, undo send, the offline outbox and templates.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test compose.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { Stack, api, composer, editor, folderPath, listSubjects, putSettings, row, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

// A 2×2 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR42mP8z8Dwn4EIwESMopGvEABQKAICgRBJzQAAAABJRU5ErkJggg==';
const NOTES = 'Agenda:\n1. budget\n2. travel\n';

const stack = new Stack();
// An address forwarded to alice: one of her identities.
const alias = `sales-${randomBytes(3).toString('hex')}@example.test`;
let alice, bob;
let actx, apage, bctx, bpage;

async function openCompose(p) {
  await p.getByRole('button', { name: 'Compose', exact: true }).click();
  await composer(p).waitFor();
}

async function writeMessage(p, { to, subject, body }) {
  await openCompose(p);
  await composer(p).getByRole('combobox', { name: 'To' }).fill(to);
  await composer(p).getByLabel('Subject').fill(subject);
  // The first line is the one to write on (a signature may follow).
  await editor(p).click({ position: { x: 24, y: 12 } });
  await p.keyboard.type(body);
}

async function toast(p, text) {
  await p.locator('.toast', { hasText: text }).waitFor();
}

async function inboxHas(p, subject) {
  return (await listSubjects(p, 'INBOX')).some((m) => m.subject === subject);
}

async function outboxRows(p) {
  return p.evaluate(
    () =>
      new Promise((res, rej) => {
        const r = indexedDB.open('kestrune-mail', 1);
        r.onerror = () => rej(r.error);
        r.onsuccess = () => {
          const store = r.result.transaction('outbox').objectStore('outbox');
          const all = store.getAll();
          all.onsuccess = () => {
            res({ keyPath: store.keyPath, auto: store.autoIncrement, rows: all.result });
            r.result.close();
          };
        };
      }),
  );
}

describe('writing mail', { timeout: 240000 }, () => {
  before(async () => {
    await stack.setup();
    alice = stack.addUser({ forwards: [alias] });
    bob = stack.addUser();
    ({ ctx: actx, page: apage } = await stack.newPage());
    ({ ctx: bctx, page: bpage } = await stack.newPage());
    for (const [p, u] of [[apage, alice], [bpage, bob]]) {
      await signIn(p, stack.base, u, { captcha: false });
      await waitForInbox(p);
      await putSettings(p, { undoSend: 0 });
      await p.reload();
      await waitForInbox(p);
    }
  });

  after(() => stack.teardown());

  it('sends an attachment and a pasted image; the recipient sees the image inline and downloads the file', () =>
    withFailureShot('compose-send', () => apage, async () => {
      await writeMessage(apage, { to: bob.address, subject: 'Trip notes', body: 'Photo and agenda below.' });
      await composer(apage).locator('input[type=file]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from(NOTES) });
      await composer(apage).getByText('notes.txt').waitFor();
      await apage.evaluate((b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'pasted.png', { type: 'image/png' }));
        document.querySelector('.composer .rich-area').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, PNG);
      await editor(apage).locator('img[src^="data:image/png;base64,"]').waitFor();
      await composer(apage).getByLabel('Request read receipt').check();
      await shot(apage, 'compose-01-written');
      await composer(apage).getByRole('button', { name: 'Send', exact: true }).click();
      await toast(apage, 'Message sent');
      await composer(apage).waitFor({ state: 'detached' });

      await until('the message to reach bob', () => inboxHas(bpage, 'Trip notes'));
      await bpage.getByRole('button', { name: 'Refresh' }).first().click();
      await row(bpage, 'Trip notes').click();
      const frame = bpage.frameLocator('iframe.mail-frame');
      await frame.getByText('Photo and agenda below.').waitFor();
      const img = frame.locator('img');
      assert.match((await img.getAttribute('src')) ?? '', /^data:image\/png;base64,/);
      assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth), 2, 'the pasted image decodes in the recipient view');
      const link = bpage.getByRole('link', { name: 'Download notes.txt' });
      const [download] = await Promise.all([bpage.waitForEvent('download'), link.click()]);
      assert.equal(readFileSync(await download.path(), 'utf8'), NOTES);
      await shot(bpage, 'compose-02-received');

      // The receipt asked for is offered ("ask" is the default) and goes back to alice.
      await bpage.getByTestId('receipt').getByRole('button', { name: 'Send receipt' }).click();
      await toast(bpage, 'Read receipt sent');
      await bpage.getByTestId('receipt').waitFor({ state: 'detached' });
      await until('the receipt to reach alice', () => inboxHas(apage, 'Read: Trip notes'));
    }));

  it('replies with the original quoted and the thread headers set', () =>
    withFailureShot('compose-reply', () => bpage, async () => {
      await bpage.locator('.reader').getByRole('button', { name: 'Reply', exact: true }).click();
      await composer(bpage).waitFor();
      assert.equal(await composer(bpage).getByLabel('Subject').inputValue(), 'Re: Trip notes');
      assert.deepEqual(await composer(bpage).getByRole('list', { name: 'To' }).locator('.chip-text').allTextContents(), [alice.address]);
      await editor(bpage).locator('blockquote', { hasText: 'Photo and agenda below.' }).waitFor();
      await editor(bpage).locator('.wm-quote-head', { hasText: 'wrote:' }).waitFor();
      // The caret starts above the quote (reply above is the default).
      await editor(bpage).focus();
      await bpage.keyboard.press('Control+Home');
      await bpage.keyboard.type('Thanks, looks good.');
      await shot(bpage, 'compose-03-reply');
      await bpage.keyboard.press('Control+Enter');
      await toast(bpage, 'Message sent');

      await until('the reply to reach alice', () => inboxHas(apage, 'Re: Trip notes'));
      const sent = (await listSubjects(apage, 'INBOX')).find((m) => m.subject === 'Re: Trip notes');
      const reply = await api(apage, `/api/message?folder=INBOX&uid=${sent.uid}`);
      const sentPath = await folderPath(apage, 'sent');
      const orig = (await listSubjects(apage, sentPath)).find((m) => m.subject === 'Trip notes');
      const original = await api(apage, `/api/message?folder=${encodeURIComponent(sentPath)}&uid=${orig.uid}`);
      assert.ok(reply.references.includes(original.messageId), 'References name the original');
      const html = reply.html;
      assert.ok(html.indexOf('Thanks, looks good.') < html.indexOf('<blockquote'), 'the reply stands above the quote');
      assert.match(html, /<blockquote[^>]*>[\s\S]*Photo and agenda below\./);
    }));

  it('autosaves a draft, edits it from the Drafts folder, and keeps one copy', () =>
    withFailureShot('compose-draft', () => apage, async () => {
      await writeMessage(apage, { to: bob.address, subject: 'Budget draft', body: 'First version.' });
      await composer(apage).getByRole('status').getByText('Draft saved').waitFor();
      await apage.keyboard.press('Escape');
      await composer(apage).waitFor({ state: 'detached' });
      const drafts = await folderPath(apage, 'drafts');
      assert.deepEqual((await listSubjects(apage, drafts)).map((m) => m.subject), ['Budget draft']);

      await apage.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Drafts/ }).click();
      await row(apage, 'Budget draft').click();
      await apage.getByRole('button', { name: 'Edit draft' }).click();
      await composer(apage).waitFor();
      assert.equal(await composer(apage).getByLabel('Subject').inputValue(), 'Budget draft');
      await editor(apage).getByText('First version.').waitFor();
      await composer(apage).getByLabel('Subject').fill('Budget draft v2');
      await composer(apage).getByRole('status').getByText('Draft saved').waitFor();
      await apage.keyboard.press('Escape');
      await composer(apage).waitFor({ state: 'detached' });
      const left = await listSubjects(apage, drafts);
      assert.deepEqual(left.map((m) => m.subject), ['Budget draft v2'], 'the edited save replaced the first');
      const body = await api(apage, `/api/message?folder=${encodeURIComponent(drafts)}&uid=${left[0].uid}`);
      assert.match(body.html ?? body.text, /First version\./);
      await apage.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).click();
    }));

  it('undo within the undo time sends nothing', () =>
    withFailureShot('compose-undo', () => apage, async () => {
      await putSettings(apage, { undoSend: 5 });
      await apage.reload();
      await waitForInbox(apage);
      await writeMessage(apage, { to: bob.address, subject: 'Never mind', body: 'Wrong recipient.' });
      await composer(apage).getByRole('button', { name: 'Send', exact: true }).click();
      await apage.locator('.toast', { hasText: 'Sending in 5 s' }).getByRole('button', { name: 'Undo' }).click();
      await toast(apage, 'Sending undone');
      assert.equal(await composer(apage).getByLabel('Subject').inputValue(), 'Never mind', 'the draft is back');
      // Past the undo time nothing went out.
      await new Promise((r) => setTimeout(r, 6500));
      assert.equal(await inboxHas(bpage, 'Never mind'), false);
      const sentPath = await folderPath(apage, 'sent');
      assert.ok(!(await listSubjects(apage, sentPath)).some((m) => m.subject === 'Never mind'));
      await composer(apage).getByRole('button', { name: 'Discard draft' }).click();
      await composer(apage).waitFor({ state: 'detached' });
      await putSettings(apage, { undoSend: 0 });
      await apage.reload();
      await waitForInbox(apage);
    }));

  it('queues a send while offline and delivers it back online', () =>
    withFailureShot('compose-offline', () => apage, async () => {
      await writeMessage(apage, { to: bob.address, subject: 'Sent from the train', body: 'Offline for now.' });
      await actx.setOffline(true);
      await composer(apage).getByRole('button', { name: 'Send', exact: true }).click();
      await toast(apage, "No connection — queued; it will send when you're back online");
      const queued = await outboxRows(apage);
      assert.equal(queued.keyPath, 'id');
      assert.equal(queued.auto, true);
      assert.equal(queued.rows.length, 1);
      assert.equal(queued.rows[0].message.subject, 'Sent from the train');
      assert.ok(Math.abs(queued.rows[0].queued - Date.now() / 1000) < 120, 'queued holds the time in seconds');
      await shot(apage, 'compose-04-queued');
      await actx.setOffline(false);
      await until('the queued message to reach bob', () => inboxHas(bpage, 'Sent from the train'));
      await until('the outbox to empty', async () => (await outboxRows(apage)).rows.length === 0);
    }));

  it('fills {{first_name}} from a template made in the settings', () =>
    withFailureShot('compose-template', () => apage, async () => {
      await apage.locator('.top-actions').getByRole('button', { name: 'Settings', exact: true }).click();
      const dialog = apage.getByRole('dialog', { name: 'Settings' });
      await dialog.getByRole('tab', { name: 'Templates' }).click();
      await dialog.getByRole('button', { name: 'Add template' }).click();
      await dialog.getByLabel('Name').fill('Greeting');
      await dialog.getByRole('textbox', { name: 'Template text' }).click();
      await apage.keyboard.type('Hello {{first_name}}, good to meet you. {{unknown}}');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Settings saved').waitFor();
      await shot(apage, 'compose-05-templates');
      await apage.keyboard.press('Escape');

      await openCompose(apage);
      // Recipients complete from the history of sent mail.
      const to = composer(apage).getByRole('combobox', { name: 'To' });
      await to.pressSequentially(bob.address.slice(0, 8));
      await composer(apage).getByRole('option', { name: bob.address }).waitFor();
      await apage.keyboard.press('ArrowDown');
      await apage.keyboard.press('Enter');
      assert.deepEqual(await composer(apage).getByRole('list', { name: 'To' }).locator('.chip-text').allTextContents(), [bob.address]);
      assert.equal(await to.inputValue(), '');
      await composer(apage).getByRole('button', { name: `Remove ${bob.address}` }).click();
      await to.fill('john.smith@example.test');
      await composer(apage).getByLabel('Insert template').selectOption({ label: 'Greeting' });
      await editor(apage).getByText('Hello John, good to meet you. {{unknown}}').waitFor();
      await composer(apage).getByRole('button', { name: 'Discard draft' }).click();
      await composer(apage).waitFor({ state: 'detached' });
    }));

  it('sends from an alias with its own name and signature set in the settings', () =>
    withFailureShot('compose-identity', () => apage, async () => {
      await putSettings(apage, { signatureOn: true });
      await apage.reload();
      await waitForInbox(apage);
      await apage.locator('.top-actions').getByRole('button', { name: 'Settings', exact: true }).click();
      const dialog = apage.getByRole('dialog', { name: 'Settings' });
      await dialog.getByRole('tab', { name: 'Signatures' }).click();
      for (const [i, [name, text]] of [['Personal', 'Cheers, Alice'], ['Sales', 'Sales team, Example Ltd']].entries()) {
        await dialog.getByRole('button', { name: 'Add signature' }).click();
        await dialog.getByLabel('Name').nth(i).fill(name);
        await dialog.getByRole('textbox', { name: 'Signature' }).nth(i).click();
        await apage.keyboard.type(text);
      }
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Settings saved').waitFor();

      await dialog.getByRole('tab', { name: 'Identities' }).click();
      const entry = dialog.locator('fieldset', { hasText: alias });
      await entry.getByLabel('Display name').fill('Alice from Sales');
      await entry.getByLabel('Signature for new messages').selectOption({ label: 'Sales' });
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Settings saved').waitFor();
      await shot(apage, 'compose-07-identities');
      await apage.keyboard.press('Escape');

      // A new message from the primary address starts with the first
      // signature; choosing the alias swaps in the alias's own.
      await writeMessage(apage, { to: bob.address, subject: 'Quote for the fleet', body: 'Prices attached soon.' });
      await editor(apage).getByText('Cheers, Alice').waitFor();
      await composer(apage).getByLabel('From').selectOption({ label: `"Alice from Sales" <${alias}>` });
      await editor(apage).getByText('Sales team, Example Ltd').waitFor();
      assert.equal(await editor(apage).getByText('Cheers, Alice').count(), 0);
      await composer(apage).getByRole('button', { name: 'Send', exact: true }).click();
      await toast(apage, 'Message sent');

      await until('the alias message to reach bob', () => inboxHas(bpage, 'Quote for the fleet'));
      const got = (await api(bpage, '/api/messages?folder=INBOX')).messages.find((m) => m.subject === 'Quote for the fleet');
      assert.deepEqual([got.from[0].name, got.from[0].addr], ['Alice from Sales', alias]);
      const view = await api(bpage, `/api/message?folder=INBOX&uid=${got.uid}`);
      const body = `${view.html ?? ''}\n${view.text ?? ''}`;
      assert.match(body, /Sales team, Example Ltd/);
      assert.doesNotMatch(body, /Cheers, Alice/);
    }));

  it('moves a draft into a window of its own', () =>
    withFailureShot('compose-popout', () => apage, async () => {
      await writeMessage(apage, { to: bob.address, subject: 'Long letter', body: 'Needs room.' });
      const [pop] = await Promise.all([actx.waitForEvent('page'), composer(apage).getByRole('button', { name: 'Open in a new window' }).click()]);
      await composer(apage).waitFor({ state: 'detached' });
      await composer(pop).waitFor();
      assert.equal(await composer(pop).getByLabel('Subject').inputValue(), 'Long letter');
      await editor(pop).getByText('Needs room.').waitFor();
      await shot(pop, 'compose-06-popout');
      await Promise.all([pop.waitForEvent('close'), composer(pop).getByRole('button', { name: 'Send', exact: true }).click()]);
      await until('the popped-out message to reach bob', () => inboxHas(bpage, 'Long letter'));
    }));
});

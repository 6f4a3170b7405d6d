// End-to-end test of the compose area's guards against sending by mistake:
// Enter in a recipient field commits the address as a chip and sends
// nothing; a message without subject or text is asked about once; Ctrl+Enter
// sends. Debian's Chromium against the real binary and mail stack.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test compose-safety.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, closeToast, composer, editor, listSubjects, putSettings, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let alice, bob;
let page;
// Every /api/send the page makes, in order.
const sends = [];

const toField = () => composer(page).getByRole('combobox', { name: 'To' });
const chips = () => composer(page).getByRole('list', { name: 'To' }).getByRole('listitem');

async function openCompose() {
  await page.getByRole('button', { name: 'Compose', exact: true }).click();
  await composer(page).waitFor();
}


describe('compose safety', { timeout: 180000 }, () => {
  let bobPage;
  before(async () => {
    await stack.setup();
    alice = stack.addUser();
    bob = stack.addUser();
    ({ page } = await stack.newPage());
    ({ page: bobPage } = await stack.newPage());
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/send' && r.method() === 'POST') sends.push(JSON.parse(r.postData() ?? '{}'));
    });
    for (const [p, u] of [[page, alice], [bobPage, bob]]) {
      await signIn(p, stack.base, u, { captcha: false });
      await waitForInbox(p);
    }
    await putSettings(page, { undoSend: 0 });
    await page.reload();
    await waitForInbox(page);
  });

  after(() => stack.teardown());

  const bobHas = async (subject) => (await listSubjects(bobPage, 'INBOX')).some((m) => m.subject === subject);

  it('Enter in To adds the recipient as a chip and sends nothing', () =>
    withFailureShot('safety-enter', () => page, async () => {
      await openCompose();
      await toField().pressSequentially(bob.address);
      await page.keyboard.press('Enter');
      await chips().filter({ hasText: bob.address }).waitFor();
      assert.equal(await toField().inputValue(), '', 'the input is cleared for the next address');
      // A second address, committed with a comma; then Enter on the empty input.
      await toField().pressSequentially('carol@example.test,');
      await chips().filter({ hasText: 'carol@example.test' }).waitFor();
      await page.keyboard.press('Enter');
      assert.deepEqual(await chips().locator('.chip-text').allTextContents(), [bob.address, 'carol@example.test']);
      // Backspace on the empty input brings the last chip back as text.
      await page.keyboard.press('Backspace');
      assert.equal(await toField().inputValue(), 'carol@example.test');
      await toField().fill('');
      await shot(page, 'safety-01-chip');
      // The composer is still open and the page asked for no send at all.
      assert.ok(await composer(page).isVisible());
      assert.equal(sends.length, 0);
      assert.equal(await page.getByRole('dialog').count(), 0, 'Enter does not even reach the send question');
      await composer(page).getByRole('button', { name: 'Discard draft' }).click();
      await composer(page).waitFor({ state: 'detached' });
      await closeToast(page);
    }));

  it('a message without subject is asked about once; keep writing sends nothing, send anyway sends', () =>
    withFailureShot('safety-empty', () => page, async () => {
      await openCompose();
      await toField().pressSequentially(bob.address);
      await page.keyboard.press('Enter');
      await editor(page).click();
      await page.keyboard.type('No subject on this one.');
      await composer(page).getByRole('button', { name: 'Send', exact: true }).click();
      const ask = page.getByRole('dialog', { name: 'Send this message?' });
      await ask.getByText('The message has no subject.').waitFor();
      await shot(page, 'safety-02-ask');
      await ask.getByRole('button', { name: 'Keep writing' }).click();
      await ask.waitFor({ state: 'detached' });
      assert.equal(sends.length, 0);
      // Ctrl+Enter asks as well; this time the answer is to send.
      await editor(page).focus();
      await page.keyboard.press('Control+Enter');
      await ask.getByText('The message has no subject.').waitFor();
      await ask.getByRole('button', { name: 'Send anyway' }).click();
      await page.locator('.toast', { hasText: 'Message sent' }).waitFor();
      assert.equal(sends.length, 1);
      assert.deepEqual(sends[0].to, [bob.address]);
      assert.equal(sends[0].subject, '');
      await closeToast(page);
      await until('the message to reach bob', () => bobHas(''));
    }));

  it('a message without text is asked about; Ctrl+Enter in To sends a complete one at once', () =>
    withFailureShot('safety-ctrl-enter', () => page, async () => {
      await openCompose();
      await toField().pressSequentially(bob.address);
      await page.keyboard.press('Enter');
      await composer(page).getByLabel('Subject').fill('Only a subject');
      await composer(page).getByRole('button', { name: 'Send', exact: true }).click();
      const ask = page.getByRole('dialog', { name: 'Send this message?' });
      await ask.getByText('The message has no text.').waitFor();
      await page.keyboard.press('Escape');
      await ask.waitFor({ state: 'detached' });
      assert.ok(await composer(page).isVisible(), 'Escape closes the question, not the draft');
      assert.equal(sends.length, 1);

      await editor(page).click({ position: { x: 24, y: 12 } });
      await page.keyboard.type('Now with words.');
      // The cursor back in To, a second recipient typed and not committed:
      // Ctrl+Enter sends to both without a question.
      await toField().click();
      await toField().pressSequentially(alice.address);
      await page.keyboard.press('Control+Enter');
      await page.locator('.toast', { hasText: 'Message sent' }).waitFor();
      assert.equal(sends.length, 2);
      assert.deepEqual(sends[1].to, [bob.address, alice.address]);
      assert.equal(sends[1].subject, 'Only a subject');
      await until('the message to reach bob', () => bobHas('Only a subject'));
    }));
});

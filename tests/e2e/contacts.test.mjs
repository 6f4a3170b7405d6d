// End-to-end test of the contacts view: create, edit, search, delete,
// vCard import and export in Chromium; what was made there reaches a real
// CardDAV client (vdirsyncer); recipient completion offers the contacts; the
// settings show the CardDAV address.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test contacts.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Stack, api, composer, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let alice, ctx, page, dir;

const IMPORT = [
  'BEGIN:VCARD', 'VERSION:3.0', 'FN:Zoe Again', 'EMAIL:ZOE@quill.test', 'END:VCARD',
  'BEGIN:VCARD', 'VERSION:3.0', 'FN:Yuri Vance', 'N:Vance;Yuri;;;', 'EMAIL;TYPE=home:yuri@vance.test', 'TEL:+1 555 0100', 'END:VCARD',
  '',
].join('\r\n');

function vdirsyncer(...args) {
  return execFileSync('vdirsyncer', ['-c', join(dir, 'vdirsyncer.conf'), ...args], { input: 'y\n'.repeat(5), encoding: 'utf8', timeout: 120000 });
}

const contactsDialog = (p) => p.getByRole('dialog', { name: 'Contacts' });
const listed = async (p) => (await contactsDialog(p).getByRole('list', { name: 'Contacts' }).getByRole('button').allTextContents()).map((s) => s.trim());

describe('contacts', { timeout: 180000 }, () => {
  before(async () => {
    await stack.setup();
    alice = stack.addUser();
    dir = mkdtempSync(join(tmpdir(), 'wm-e2e-dav-'));
    mkdirSync(join(dir, 'local'));
    ({ ctx, page } = await stack.newPage({ acceptDownloads: true }));
    await signIn(page, stack.base, alice, { captcha: false });
    await waitForInbox(page);
  });

  after(async () => {
    await stack.teardown();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('a contact made in the web view reaches vdirsyncer; an imported vCard shows up; export downloads them', () =>
    withFailureShot('contacts', () => page, async () => {
      await page.goto(`${stack.base}/?view=contacts`);
      const dlg = contactsDialog(page);
      await dlg.getByText('No contacts yet.').waitFor();

      await dlg.getByRole('button', { name: 'New contact' }).click();
      const form = dlg.getByRole('form', { name: 'New contact' });
      await form.getByLabel('First name').fill('Zoe');
      await form.getByLabel('Last name').fill('Quill');
      await form.getByLabel('Email 1', { exact: true }).fill('zoe@quill.test');
      await form.getByLabel('Label of Email 1').fill('work');
      await form.getByRole('button', { name: 'Add Phone' }).click();
      await form.getByLabel('Phone 1', { exact: true }).fill('+48 500 000 111');
      await form.getByRole('button', { name: 'Save' }).click();
      await dlg.getByRole('status').filter({ hasText: 'Contact saved.' }).waitFor();
      const edit = dlg.getByRole('form', { name: 'Edit contact' });
      await edit.getByLabel('Job title').fill('Pilot');
      await edit.getByRole('button', { name: 'Save' }).click();
      await until('the edit to be stored', async () => (await api(page, '/api/contacts')).contacts?.[0]?.title === 'Pilot');
      const [zoe] = (await api(page, '/api/contacts')).contacts;
      assert.match(zoe.uid, /^[0-9a-f]{24}$/);
      assert.deepEqual(
        { display: zoe.display, emails: zoe.emails, phones: zoe.phones },
        { display: 'Zoe Quill', emails: [{ label: 'work', value: 'zoe@quill.test' }], phones: [{ label: '', value: '+48 500 000 111' }] },
      );

      // The import skips the card whose address is already known.
      writeFileSync(join(dir, 'import.vcf'), IMPORT);
      await dlg.locator('input[type=file]').setInputFiles(join(dir, 'import.vcf'));
      await dlg.getByRole('status').filter({ hasText: '1 contact added. 1 was already in the address book.' }).waitFor();
      assert.deepEqual(await listed(page), ['Yuri Vance yuri@vance.test', 'Zoe Quill zoe@quill.test']);
      await dlg.getByLabel('Search contacts').fill('vance');
      assert.deepEqual(await listed(page), ['Yuri Vance yuri@vance.test']);
      await dlg.getByLabel('Search contacts').fill('');

      const [download] = await Promise.all([page.waitForEvent('download'), dlg.getByRole('link', { name: 'Export all (vCard)' }).click()]);
      assert.equal(download.suggestedFilename(), 'contacts.vcf');
      const exported = readFileSync(await download.path(), 'utf8');
      assert.match(exported, /^FN:Zoe Quill\r$/m);
      assert.match(exported, /^EMAIL;TYPE=home:yuri@vance\.test\r$/m);

      // A CardDAV client sees both.
      writeFileSync(
        join(dir, 'vdirsyncer.conf'),
        `[general]\nstatus_path = "${dir}/status/"\n\n[pair contacts]\na = "server"\nb = "local"\ncollections = ["from a"]\n\n` +
          `[storage server]\ntype = "carddav"\nurl = "${stack.base}/.well-known/carddav"\nusername = "${alice.address}"\npassword = "${alice.password}"\n\n` +
          `[storage local]\ntype = "filesystem"\npath = "${dir}/local/"\nfileext = ".vcf"\n`,
      );
      vdirsyncer('discover');
      vdirsyncer('sync');
      const book = join(dir, 'local', 'default');
      const cards = readdirSync(book).map((f) => readFileSync(join(book, f), 'utf8'));
      assert.equal(cards.length, 2);
      const zoeCard = cards.find((c) => c.includes('zoe@quill.test'));
      assert.ok(zoeCard, cards.join('\n'));
      assert.match(zoeCard, /FN:Zoe Quill/);
      assert.match(zoeCard, /TITLE:Pilot/);
      assert.ok(cards.some((c) => /FN:Yuri Vance/.test(c)));

      // Deleting in the web view removes the card from the client too.
      await dlg.getByRole('button', { name: /^Yuri Vance/ }).click();
      page.once('dialog', (d) => d.accept());
      await dlg.getByRole('form', { name: 'Edit contact' }).getByRole('button', { name: 'Delete' }).click();
      await dlg.getByRole('status').filter({ hasText: 'Contact deleted.' }).waitFor();
      assert.deepEqual(await listed(page), ['Zoe Quill zoe@quill.test']);
      vdirsyncer('sync');
      assert.equal(readdirSync(book).length, 1);
      await dlg.getByRole('button', { name: 'Close' }).first().click();
      await dlg.waitFor({ state: 'hidden' });
      assert.equal(new URL(page.url()).searchParams.get('view'), null);
    }));

  it('recipient completion offers contacts; the settings give the CardDAV address', () =>
    withFailureShot('contacts-complete', () => page, async () => {
      await page.getByRole('button', { name: 'Compose', exact: true }).click();
      await composer(page).waitFor();
      await composer(page).getByRole('combobox', { name: 'To' }).fill('qui');
      await composer(page).getByRole('option', { name: 'Zoe Quill <zoe@quill.test>' }).waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      // The picked contact becomes the field's recipient chip.
      assert.deepEqual(await composer(page).getByRole('list', { name: 'To' }).locator('.chip-text').allTextContents(), [
        'Zoe Quill <zoe@quill.test>',
      ]);

      await page.goto(`${stack.base}/?settings=general`);
      await page.getByRole('dialog', { name: 'Settings' }).getByText(`${stack.base}/dav/${alice.address}/addressbooks/default/`).waitFor();
    }));
});

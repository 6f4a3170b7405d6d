// End-to-end test of labels on several rows of the list at once: rows
// picked with their check boxes (Shift for a run) or the X key, labels put
// on and taken off from the selection bar, a row's context menu (right click
// and Shift+F10) and the L key; the chips on the rows change, and the mail
// server holds exactly what the rows show.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test list-labels.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Stack, api, putSettings, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';
import { putJSON } from './organise-helpers.mjs';

const stack = new Stack();
let user, page;
const SUBJECTS = ['Trip to Lisbon', 'Hotel booking', 'Quarterly report', 'Team lunch'];

// Messages appended to the INBOX over IMAP, oldest first.
function appendMail(u, subjects) {
  const script = `
import imaplib, json, ssl, sys, time
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
c = imaplib.IMAP4('127.0.0.1', 143, timeout=30); c.starttls(ssl_context=ctx); c.login(sys.argv[1], sys.argv[2])
for i, s in enumerate(json.loads(sys.argv[3])):
    msg = ('From: Ann <ann@example.test>\\r\\nTo: %s\\r\\nSubject: %s\\r\\nMessage-ID: <ll-%d-%d@example.test>\\r\\n\\r\\nText.\\r\\n' % (sys.argv[1], s, i, time.time_ns())).encode()
    typ, _ = c.append('INBOX', None, imaplib.Time2Internaldate(time.time() - 600 + i * 60), msg)
    assert typ == 'OK', typ
c.logout()
`;
  execFileSync('python3', ['-c', script, u.address, u.password, JSON.stringify(subjects)]);
}

const rowOf = (subject) => page.locator('li.row', { hasText: subject });
const pick = (subject, modifiers) => rowOf(subject).getByRole('checkbox').click({ modifiers });
const menu = () => page.locator('.row-labels-menu');
const item = (name) => menu().getByRole('menuitemcheckbox', { name: new RegExp(name) });

// The label names on each row's chips, and on the server, by subject.
async function chips() {
  const out = {};
  for (const s of SUBJECTS) out[s] = (await rowOf(s).locator('.label-chip').allTextContents()).sort();
  return out;
}
async function stored(ids) {
  const names = Object.fromEntries(Object.entries(ids).map(([n, id]) => [id, n]));
  const out = {};
  for (const m of (await api(page, '/api/messages?folder=INBOX')).messages) out[m.subject] = (m.labels ?? []).map((id) => names[id]).sort();
  return out;
}
// Rows and server agree on the expected labels.
async function expectLabels(ids, want) {
  await until('the chips on the rows', async () => JSON.stringify(await chips()) === JSON.stringify(want));
  assert.deepEqual(await stored(ids), want);
}

describe('labels from the list rows', { timeout: 300000 }, () => {
  let ids;
  before(async () => {
    await stack.setup();
    user = stack.addUser();
    appendMail(user, SUBJECTS);
    ({ page } = await stack.newPage());
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
    await putSettings(page, { categories: false, inboxLayout: 'simple' });
    const saved = (await putJSON(page, '/api/labels', { labels: [{ id: '', name: 'Travel', color: '#2457a6' }, { id: '', name: 'Work', color: '#1f6f43' }] })).labels;
    ids = Object.fromEntries(saved.map((l) => [l.name, l.id]));
    await page.reload();
    await waitForInbox(page);
    await rowOf('Team lunch').waitFor();
  });
  after(() => stack.teardown());

  it('puts labels on several rows and takes them off, from the bar, the context menu and the keys', () =>
    withFailureShot('list-labels', () => page, async () => {
      const none = Object.fromEntries(SUBJECTS.map((s) => [s, []]));

      // Check boxes: one, then Shift for the run down to another.
      await pick('Team lunch');
      await pick('Hotel booking', ['Shift']);
      const bar = page.getByRole('toolbar', { name: 'Selected messages' });
      await bar.getByRole('status').filter({ hasText: '3 selected' }).waitFor();
      await bar.getByRole('button', { name: 'Label' }).click();
      assert.equal(await item('Travel').getAttribute('aria-checked'), 'false');
      await shot(page, 'list-labels-menu');
      await item('Travel').click();
      await page.locator('.toast', { hasText: 'Label “Travel” added to 3 messages' }).waitFor();
      await expectLabels(ids, { ...none, 'Team lunch': ['Travel'], 'Quarterly report': ['Travel'], 'Hotel booking': ['Travel'] });
      await shot(page, 'list-labels-chips');

      // The context menu of a picked row acts on all the picked rows: the
      // label they all have comes off all of them.
      await rowOf('Quarterly report').locator('button.row-main').click({ button: 'right' });
      await menu().getByText('3 selected').waitFor();
      assert.equal(await item('Travel').getAttribute('aria-checked'), 'true');
      await item('Travel').click();
      await page.locator('.toast', { hasText: 'Label “Travel” removed from 3 messages' }).waitFor();
      await expectLabels(ids, none);
      await bar.getByRole('button', { name: 'Clear selection' }).click();
      await bar.waitFor({ state: 'detached' });

      // The keys: X picks the row with the focus, L opens the labels.
      await rowOf('Trip to Lisbon').locator('button.row-main').focus();
      await page.keyboard.press('x');
      await rowOf('Quarterly report').locator('button.row-main').focus();
      await page.keyboard.press('x');
      await bar.getByRole('status').filter({ hasText: '2 selected' }).waitFor();
      assert.equal(await rowOf('Trip to Lisbon').getByRole('checkbox').isChecked(), true);
      await page.keyboard.press('l');
      await item('Travel').waitFor();
      assert.ok(await item('Travel').evaluate((el) => el === document.activeElement), 'the menu has the focus');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('.toast', { hasText: 'Label “Work” added to 2 messages' }).waitFor();
      await expectLabels(ids, { ...none, 'Trip to Lisbon': ['Work'], 'Quarterly report': ['Work'] });

      // A row outside the selection (Shift+F10 on it): that row alone; a
      // label some of the picked rows have shows as mixed, and goes on the rest.
      await rowOf('Team lunch').locator('button.row-main').focus();
      await page.keyboard.press('Shift+F10');
      await menu().getByText('Label', { exact: true }).waitFor();
      await item('Travel').click();
      await expectLabels(ids, { ...none, 'Trip to Lisbon': ['Work'], 'Quarterly report': ['Work'], 'Team lunch': ['Travel'] });
      await pick('Team lunch');
      await bar.getByRole('status').filter({ hasText: '3 selected' }).waitFor();
      await bar.getByRole('button', { name: 'Label' }).click();
      assert.equal(await item('Work').getAttribute('aria-checked'), 'mixed');
      assert.equal(await item('Travel').getAttribute('aria-checked'), 'mixed');
      await item('Work').click();
      await expectLabels(ids, { ...none, 'Trip to Lisbon': ['Work'], 'Quarterly report': ['Work'], 'Team lunch': ['Travel', 'Work'] });

      // Escape closes the menu and gives the focus back.
      await bar.getByRole('button', { name: 'Label' }).click();
      await item('Work').waitFor();
      await page.keyboard.press('Escape');
      await menu().waitFor({ state: 'detached' });
      assert.ok(await bar.getByRole('button', { name: 'Label' }).evaluate((el) => el === document.activeElement));
    }));
});

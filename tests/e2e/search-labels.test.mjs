// End-to-end test of searching with the query language and of labels:
// suggestions as one types, the state while the index is built, results
// from the index, labels made, put on a message, shown on its row, found by
// label: and listed in their own view, renamed and deleted.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test search-labels.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, api, row, shot, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let user, page;

const subjects = () => page.locator('li.row .subject').allTextContents();
const box = () => page.getByRole('searchbox', { name: 'Search mail' });
const suggestions = () => page.getByRole('listbox', { name: 'Suggestions' });

async function putJSON(path, body) {
  const status = await page.evaluate(
    async ([u, b]) => (await fetch(u, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) })).status,
    [path, body],
  );
  assert.equal(status, 200, path);
}

async function searchFor(q) {
  await box().fill(q);
  // Enter with no suggestion chosen searches (and closes the suggestions).
  await box().press('Enter');
  await page.getByRole('heading', { name: `Search results for “${q}”` }).waitFor();
}

describe('search and labels', { timeout: 300000 }, () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser({ seed: true });
    ({ page } = await stack.newPage());
    await signIn(page, stack.base, user, { captcha: false });
    await waitForInbox(page);
  });
  after(() => stack.teardown());

  it('searches with operators, with suggestions, while and after the index is built', () =>
    withFailureShot('search-query', () => page, async () => {
      const domain = user.address.split('@')[1];
      // The first search opens the index: until its first build ends, the
      // answer comes from the mail server's own text search.
      const first = page.waitForResponse((r) => r.url().includes('/api/xsearch'));
      await box().fill('offsite from:carol');
      await box().press('Enter');
      assert.equal((await (await first).json()).indexing, true);
      await page.getByRole('status').filter({ hasText: 'Still indexing — results from the mail server' }).waitFor();
      await until('the index to be built', async () => {
        const st = await api(page, '/api/index/status');
        return st.ready && !st.building && st.docs > 10;
      }, 60000);

      // Built: the operators apply.
      await searchFor('offsite from:carol');
      await until('the indexed result', async () => (await subjects()).join('|') === 'Re: Q3 planning offsite');
      assert.equal(await page.getByText('Still indexing').count(), 0);
      await searchFor('offsite has:attachment');
      await until('the message with an attachment', async () => (await subjects()).join('|') === 'Offsite files');

      // Suggestions: an operator, then a contact of the address book for it.
      await putJSON('/api/contacts', {
        contacts: [{ first: 'Bob', last: 'Martin', display: 'Bob Martin', emails: [{ label: 'work', value: `bob@${domain}` }] }],
      });
      await box().fill('');
      await box().pressSequentially('off fr');
      const op = suggestions().getByRole('option', { name: /^from: operator$/ });
      await op.waitFor();
      await box().press('ArrowDown');
      assert.equal(await op.getAttribute('aria-selected'), 'true');
      assert.equal(await box().getAttribute('aria-activedescendant'), await op.getAttribute('id'));
      await box().press('Enter');
      assert.equal(await box().inputValue(), 'off from:');
      await box().pressSequentially('bo');
      const contact = suggestions().getByRole('option', { name: `Bob Martin <bob@${domain}> contact` });
      await contact.waitFor();
      await shot(page, 'search-suggestions');
      await contact.click();
      assert.equal(await box().inputValue(), `off from:bob@${domain} `);
      await searchFor('offsite from:bob');
      // Relevance order is the server's: the request says so.
      await until('bob\'s offsite mail', async () =>
        [...(await subjects())].sort().join('|') === 'Offsite files|Q3 planning offsite|Re: Q3 planning offsite');
      const ordered = page.waitForRequest((r) => r.url().includes('/api/xsearch') && r.url().includes('sort=relevance'));
      await page.getByRole('combobox', { name: 'Order results' }).selectOption('relevance');
      await ordered;

      // A recent query is offered again.
      await box().fill('');
      await box().press('ArrowDown');
      await suggestions().getByRole('option', { name: 'offsite from:bob recent' }).waitFor();
      await box().press('Escape');
      await page.getByRole('button', { name: 'Clear search' }).click();

      // Index state and rebuild in the settings.
      await page.locator('.top-actions').getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('tab', { name: 'Search and services' }).click();
      const ready = page.getByTestId('index-status').filter({ hasText: /^Ready: \d+ messages indexed$/ });
      await ready.waitFor();
      const docs = (await api(page, '/api/index/status')).docs;
      assert.equal(await ready.textContent(), `Ready: ${docs} messages indexed`);
      const rebuilt = page.waitForResponse((r) => r.url().endsWith('/api/index/rebuild') && r.request().method() === 'POST');
      await page.getByRole('button', { name: 'Rebuild the search index' }).click();
      assert.equal((await rebuilt).status(), 200);
      await page.getByText('The search index is being rebuilt').waitFor();
      await page.getByTestId('index-status').filter({ hasText: `Ready: ${docs} messages indexed` }).waitFor({ timeout: 60000 });
      await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Close' }).click();
    }));

  it('creates a label, puts it on a message, shows and finds it, renames and deletes it', () =>
    withFailureShot('labels', () => page, async () => {
      const nav = page.getByRole('navigation', { name: 'Folders' });
      await nav.getByRole('button', { name: 'Manage labels' }).click();
      const dlg = page.getByRole('dialog', { name: 'Manage labels' });
      await dlg.getByRole('button', { name: 'New label' }).click();
      await dlg.getByLabel('Name of label 1').fill('Big project');
      await dlg.getByRole('button', { name: 'Save' }).click();
      await dlg.waitFor({ state: 'hidden' });
      const stored = (await api(page, '/api/labels')).labels;
      assert.equal(stored.length, 1);
      assert.equal(stored[0].name, 'Big project');
      assert.match(stored[0].id, /^Lbl[0-9a-f]{10}$/);
      const id = stored[0].id;

      // Put on a message from the reader.
      await row(page, 'Dinner on Friday?').click();
      await page.getByRole('toolbar').getByRole('button', { name: 'Label' }).click();
      await page.getByRole('menuitemcheckbox', { name: /Big project/ }).click();
      await page.locator('.toast', { hasText: 'Label “Big project” added' }).waitFor();
      const chip = page.locator('li.row', { hasText: 'Dinner on Friday?' }).locator('.label-chip');
      assert.equal(await chip.textContent(), 'Big project');
      const listed = await api(page, '/api/messages?folder=INBOX');
      assert.deepEqual(listed.messages.find((m) => m.subject === 'Dinner on Friday?').labels, [id]);
      // A reload still shows it: it is on the server.
      await page.reload();
      await waitForInbox(page);
      await page.locator('li.row', { hasText: 'Dinner on Friday?' }).locator('.label-chip', { hasText: 'Big project' }).waitFor();
      await shot(page, 'label-on-row');

      // Found by label:, and listed in the label's view.
      // A name with a space goes into the query as the label's id.
      await box().fill('');
      await box().pressSequentially('label:big');
      await suggestions().getByRole('option', { name: 'label:Big project label' }).click();
      assert.equal(await box().inputValue(), `label:${id} `);
      await box().press('Enter');
      await page.getByRole('heading', { name: `Search results for “label:${id}”` }).waitFor();
      await until('the labelled message', async () => (await subjects()).join('|') === 'Dinner on Friday?');
      await page.getByRole('button', { name: 'Clear search' }).click();
      await nav.getByRole('button', { name: 'Big project' }).click();
      await page.getByRole('heading', { name: 'Labels: Big project' }).waitFor();
      await until('the label view', async () => (await subjects()).join('|') === 'Dinner on Friday?');
      await nav.getByRole('button', { name: /^Inbox/ }).click();
      await page.getByRole('heading', { name: 'Inbox' }).waitFor();

      // Renamed and recoloured: the chip follows.
      await nav.getByRole('button', { name: 'Manage labels' }).click();
      await dlg.getByLabel('Name of label 1').fill('Family');
      await dlg.getByLabel('Colour of label Family').fill('#a6184b');
      await dlg.getByRole('button', { name: 'Save' }).click();
      await dlg.waitFor({ state: 'hidden' });
      await page.locator('li.row', { hasText: 'Dinner on Friday?' }).locator('.label-chip', { hasText: 'Family' }).waitFor();
      assert.deepEqual((await api(page, '/api/labels')).labels, [{ id, name: 'Family', color: '#a6184b' }]);

      // Taken off from the palette.
      await row(page, 'Dinner on Friday?').click();
      await page.keyboard.press('Control+k');
      await page.keyboard.type('Remove label: Family');
      await page.keyboard.press('Enter');
      await page.locator('.toast', { hasText: 'Label “Family” removed' }).waitFor();
      await until('the label off the message', async () =>
        ((await api(page, '/api/messages?folder=INBOX')).messages.find((m) => m.subject === 'Dinner on Friday?').labels ?? []).length === 0);
      assert.equal(await chip.count(), 0);

      // Deleted.
      await nav.getByRole('button', { name: 'Manage labels' }).click();
      await dlg.getByRole('button', { name: 'Delete label Family' }).click();
      await dlg.getByRole('button', { name: 'Save' }).click();
      await dlg.waitFor({ state: 'hidden' });
      assert.deepEqual((await api(page, '/api/labels')).labels, []);
      assert.equal(await nav.getByRole('button', { name: 'Family' }).count(), 0);
    }));
});

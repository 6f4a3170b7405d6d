// End-to-end test of the assistant's screens against a scripted provider:
// the host's provider is the integration test's recording HTTPS server on
// 127.0.0.1, trusted through VEXLO_WEBMAIL_EXTRA_CA. Answers show as text
// (markup in one stays text), a reply draft fills the composer, a slow call
// is cancelled and its request dropped, two calls at once are refused
// clearly, the settings screen never shows the key, everything is hidden
// while the assistant is off, and the ask screen and the rewrite are used
// by keyboard alone.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test assistant.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Stack, api, closeToast, composer, editor, repo, row, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';
import { deliver, putJSON } from './organise-helpers.mjs';

const tag = randomBytes(3).toString('hex');
const QUARTERLY = `Quarterly report ${tag}`;
const SLOW = `SLOW-ANSWER ${tag}`;
const SECRET = `sk-e2e-secret-${tag}`;

// The scripted provider in a child process: commands on its standard input,
// its JSON lines read back in order.
class Provider {
  async start() {
    this.dir = mkdtempSync(join(tmpdir(), 'wm-aip-'));
    this.proc = spawn('python3', [join(repo, 'tests/e2e/ai_provider.py'), this.dir], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
    const first = await this.lines.next();
    assert.ok(!first.done, 'the provider did not start');
    ({ port: this.port, cert: this.cert } = JSON.parse(first.value));
  }
  release() {
    this.proc.stdin.write('release\n');
  }
  async seen() {
    this.proc.stdin.write('seen\n');
    return JSON.parse((await this.lines.next()).value);
  }
  async stop() {
    if (!this.proc) return;
    const done = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin.end();
    await done;
    rmSync(this.dir, { recursive: true, force: true });
  }
}

const provider = new Provider();
const stack = new Stack();
let alice, bob, actx, apage;

async function palette(p, text) {
  await p.keyboard.press('Control+k');
  await p.getByRole('combobox', { name: 'Command palette' }).fill(text);
  await p.keyboard.press('Enter');
}

async function openMessage(p, subject) {
  await row(p, subject).click();
  await p.locator('.reader').getByRole('heading', { name: subject }).waitFor();
}

// The palette's command labels for a text typed into it.
async function paletteLabels(p, text) {
  await p.keyboard.press('Control+k');
  await p.getByRole('combobox', { name: 'Command palette' }).fill(text);
  const labels = (await p.getByRole('listbox', { name: 'Command palette' }).getByRole('option').allTextContents()).map((x) => x.trim());
  await p.keyboard.press('Escape');
  return labels;
}

describe('the assistant', { timeout: 300000 }, () => {
  before(async () => {
    await provider.start();
    await stack.setup();
    // The host's provider: the scripted one, trusted through the extra anchor.
    const conf = join(stack.root, 'etc/config.toml');
    const text = readFileSync(conf, 'utf8');
    assert.match(text, /\n {2}ai_enabled = false\n/);
    writeFileSync(
      conf,
      text.replace(
        '  ai_enabled = false\n',
        `  ai_enabled = true\n  ai_base_url = "https://127.0.0.1:${provider.port}/ok/v1"\n  ai_model = "host-model"\n  ai_api_key = "host-key"\n`,
      ),
    );
    process.env.VEXLO_WEBMAIL_EXTRA_CA = provider.cert;
    await stack.stopServer();
    await stack.startServer();
    alice = stack.addUser();
    bob = stack.addUser();
    deliver('Ann Example <ann@example.test>', alice.address, QUARTERLY, `q-${tag}@e2e.test`);
    deliver('Ann Example <ann@example.test>', alice.address, SLOW, `s-${tag}@e2e.test`);
    ({ ctx: actx, page: apage } = await stack.newPage());
    await signIn(apage, stack.base, alice, { captcha: false });
    await waitForInbox(apage);
    await until('both messages', async () => (await api(apage, '/api/messages?folder=INBOX')).messages?.length === 2, 60000);
    await apage.reload();
    await waitForInbox(apage);
  });

  after(async () => {
    provider.release();
    await stack.teardown();
    await provider.stop();
    delete process.env.VEXLO_WEBMAIL_EXTRA_CA;
  });

  it('a summary is shown as text: markup in the answer stays text', () =>
    withFailureShot('ai-summary', () => apage, async () => {
      await openMessage(apage, QUARTERLY);
      await apage.locator('.reader').getByRole('combobox', { name: 'Assistant' }).selectOption('summarize');
      const dlg = apage.getByRole('dialog', { name: `Summary: ${QUARTERLY}` });
      const answer = dlg.locator('.ai-answer');
      await answer.getByText('Numbers for Q3', { exact: false }).waitFor();
      const shown = await answer.textContent();
      assert.ok(shown.includes('<img src=x onerror="window.__aiInjected=1">'), shown);
      assert.equal(await answer.locator('*').count(), 0, 'the answer holds no elements');
      assert.equal(await apage.evaluate(() => window.__aiInjected), undefined);
      await apage.keyboard.press('Escape');
      await dlg.waitFor({ state: 'hidden' });
    }));

  it('a reply draft is filled from the provider’s answer, with the instructions sent', () =>
    withFailureShot('ai-reply', () => apage, async () => {
      await openMessage(apage, QUARTERLY);
      await palette(apage, 'Draft a reply with the assistant');
      const dlg = apage.getByRole('dialog', { name: `Draft a reply: ${QUARTERLY}` });
      await dlg.getByLabel('What should the reply say? (optional)').fill('say it comes on Friday');
      await apage.keyboard.press('Enter');
      await dlg.waitFor({ state: 'hidden' });
      const box = editor(apage);
      await box.getByText('Thanks Ann, the report will be with you by Friday.').waitFor();
      assert.equal(await composer(apage).getByLabel('Subject').inputValue(), `Re: ${QUARTERLY}`);
      // The quote of the original is still below the draft.
      assert.equal(await box.locator('blockquote').count(), 1);
      const bodies = await provider.seen();
      const last = bodies[bodies.length - 1].messages[1].content;
      assert.ok(last.startsWith('Write say it comes on Friday to this email:\n\n'), last);
      await apage.locator('.toast').getByText('The assistant’s draft is in the reply. Read it before you send.').waitFor();
      await closeToast(apage);
      await composer(apage).getByRole('button', { name: 'Discard draft' }).click();
      await composer(apage).waitFor({ state: 'hidden' });
    }));

  it('cancel drops a slow call; a third call at once is refused clearly; a retry then answers', () =>
    withFailureShot('ai-cancel', () => apage, async () => {
      const aborted = [];
      apage.on('requestfailed', (r) => r.url().endsWith('/api/ai/summarize') && aborted.push(r.failure()?.errorText));
      await openMessage(apage, SLOW);
      await apage.locator('.reader').getByRole('combobox', { name: 'Assistant' }).selectOption('summarize');
      const dlg = apage.getByRole('dialog', { name: `Summary: ${SLOW}` });
      await dlg.getByText(/Waiting for the assistant… \d+ seconds?/).waitFor();
      await dlg.getByRole('button', { name: 'Cancel' }).click();
      await dlg.getByRole('alert').filter({ hasText: 'Cancelled. Nothing from this request will be shown.' }).waitFor();
      await until('the request dropped', async () => aborted.length === 1);
      assert.match(aborted[0], /ABORTED/);
      // The server still waits on the provider for the cancelled call; a
      // retry is the second call running, and another page's is a third.
      await dlg.getByRole('button', { name: 'Try again' }).click();
      await dlg.getByText(/Waiting for the assistant…/).waitFor();
      const other = await actx.newPage();
      await other.goto(stack.base + '/');
      await waitForInbox(other);
      await openMessage(other, QUARTERLY);
      await other.locator('.reader').getByRole('combobox', { name: 'Assistant' }).selectOption('tasks');
      const odlg = other.getByRole('dialog', { name: `Tasks: ${QUARTERLY}` });
      await odlg
        .getByRole('alert')
        .filter({ hasText: 'Two assistant requests are already running. Wait for one to finish, then try again.' })
        .waitFor();
      provider.release();
      await dlg.locator('.ai-answer').getByText('late answer').waitFor();
      // Both slow calls end with the release; the slots free as they answer.
      await until('a retry answered', async () => {
        if (await odlg.locator('.ai-answer').count()) return true;
        const retry = odlg.getByRole('button', { name: 'Try again' });
        if (await retry.isVisible()) await retry.click();
        await odlg.locator('.ai-answer, [role=alert]').first().waitFor();
        return (await odlg.locator('.ai-answer').count()) > 0;
      });
      assert.equal((await odlg.locator('.ai-answer').textContent()).trim(), '- Send the quarterly report by Friday');
      await other.close();
      await apage.keyboard.press('Escape');
    }));

  it('the ask screen and the rewrite work by keyboard alone; sources open the message', () =>
    withFailureShot('ai-keyboard', () => apage, async () => {
      await until('the index', async () => {
        const st = await api(apage, '/api/index/status');
        return st.ready && !st.building;
      }, 120000);
      await apage.locator('body').click({ position: { x: 5, y: 300 } });
      await palette(apage, 'Ask the assistant about your mail');
      const dlg = apage.getByRole('dialog', { name: 'Ask your mail' });
      await dlg.waitFor();
      assert.match(apage.url(), /[?&]view=ask\b/);
      assert.equal(await apage.evaluate(() => document.activeElement?.closest('[role=dialog]') !== null), true);
      await apage.keyboard.type('quarterly report');
      await apage.keyboard.press('Enter');
      await dlg.locator('.ai-answer').getByText('The zebras migrate north in spring [1].').waitFor();
      const link = dlg.getByRole('link', { name: QUARTERLY });
      // Tab reaches the source link inside the dialog.
      for (let i = 0; i < 10 && !(await link.evaluate((el) => el === document.activeElement)); i++) await apage.keyboard.press('Tab');
      assert.ok(await link.evaluate((el) => el === document.activeElement), 'Tab reached the source');
      await apage.keyboard.press('Enter');
      await dlg.waitFor({ state: 'hidden' });
      await apage.locator('.reader').getByRole('heading', { name: QUARTERLY }).waitFor();

      // Rewrite: a new message typed and rewritten without the mouse.
      await apage.locator('body').click({ position: { x: 5, y: 300 } });
      await apage.keyboard.press('c');
      const box = editor(apage);
      await box.focus();
      await apage.keyboard.type('i will send it friday');
      const pick = composer(apage).getByRole('combobox', { name: 'Rewrite with the assistant' });
      for (let i = 0; i < 20 && !(await pick.evaluate((el) => el === document.activeElement)); i++) await apage.keyboard.press('Tab');
      assert.ok(await pick.evaluate((el) => el === document.activeElement), 'Tab reached the rewrite');
      await apage.keyboard.press('ArrowDown');
      const rdlg = apage.getByRole('dialog', { name: 'Rewritten text' });
      await rdlg.locator('.ai-answer').getByText('Dear Ann, I will send the report on Friday.').waitFor();
      const bodies = await provider.seen();
      assert.equal(bodies[bodies.length - 1].messages[1].content, 'Improve the writing:\n\ni will send it friday');
      await rdlg.getByRole('button', { name: 'Replace my text' }).focus();
      await apage.keyboard.press('Enter');
      await rdlg.waitFor({ state: 'hidden' });
      await box.getByText('Dear Ann, I will send the report on Friday.').waitFor();
      assert.ok(!(await box.textContent()).includes('i will send it friday'));

      // Over the server's limit the client refuses with the count and sends nothing.
      const before = (await provider.seen()).length;
      await box.evaluate((el) => {
        el.textContent = 'x'.repeat(24001);
        el.dispatchEvent(new InputEvent('input', { bubbles: true }));
      });
      await pick.selectOption('shorter');
      await composer(apage).getByText('The text is too long for the assistant: 24001 bytes, at most 24,000.', { exact: false }).waitFor();
      assert.equal(await rdlg.count(), 0);
      assert.equal((await provider.seen()).length, before);
      await composer(apage).getByRole('button', { name: 'Discard draft' }).click();
    }));

  it('the settings screen never shows the key; field errors show at the field; removal', () =>
    withFailureShot('ai-settings', () => apage, async () => {
      const { ctx, page } = await stack.newPage();
      const bodies = [];
      page.on('response', async (r) => {
        if (r.url().includes('/api/ai/config')) bodies.push(await r.text().catch(() => ''));
      });
      await signIn(page, stack.base, bob, { captcha: false });
      await waitForInbox(page);
      await palette(page, 'Settings: Assistant');
      const tab = page.getByRole('form', { name: 'Assistant' });
      await tab.getByText('The assistant is on.').waitFor();
      await tab.getByText('Your administrator runs an assistant for this mailbox', { exact: false }).waitFor();
      await tab.getByText('No key is stored.').waitFor();
      await tab.getByLabel('Provider', { exact: true }).fill('openai');
      await tab.getByLabel('Model', { exact: true }).fill('gpt-x');
      await tab.getByLabel('Base URL (optional for the providers above)').fill('http://llm.example/v1');
      await tab.getByLabel('API key', { exact: true }).fill(SECRET);
      await tab.getByRole('button', { name: 'Save' }).click();
      const base = tab.getByLabel('Base URL (optional for the providers above)');
      await tab.getByText('The address must begin with https://').waitFor();
      assert.equal(await base.getAttribute('aria-invalid'), 'true');
      assert.equal((await api(page, '/api/ai/config')).provider, '', 'nothing saved');
      await base.fill('');
      await tab.getByRole('button', { name: 'Save' }).click();
      await tab.getByText('A key is stored. It is never shown again.').waitFor();
      const inputs = await tab.locator('input').evaluateAll((els) => els.map((e) => e.value));
      assert.ok(!inputs.includes(SECRET), 'no field holds the key');
      await page.reload();
      await waitForInbox(page);
      await page.goto(`${stack.base}/?settings=assistant`);
      await page.getByRole('form', { name: 'Assistant' }).getByText('A key is stored. It is never shown again.').waitFor();
      assert.equal(await page.getByRole('form', { name: 'Assistant' }).getByLabel('Provider', { exact: true }).inputValue(), 'openai');
      await page.getByRole('button', { name: 'Replace the key' }).click();
      assert.equal(await page.getByLabel('New API key').inputValue(), '');
      assert.ok(!(await page.content()).includes(SECRET), 'the page never holds the key');
      assert.ok(bodies.length >= 3 && bodies.every((b) => !b.includes(SECRET)), 'no answer carries the key');
      await page.getByRole('button', { name: 'Remove the provider' }).click();
      await page.getByText('The provider was removed.').waitFor();
      await page.getByText('No key is stored.').waitFor();
      await ctx.close();
    }));

  it('while the assistant is off for a mailbox, none of its commands or controls show', () =>
    withFailureShot('ai-off', () => apage, async () => {
      const { ctx, page } = await stack.newPage();
      await signIn(page, stack.base, bob, { captcha: false });
      await waitForInbox(page);
      // An own set-up that is not complete: the host's provider is not used.
      assert.equal((await putJSON(page, '/api/ai/config', { provider: 'mine', apiKey: 'k', model: '' })).configured, false);
      deliver('Ann Example <ann@example.test>', bob.address, `For Bob ${tag}`, `b-${tag}@e2e.test`);
      await until('the message', async () => (await api(page, '/api/messages?folder=INBOX')).messages?.length === 1, 60000);
      await page.goto(`${stack.base}/?view=ask`);
      await waitForInbox(page);
      await openMessage(page, `For Bob ${tag}`);
      assert.equal(await page.getByRole('dialog', { name: 'Ask your mail' }).count(), 0);
      assert.equal(await page.locator('.reader').getByRole('combobox', { name: 'Assistant' }).count(), 0);
      assert.deepEqual(await paletteLabels(page, 'assistant'), ['Settings: Assistant']);
      await page.keyboard.press('c');
      await composer(page).waitFor();
      assert.equal(await composer(page).getByRole('combobox', { name: 'Rewrite with the assistant' }).count(), 0);
      // The shortcut map lists the assistant's settings but none of its actions.
      await page.locator('body').click({ position: { x: 5, y: 300 } });
      await composer(page).getByRole('button', { name: 'Discard draft' }).click();
      await page.keyboard.press('?');
      const map = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await map.waitFor();
      const listed = await map.locator('.palette-only li').evaluateAll((els) => els.map((e) => e.dataset.command));
      assert.ok(listed.includes('ai-settings'));
      assert.deepEqual(listed.filter((c) => c.startsWith('ai-') && c !== 'ai-settings'), []);
      await ctx.close();
    }));

  it('the shortcut map lists each of the assistant’s commands while it is on', () =>
    withFailureShot('ai-map', () => apage, async () => {
      await apage.keyboard.press('Escape');
      await openMessage(apage, QUARTERLY);
      await apage.locator('body').click({ position: { x: 5, y: 300 } });
      await apage.keyboard.press('?');
      const map = apage.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await map.waitFor();
      const listed = await map.locator('.palette-only li').evaluateAll((els) => els.map((e) => e.dataset.command));
      for (const c of ['ai-summarize', 'ai-reply', 'ai-tasks', 'ai-ask', 'ai-settings']) assert.ok(listed.includes(c), c);
      await apage.keyboard.press('Escape');
    }));
});

// End-to-end test of the shortcut map: "?" opens it, it lists every command
// of the palette, and each key it lists does what it says on a seeded
// mailbox (the real stack, the real binary, Debian's Chromium).
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test shortcut-map.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, api, composer, editor, putSettings, signIn, until, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let alice, ctx, page;

const readerSubject = (p) => p.locator('h2.subject').first().textContent();
const dialog = (p, name) => p.getByRole('dialog', { name });
const press = (p, key) => p.locator('body').press(key);

async function closeDialog(p, name) {
  await p.keyboard.press('Escape');
  await dialog(p, name).waitFor({ state: 'hidden' });
}

async function closeComposer(p) {
  await composer(p).getByRole('button', { name: 'Discard draft' }).click();
  await composer(p).waitFor({ state: 'hidden' });
  await p.locator('.toast').getByRole('button', { name: 'Close' }).click().catch(() => {});
}

// What each key of the map does, checked on the page. A key the map lists
// without an entry here fails the test.
const CHECKS = {
  'J / ↓': async (p) => {
    const before = await readerSubject(p);
    await press(p, 'j');
    await until('the next message', async () => (await readerSubject(p)) !== before);
    await press(p, 'ArrowDown');
  },
  'K / ↑': async (p) => {
    const before = await readerSubject(p);
    await press(p, 'k');
    await until('the previous message', async () => (await readerSubject(p)) !== before);
    await press(p, 'ArrowUp');
  },
  C: async (p) => {
    await press(p, 'c');
    await composer(p).waitFor();
    await closeComposer(p);
  },
  R: async (p) => {
    await press(p, 'r');
    await until('a reply', async () => /^Re:/i.test(await composer(p).getByLabel('Subject').inputValue()));
    await closeComposer(p);
  },
  A: async (p) => {
    await press(p, 'a');
    await until('a reply to all', async () => /^Re:/i.test(await composer(p).getByLabel('Subject').inputValue()));
    await closeComposer(p);
  },
  F: async (p) => {
    await press(p, 'f');
    await until('a forward', async () => /^(Fwd|Fw):/i.test(await composer(p).getByLabel('Subject').inputValue()));
    await closeComposer(p);
  },
  'Ctrl+Enter': async (p) => {
    await press(p, 'c');
    await composer(p).getByRole('combobox', { name: 'To' }).fill(alice.address);
    await composer(p).getByLabel('Subject').fill('sent with the keyboard');
    await editor(p).click();
    await p.keyboard.type('Sent with Ctrl+Enter.');
    await p.keyboard.press('Control+Enter');
    await composer(p).waitFor({ state: 'hidden' });
    await until('the keyboard-sent message', async () =>
      ((await api(p, '/api/messages?folder=INBOX')).messages ?? []).some((m) => m.subject === 'sent with the keyboard'), 60000);
  },
  E: async (p) => gone(p, 'e'),
  '# / Delete': async (p) => gone(p, '#'),
  '!': async (p) => gone(p, '!'),
  S: async (p) => flagFlip(p, 's', 'flagged'),
  U: async (p) => flagFlip(p, 'u', 'seen'),
  '/': async (p) => {
    await press(p, '/');
    await until('the search box focused', () => p.evaluate(() => document.activeElement?.getAttribute('type') === 'search'));
    await p.keyboard.press('Escape');
  },
  'Ctrl+K': async (p) => {
    await press(p, 'Control+k');
    await closeDialog(p, 'Command palette');
  },
  '?': async (p) => {
    await press(p, '?');
    await closeDialog(p, 'Keyboard shortcuts');
  },
  'Shift+R': async (p) => {
    const req = p.waitForRequest((r) => r.url().includes('/api/messages'));
    await press(p, 'Shift+R');
    await req;
  },
  'Shift+C': async (p) => {
    await press(p, 'Shift+C');
    await closeDialog(p, 'Contacts');
  },
  'Shift+F': async (p) => {
    await press(p, 'Shift+F');
    await dialog(p, 'Filters and vacation reply').getByRole('button', { name: 'Add rule' }).waitFor();
    await closeDialog(p, 'Filters and vacation reply');
  },
  'Shift+L': async (p) => {
    const lanes = p.getByRole('tablist', { name: 'Screener' });
    await lanes.getByRole('tab', { name: /^Inbox/ }).click();
    assert.equal(new URL(p.url()).searchParams.get('lane'), null);
    await press(p, 'Shift+L');
    await until('the new-senders lane', async () => new URL(p.url()).searchParams.get('lane') === 'screener');
    assert.equal(await lanes.getByRole('tab', { name: /^New senders/ }).getAttribute('aria-selected'), 'true');
  },
  'Shift+O': async (p) => {
    await press(p, 'Shift+O');
    await closeDialog(p, 'Screener and splits');
  },
  ',': async (p) => {
    await press(p, ',');
    await closeDialog(p, 'Settings');
  },
  X: async (p) => {
    const box = p.locator('li.row', { hasText: await openSubject(p) }).first().getByRole('checkbox');
    await press(p, 'x');
    await until('the open message picked', () => box.isChecked());
    await p.getByRole('toolbar', { name: 'Selected messages' }).getByText('1 selected').waitFor();
    await press(p, 'x');
    await until('the open message no longer picked', async () => !(await box.isChecked()));
  },
  L: async (p) => {
    await press(p, 'l');
    const menu = p.getByRole('menu', { name: 'Label' });
    await menu.waitFor();
    await p.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  },
};

async function openSubject(p) {
  return (await readerSubject(p)).trim();
}
async function gone(p, key) {
  const subject = await openSubject(p);
  const rows = () => p.locator('li.row span.subject').allTextContents();
  assert.ok((await rows()).includes(subject));
  await press(p, key);
  await until(`${key} to take the message out of the list`, async () => !(await rows()).includes(subject));
  await p.locator('.toast').getByRole('button', { name: 'Close' }).click().catch(() => {});
}
async function flagFlip(p, key, flag) {
  const subject = await openSubject(p);
  const state = async () => ((await api(p, '/api/messages?folder=INBOX')).messages ?? []).find((m) => m.subject.trim() === subject)?.[flag];
  const before = await state();
  await press(p, key);
  await until(`${key} to change ${flag}`, async () => (await state()) === !before);
  await p.locator('.toast').getByRole('button', { name: 'Close' }).click().catch(() => {});
}

describe('shortcut map', { timeout: 240000 }, () => {
  before(async () => {
    await stack.setup();
    alice = stack.addUser({ seed: true });
    ({ ctx, page } = await stack.newPage());
    await signIn(page, stack.base, alice, { captcha: false });
    await waitForInbox(page);
    await putSettings(page, { undoSend: 0, markRead: 'never', conversations: false });
    await api(page, '/api/screener');
    await page.evaluate(() =>
      fetch('/api/screener', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ enabled: true, approved: [], screened: [] }) }),
    );
    await page.reload();
    await waitForInbox(page);
  });

  after(() => stack.teardown());

  it('"?" opens the map; it covers the palette; every key it lists works', () =>
    withFailureShot('shortcut-map', () => page, async () => {
      // The palette's commands, as it lists them with nothing typed.
      await press(page, 'Control+k');
      const palette = await dialog(page, 'Command palette')
        .getByRole('option')
        .evaluateAll((els) => els.map((e) => ({ label: e.querySelector('span').textContent, hint: e.querySelector('kbd')?.textContent ?? '' })));
      assert.ok(palette.length > 20, JSON.stringify(palette));
      await closeDialog(page, 'Command palette');

      await press(page, '?');
      const map = dialog(page, 'Keyboard shortcuts');
      await map.waitFor();
      const keys = (await map.locator('dt kbd').allTextContents()).map((k) => k.trim());
      const paletteOnly = (await map.locator('.palette-only li').allTextContents()).map((x) => x.trim());
      await closeDialog(page, 'Keyboard shortcuts');

      // Every palette command is in the map: by its key, or in the palette-only list.
      const missing = palette.filter(({ label, hint }) =>
        hint
          ? !keys.some((k) => k.split(' / ').includes(hint))
          : !(paletteOnly.includes(label) ||
              (label.startsWith('Folders: ') && paletteOnly.includes('Go to a folder')) ||
              (label.startsWith('Move to…') && paletteOnly.includes('Move the message to a folder'))),
      );
      assert.deepEqual(missing, []);

      const unknown = keys.filter((k) => !(k in CHECKS));
      assert.deepEqual(unknown, [], 'keys in the map that this test does not check');

      // Back in the screener's inbox lane, with a message open.
      await page.getByRole('tablist', { name: 'Screener' }).getByRole('tab', { name: /^New senders/ }).click();
      // The second message is open before each key, so both J and K have
      // somewhere to go.
      const openSecond = async () => {
        // Mail arriving meanwhile (the keyboard-sent message) shifts the
        // rows: click again until the reader shows the second row.
        const second = page.locator('li.row button.row-main').nth(1);
        await until('the message to open', async () => {
          const open = (await page.locator('h2.subject').count()) ? (await readerSubject(page)).trim() : '';
          if (open && open === (await second.locator('span.subject').textContent()).trim()) return true;
          await second.click();
          return false;
        });
        await second.focus();
      };
      for (const k of keys) {
        await openSecond();
        await CHECKS[k](page);
      }
    }));
});

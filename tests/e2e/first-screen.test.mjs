// End-to-end test of how the mail screen starts: the start page asks for the
// account, the first page of the last folder, the folders and the settings
// before its script has loaded, and the app takes those answers (each is
// asked for once); a browser whose session has ended gets the sign-in
// screen and, signed in again, answers of its own; the scripts and the style
// sheet come gzip-compressed and unpack to the very bytes of the files.
// Real binary, real mail stack.
//
//   WM_BINARY=build/release/cmd/vexlo-webmail/vexlo-webmail node --test first-screen.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'node:http';
import { gunzipSync } from 'node:zlib';
import { Stack, signIn, waitForInbox, withFailureShot } from './harness.mjs';

const stack = new Stack();
let user;
// A signed-in browser's state: the session cookie and the last view.
let state;
let page;

const FIRST = ['/api/me', '/api/messages', '/api/folders', '/api/settings'];

// The API requests a page makes, by path, and the start page's own files as
// they were answered.
function watch(p) {
  const api = [];
  const files = [];
  const refused = [];
  p.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) refused.push(m.text());
  });
  p.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) api.push(u.pathname);
  });
  p.on('response', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/assets/')) files.push({ path: u.pathname, headers: r.headers() });
  });
  return { count: (path) => api.filter((x) => x === path).length, files, refused };
}

// One GET over plain HTTP, the body as sent (not unpacked).
function raw(path, headers) {
  return new Promise((resolve, reject) => {
    get(stack.base + path, { headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

describe('first screen', () => {
  before(async () => {
    await stack.setup();
    user = stack.addUser({ seed: true });
    const { ctx, page: p } = await stack.newPage();
    await signIn(p, stack.base, user, { captcha: false });
    await waitForInbox(p);
    await p.locator('li.row').first().waitFor();
    state = await ctx.storageState();
    await ctx.close();
  });
  after(() => stack.teardown());

  it('a signed-in browser asks for the first screen once, ahead of the script', () =>
    withFailureShot('first-screen-ahead', () => page, async () => {
      const ctx = await stack.browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'en-US', serviceWorkers: 'block', storageState: state });
      page = await ctx.newPage();
      const seen = watch(page);
      await page.goto(stack.base + '/');
      await page.locator('li.row').first().waitFor();
      // The folders shown: the folder and settings calls of the first
      // render have been made by now.
      await waitForInbox(page);
      for (const path of FIRST) assert.equal(seen.count(path), 1, `${path} asked for once`);
      // The inline scripts are allowed by the page's policy.
      assert.deepEqual(seen.refused, []);
      // The script and style sheet came compressed.
      const code = seen.files.filter((f) => /\.(js|css)$/.test(f.path));
      assert.deepEqual(code.map((f) => f.path.split('.').pop()).sort(), ['css', 'js']);
      for (const f of code) assert.equal(f.headers['content-encoding'], 'gzip', f.path);
      await ctx.close();
    }));

  it('a browser whose session ended signs in and gets answers of its own', () =>
    withFailureShot('first-screen-ended', () => page, async () => {
      const ctx = await stack.browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'en-US', serviceWorkers: 'block', storageState: state });
      await ctx.clearCookies();
      page = await ctx.newPage();
      const seen = watch(page);
      await page.goto(stack.base + '/');
      await page.getByLabel('Email address').waitFor();
      // Asked ahead (the last view is still kept) and refused.
      for (const path of FIRST) assert.equal(seen.count(path), 1, `${path} asked for ahead`);
      await page.getByLabel('Email address').fill(user.address);
      await page.getByLabel('Password', { exact: true }).fill(user.password);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await waitForInbox(page);
      await page.locator('li.row').first().waitFor();
      for (const path of ['/api/messages', '/api/folders', '/api/settings']) assert.equal(seen.count(path), 2, `${path} asked for again`);
      await ctx.close();
    }));

  it('scripts and style sheets go gzip-compressed to a client that accepts it', async () => {
    const html = (await raw('/', {})).body.toString();
    const files = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
    assert.equal(files.length, 2, html);
    for (const path of files) {
      const plain = await raw(path, {});
      const packed = await raw(path, { 'Accept-Encoding': 'gzip, deflate, br' });
      assert.equal(plain.status, 200);
      assert.equal(plain.headers['content-encoding'], undefined);
      assert.equal(packed.headers['content-encoding'], 'gzip');
      assert.equal(packed.headers['content-type'], plain.headers['content-type']);
      assert.equal(packed.headers.vary, 'Accept-Encoding');
      assert.notEqual(packed.headers.etag, plain.headers.etag);
      assert.ok(packed.body.length < plain.body.length / 2, `${path}: ${packed.body.length} of ${plain.body.length}`);
      assert.ok(gunzipSync(packed.body).equals(plain.body), path);
    }
  });
});

// The sanitiser's output as a browser sees it. Every hostile input of
// tests/data/hostile_html.json (the table the C++ sanitiser tests use) is
// sanitised by the real code (tests/tools/sanitize_dump, built next to the
// program) and loaded into a page of Debian's Chromium with JavaScript on
// and no iframe sandbox: the server-side output has to be safe by itself.
//
// Each page has alert, confirm, prompt, print, open and console hooked, and
// a global `canary` whose setter reports; every request the page makes is
// intercepted. Sanitised output must fire nothing; with images blocked it
// must request nothing but the page itself, with images allowed nothing but
// /api/image-proxy links. The same inputs loaded unsanitised must fire the
// hooks and reach remote hosts, which shows the check can fail.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { binary, launchChromium, repo } from './harness.mjs';

const dump = process.env.WM_SANITIZE_DUMP ?? resolve(binary, '../../../tests/tools/sanitize_dump');
const cases = JSON.parse(readFileSync(join(repo, 'tests/data/hostile_html.json'), 'utf8'));
const origin = 'http://mail.sanitize.test';
const pageURL = `${origin}/message`;
const proxyPrefix = `${origin}/api/image-proxy?u=`;
// A 1x1 transparent GIF for proxied images.
const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

// Runs in every frame before any script of the page.
function hooks() {
  const fired = (window.__fired = []);
  const report = (what) => (...args) => {
    fired.push(`${what}(${args.map(String).join(',')})`);
  };
  for (const f of ['alert', 'confirm', 'prompt', 'print', 'open']) window[f] = report(f);
  for (const f of ['log', 'info', 'warn', 'error', 'debug']) console[f] = report(`console.${f}`);
  Object.defineProperty(window, 'canary', {
    configurable: false,
    get: () => undefined,
    set: (v) => fired.push(`canary=${v}`),
  });
}

function wrap(html) {
  return `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>message</title></head><body>${html}</body></html>`;
}

let browser;
before(async () => {
  assert.ok(existsSync(dump), `${dump} is missing: build the sanitize_dump target next to the program`);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

function sanitised() {
  const text = execFileSync(dump, ['--json'], { input: JSON.stringify(cases.map((c) => c.in)), encoding: 'utf8' });
  const got = JSON.parse(text);
  assert.equal(got.length, cases.length);
  return got;
}

// Loads html as the body of a page; returns what fired and every request
// other than the page itself.
async function load(ctx, html, { images }) {
  const page = await ctx.newPage();
  const requests = [];
  const fired = [];
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === pageURL && route.request().isNavigationRequest() && route.request().frame() === page.mainFrame()) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: wrap(html) });
    }
    requests.push(url);
    if (images && url.startsWith(proxyPrefix)) return route.fulfill({ status: 200, contentType: 'image/gif', body: gif });
    return route.abort();
  });
  page.on('websocket', (ws) => requests.push(ws.url()));
  page.on('dialog', (d) => {
    fired.push(`dialog ${d.type()}`);
    d.dismiss().catch(() => {});
  });
  page.on('popup', (p) => fired.push(`popup ${p.url()}`));
  try {
    await page.goto(pageURL, { waitUntil: 'load', timeout: 10000 });
    // Error and toggle events, focus and timers run after load.
    await page.waitForTimeout(120);
    for (const frame of page.frames()) {
      fired.push(...(await frame.evaluate(() => window.__fired ?? []).catch(() => [])));
    }
  } catch (e) {
    fired.push(`page failed: ${e.message.split('\n')[0]}`);
  } finally {
    await page.close();
  }
  return { fired, requests };
}

// fn over items, a few pages at a time; results in item order.
async function eachCase(ctx, items, fn, width = 6) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(ctx, items[i], i);
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return results;
}

// Remote images that CSS in style attributes names, and the URL each must
// reach through the proxy.
const cssImages = [
  ['<div style="background:url(http://x.example/a.png);color:red">t</div>', 'http://x.example/a.png'],
  [
    "<table><tr><td style=\"background-image:url('https://x.example/td.png');padding:4px\">c</td></tr></table>",
    'https://x.example/td.png',
  ],
  ['<ul style="list-style-image:url(http\\3a //x.example/li.png)"><li>i</li></ul>', 'http://x.example/li.png'],
];
const proxiedURLs = (requests) =>
  requests.filter((u) => u.startsWith(proxyPrefix)).map((u) => Buffer.from(u.slice(proxyPrefix.length), 'base64url').toString());

async function withContext(body) {
  const ctx = await browser.newContext({ javaScriptEnabled: true, serviceWorkers: 'block' });
  await ctx.addInitScript(hooks);
  try {
    return await body(ctx);
  } finally {
    await ctx.close();
  }
}

test('the dump tool gives the sanitiser output the C++ tests expect', () => {
  const got = sanitised();
  cases.forEach((c, i) => assert.equal(got[i].blocked, c.blocked, c.in));
});

test('sanitised hostile HTML runs no script and fetches nothing with images blocked', async () => {
  const got = sanitised();
  const results = await withContext((ctx) =>
    eachCase(ctx, cases, (c, _, i) => load(c, got[i].blocked, { images: false })),
  );
  const failures = results
    .map((r, i) => ({ in: cases[i].in, out: got[i].blocked, ...r }))
    .filter((r) => r.fired.length || r.requests.length);
  assert.deepEqual(failures, []);
});

test('sanitised hostile HTML with images allowed runs no script and fetches only image-proxy links', async () => {
  const got = sanitised();
  const results = await withContext((ctx) =>
    eachCase(ctx, cases, (c, _, i) => load(c, got[i].allowed, { images: true })),
  );
  let proxied = 0;
  const failures = [];
  results.forEach((r, i) => {
    const other = r.requests.filter((u) => !u.startsWith(proxyPrefix));
    proxied += r.requests.length - other.length;
    if (r.fired.length || other.length) {
      failures.push({ in: cases[i].in, out: got[i].allowed, fired: r.fired, requests: other });
    }
  });
  assert.deepEqual(failures, []);
  // Remote images of the table do load, through the proxy only.
  assert.ok(proxied > 0, 'no image went through the proxy');
  for (const [input, url] of cssImages) {
    const i = cases.findIndex((c) => c.in === input);
    assert.ok(i >= 0, `${input} is not in the table`);
    assert.ok(proxiedURLs(results[i].requests).includes(url), `${input} did not load ${url} through the proxy: ${got[i].allowed}`);
  }
});

test('the same inputs unsanitised do run script and reach remote hosts', async () => {
  const loaded = await withContext((ctx) => eachCase(ctx, cases, (c, cs) => load(c, cs.in, { images: false })));
  const results = loaded.map((r, i) => ({ in: cases[i].in, ...r }));
  const fired = results.filter((r) => r.fired.some((f) => !f.startsWith('page failed')));
  const remote = results.filter((r) => r.requests.some((u) => !u.startsWith(origin)));
  for (const must of [
    '<script>alert(1)</script>hi',
    '<img src="https://x.example/i.png" onerror="alert(1)">',
    "<img src=x onerror=\"canary='img onerror'\">",
    "<details open ontoggle=\"canary='details ontoggle'\"><summary>s</summary>d</details>",
    "<iframe srcdoc=\"<script>parent.canary='iframe srcdoc'</script>\"></iframe>",
  ]) {
    assert.ok(
      fired.some((r) => r.in === must),
      `unsanitised ${must} fired nothing: ${JSON.stringify(results.find((r) => r.in === must))}`,
    );
  }
  assert.ok(fired.length >= 15, `only ${fired.length} unsanitised inputs ran script`);
  assert.ok(remote.length >= 5, `only ${remote.length} unsanitised inputs reached a remote host`);
});

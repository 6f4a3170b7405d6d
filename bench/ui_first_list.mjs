// The web client's first screen: the initial script and style sheet
// (gzipped) and the time from navigation to the first rendered message list
// of a signed-in mailbox, next to the same measurement of the bare start page
// (its HTML and style sheet; the script and the API requests held back) in
// the same run. Headless Chromium against the release binary on localhost;
// each round in a fresh browser context (empty caches, no service worker).
//
//   node bench/ui_first_list.mjs [binary] [-n rounds] [--phone] [--trace]
//
// --trace: also the median of each step of the first-list rounds, in
// milliseconds from navigation start: the start page, the scripts, the first
// paint, the client's own marks (performance.mark "wm:…") and each API
// request's start, first byte and end.
//
// --phone: both pages at a 390 × 844 phone viewport with touch and the CPU
// slowed down four times (Chromium's throttling), as a mid-range phone.
//
// Goals: initial JS under 150 KB gzipped; first list within 2x the bare page.
import { gzipSync } from 'node:zlib';
import { resolve } from 'node:path';

const args = process.argv.slice(2);
const nAt = args.indexOf('-n');
const rounds = nAt >= 0 ? Number(args[nAt + 1]) : 15;
const bin = args.find((a, i) => !a.startsWith('-') && args[i - 1] !== '-n');
const phone = args.includes('--phone');
const trace = args.includes('--trace');
if (bin) process.env.WM_BINARY = resolve(bin);
// The harness reads WM_BINARY as it loads: loaded once it is set.
const { Stack, signIn, waitForInbox } = await import('../tests/e2e/harness.mjs');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const kb = (n) => (n / 1024).toFixed(1);
// A kept-alive connection the server closed while the mailbox was seeded
// fails the next request at once: that one request is made again.
const get = (url) => fetch(url).catch(() => fetch(url));

const stack = new Stack();
await stack.setup();
try {
  const user = stack.addUser({ seed: true });

  // Sizes of what the start page loads first.
  const html = await (await get(stack.base + '/')).text();
  const assets = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(js|css))"/g)].map((m) => ({ path: m[1], kind: m[2] }));
  const size = { js: [0, 0], css: [0, 0] };
  for (const a of assets) {
    const body = Buffer.from(await (await get(stack.base + a.path)).arrayBuffer());
    size[a.kind][0] += body.length;
    size[a.kind][1] += gzipSync(body, { level: 9 }).length;
  }

  // A signed-in browser state to start each round from.
  const { ctx: first, page } = await stack.newPage();
  await signIn(page, stack.base, user, { captcha: false });
  await waitForInbox(page);
  await page.locator('li.row').first().waitFor();
  const state = await first.storageState();
  await first.close();

  const screen = phone
    ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true }
    : { viewport: { width: 1360, height: 860 } };
  const fresh = () => stack.browser.newContext({ ...screen, locale: 'en-US', serviceWorkers: 'block', storageState: state });
  // A new page of a fresh context, its CPU slowed down for --phone.
  const newPage = async (ctx) => {
    const p = await ctx.newPage();
    if (phone) await (await ctx.newCDPSession(p)).send('Emulation.setCPUThrottlingRate', { rate: 4 });
    return p;
  };

  // Milliseconds from navigation start to the first message row on screen.
  async function firstList() {
    const ctx = await fresh();
    const p = await newPage(ctx);
    await p.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('li.row')) {
          window.__firstRow = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await p.goto(stack.base + '/');
    await p.locator('li.row').first().waitFor({ timeout: 30000 });
    const ms = await p.evaluate(() => window.__firstRow);
    if (trace) steps.push(await p.evaluate(stepsOfPage));
    await ctx.close();
    return ms;
  }

  // The steps of one round: name → milliseconds from navigation start.
  const steps = [];
  function stepsOfPage() {
    const out = {};
    const nav = performance.getEntriesByType('navigation')[0];
    out['page: first byte'] = nav.responseStart;
    out['page: end'] = nav.responseEnd;
    out['page: DOMContentLoaded'] = nav.domContentLoadedEventEnd;
    for (const e of performance.getEntriesByType('paint')) out[e.name] = e.startTime;
    for (const e of performance.getEntriesByType('mark')) if (e.name.startsWith('wm:') && !(e.name in out)) out[e.name] = e.startTime;
    for (const e of performance.getEntriesByType('resource')) {
      const u = new URL(e.name);
      const name = u.pathname.startsWith('/assets/') ? u.pathname.replace(/-[\w-]{6,}\./, '.') : u.pathname;
      if (`${name}: start` in out) continue;
      out[`${name}: start`] = e.startTime;
      out[`${name}: first byte`] = e.responseStart;
      out[`${name}: end`] = e.responseEnd;
    }
    out['first row'] = window.__firstRow;
    return out;
  }

  // Milliseconds from navigation start to the load event of the start page
  // without its script.
  async function barePage() {
    const ctx = await fresh();
    const p = await newPage(ctx);
    await p.route(/\/assets\/.*\.js$/, (r) => r.abort());
    // Nor the API requests the page's inline script starts for the app.
    await p.route(/\/api\//, (r) => r.abort());
    await p.goto(stack.base + '/', { waitUntil: 'load' });
    const ms = await p.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
    await ctx.close();
    return ms;
  }

  await firstList();
  await barePage();
  const app = [];
  const bare = [];
  for (let i = 0; i < rounds; i++) {
    app.push(await firstList());
    bare.push(await barePage());
  }
  const a = median(app);
  const b = median(bare);
  console.log(`initial JS:  ${kb(size.js[0])} KB, ${kb(size.js[1])} KB gzipped (goal < 150 KB gzipped)`);
  console.log(`initial CSS: ${kb(size.css[0])} KB, ${kb(size.css[1])} KB gzipped`);
  if (phone) console.log('phone viewport 390 × 844, CPU slowed down 4×');
  console.log(`first message list: median ${a.toFixed(1)} ms over ${rounds} rounds`);
  console.log(`bare start page:    median ${b.toFixed(1)} ms`);
  console.log(`ratio: ${(a / b).toFixed(2)} (goal <= 2)`);
  if (trace) {
    // Steps seen in at least half of the rounds, in the order of their medians.
    const names = new Map();
    for (const r of steps.slice(1)) for (const [k, v] of Object.entries(r)) if (v > 0) names.set(k, [...(names.get(k) ?? []), v]);
    const rows = [...names].filter(([, vs]) => vs.length * 2 >= steps.length - 1).map(([k, vs]) => [k, median(vs)]);
    rows.sort((x, y) => x[1] - y[1]);
    console.log(`steps of the first-list rounds (median ms from navigation start):`);
    for (const [k, v] of rows) console.log(`  ${v.toFixed(1).padStart(8)}  ${k}`);
  }
} finally {
  await stack.teardown();
}

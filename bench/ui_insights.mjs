// Opening the insights screen of a large mailbox next to the /api/analytics
// call it makes, in the same run. Headless Chromium against the release
// binary: a mailbox with the sample mail and N generated messages (one every
// 37 minutes from 2024-01-01, so the default 30-day range holds ~1,170 of
// them and a year ~14,000), indexed; then, in alternating rounds on a
// freshly loaded mail screen:
//   opening    click on "Insights" until the charts are drawn (the screen's
//              code loads on demand, then the analytics call, then drawing);
//              for a range other than the default 30 days, picking it on the
//              open screen until the charts are drawn again;
//   reference  fetch('/api/analytics?range=R') from the same page alone.
// Medians and their ratio per range (goal: at most 1.2), with the load
// average. Needs the local mail stack (scripts/mailstack.sh start).
//
//   cd tests/e2e && node ../../bench/ui_insights.mjs [binary] [-n rounds] [--messages N] [--ranges 30,365]
import { resolve } from 'node:path';
import { loadavg } from 'node:os';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : dflt;
};
const rounds = Number(opt('-n', 9));
const messages = Number(opt('--messages', 50000));
const ranges = opt('--ranges', '30,365').split(',').map(Number);
const bin = args.find((a, i) => !a.startsWith('-') && !['-n', '--messages', '--ranges'].includes(args[i - 1]));
if (bin) process.env.WM_BINARY = resolve(bin);
// The harness reads WM_BINARY as it loads: loaded once it is set.
const { Stack, api, py, signIn, until, waitForInbox } = await import('../tests/e2e/harness.mjs');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

const stack = new Stack();
await stack.setup();
try {
  const user = stack.addUser();
  const t0 = Date.now();
  py('seedmail.py', user.address, user.password, '--root', stack.root, '--bulk', String(messages));
  console.log(`seeded ${messages} generated messages (+ the sample set) in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

  const { page } = await stack.newPage();
  await signIn(page, stack.base, user, { captcha: false });
  await waitForInbox(page);
  const t1 = Date.now();
  const st = await until(
    'the index',
    async () => {
      const s = await api(page, '/api/index/status');
      return s.ready && !s.building && s.docs >= messages ? s : null;
    },
    1800000,
  );
  console.log(`indexed ${st.docs} messages in ${((Date.now() - t1) / 1000).toFixed(0)} s`);

  // Milliseconds from the click on "Insights" to the drawn charts (the
  // default range); for another range, from picking it on the open screen
  // to the charts drawn again.
  async function opening(range) {
    await page.goto(`${stack.base}/`);
    await waitForInbox(page);
    const drawn = (r) =>
      new Promise((done) => {
        const start = performance.now();
        // The screen marks itself busy while it asks and names the range on show.
        const check = () => {
          if (document.querySelector(`.insights[aria-busy="false"][data-range="${r}"] figure[data-chart="chart-volume"] svg rect`)) {
            obs.disconnect();
            done(performance.now() - start);
          }
        };
        const obs = new MutationObserver(check);
        obs.observe(document.body, { childList: true, subtree: true, attributes: true });
      });
    const ms = await page.evaluate(
      async ([r, fn]) => {
        const drawnIn = new Function(`return ${fn}`)();
        const open = drawnIn(30);
        document.querySelector('button[data-view="insights"]').click();
        const first = await open;
        if (r === 30) return first;
        const again = drawnIn(r);
        const sel = document.querySelector('.insights select');
        sel.value = String(r);
        sel.dispatchEvent(new Event('change', { bubbles: true }));
        return again;
      },
      [range, drawn.toString()],
    );
    await page.keyboard.press('Escape');
    return ms;
  }
  async function reference(range) {
    await page.goto(`${stack.base}/`);
    await waitForInbox(page);
    return page.evaluate(async (r) => {
      const start = performance.now();
      const a = await (await fetch(`/api/analytics?range=${r}`)).json();
      if (a.indexing) throw new Error('indexing');
      return performance.now() - start;
    }, range);
  }

  for (const range of ranges) {
    // One of each to warm up.
    await reference(range);
    await opening(range);
    const open = [];
    const ref = [];
    for (let i = 0; i < rounds; i++) {
      if (i % 2) {
        ref.push(await reference(range));
        open.push(await opening(range));
      } else {
        open.push(await opening(range));
        ref.push(await reference(range));
      }
    }
    const a = await api(page, `/api/analytics?range=${range}`);
    const o = median(open);
    const r = median(ref);
    console.log(
      `range ${range} d (${a.received + a.sent} messages counted): opening insights ${o.toFixed(1)} ms vs /api/analytics ${r.toFixed(1)} ms: ` +
        `${(o / r).toFixed(2)}x (goal <= 1.2; ${rounds} rounds, load ${load()})`,
    );
  }
} finally {
  await stack.teardown();
}

// Shared pieces of the end-to-end tests: a host-suite root with its own
// server process on a port the kernel picks, mailboxes on the local mail stack, Debian's
// Chromium through playwright-core, and small helpers for pages and the API.
//
//   const stack = new Stack({ captcha: 'required' });
//   before(() => stack.setup());  after(() => stack.teardown());
//   const user = stack.addUser({ seed: true });
//   await signIn(page, stack.base, user);
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const binary = resolve(repo, process.env.WM_BINARY ?? 'build/release/cmd/vexlo-webmail/vexlo-webmail');
export const out = resolve(repo, process.env.E2E_OUT ?? 'build/e2e');
export const testRoot = '/var/lib/vexlo-test';

// Debian's Chromium, headless, without background traffic of its own.
export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export function py(script, ...args) {
  return execFileSync('python3', [join(repo, 'scripts', script), ...args], { encoding: 'utf8' });
}

// The binary names the port it bound once it listens; it is started with
// VEXLO_WEBMAIL_PORT=0, so the kernel picks the port at bind time and no
// "free" port is picked, released and raced for by a parallel run.
const listeningLine = /vexlo-webmail listening on 127\.0\.0\.1:(\d+)\n/;

export async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

// RFC 6238 code of a base32 secret for the current 30-second step.
export function totp(secret, now = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

export async function shot(p, name) {
  mkdirSync(out, { recursive: true });
  await p.screenshot({ path: join(out, `${name}.png`) });
}

// Runs a test body; on failure the page's last state is kept as a picture.
export async function withFailureShot(name, getPage, body) {
  try {
    await body();
  } catch (e) {
    const p = getPage();
    if (p && !p.isClosed()) {
      mkdirSync(out, { recursive: true });
      await p.screenshot({ path: join(out, `failed-${name}.png`) }).catch(() => {});
    }
    throw e;
  }
}

// A JSON API call made from inside the page, with the page's own cookie.
// GETs unless a body is given; state-changing calls are same-origin POSTs.
export async function api(p, path, body) {
  const a = await p.evaluate(
    async ([u, b]) => {
      const init = b === undefined
        ? { cache: 'no-store' }
        : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) };
      const r = await fetch(u, init);
      return { status: r.status, text: await r.text() };
    },
    [path, body],
  );
  assert.equal(a.status, 200, `${path}: ${a.text}`);
  return JSON.parse(a.text);
}

// The compose window and its message editor.
export const composer = (p) => p.locator('section.composer');
export const editor = (p) => composer(p).getByRole('textbox', { name: 'Message' });

// Changes some settings of the signed-in mailbox through the API.
export async function putSettings(p, change) {
  const cur = await api(p, '/api/settings');
  const status = await p.evaluate(
    async (body) => (await fetch('/api/settings', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).status,
    { ...cur, ...change },
  );
  assert.equal(status, 200);
}

export async function listSubjects(p, folder) {
  const a = await api(p, `/api/messages?folder=${encodeURIComponent(folder)}`);
  return (a.messages ?? []).map((m) => ({ uid: m.uid, subject: m.subject, seen: m.seen }));
}

export async function folderPath(p, special) {
  return (await api(p, '/api/folders')).folders.find((f) => f.special === special)?.path;
}

// Signs in from the start page; waits for the captcha when the root asks for one.
export async function signIn(p, base, user, { captcha = true } = {}) {
  await p.goto(base + '/');
  await p.getByLabel('Email address').fill(user.address);
  await p.getByLabel('Password', { exact: true }).fill(user.password);
  if (captcha) await p.getByText('Verification ready').waitFor();
  await p.getByRole('button', { name: 'Sign in' }).click();
}

export async function waitForInbox(p) {
  await p.getByRole('navigation', { name: 'Folders' }).getByRole('button', { name: /^Inbox/ }).waitFor();
}

export function row(p, subject) {
  return p.locator('li.row', { hasText: subject }).locator('button.row-main');
}

export async function closeToast(p) {
  await p.locator('.toast').getByRole('button', { name: 'Close' }).click();
  await p.locator('.toast').waitFor({ state: 'hidden' });
}

// One host-suite root with its own server and browser. `captcha` is the
// root's login captcha mode ("enabled" as written by the fixture, or "required").
export class Stack {
  constructor({ captcha = 'enabled' } = {}) {
    this.captcha = captcha;
    this.root = '';
    this.port = 0;
    this.base = '';
    this.server = null;
    this.serverLog = '';
    this.browser = null;
    this.users = [];
    // More environment for the server process (a test's extra trust anchors).
    this.env = {};
  }

  async setup() {
    mkdirSync(out, { recursive: true });
    execFileSync(join(repo, 'scripts', 'mailstack.sh'), ['start'], { stdio: 'ignore' });
    this.root = mkdtempSync(join(tmpdir(), 'wm-e2e-'));
    py('mailfixture.py', 'root', this.root, '--master-file', `${testRoot}/etc/webmail-master.pass`);
    if (this.captcha !== 'enabled') {
      const cfg = join(this.root, 'etc/config.toml');
      const text = readFileSync(cfg, 'utf8');
      assert.match(text, /captcha = "enabled"/);
      writeFileSync(cfg, text.replace('captcha = "enabled"', `captcha = "${this.captcha}"`));
    }
    await this.startServer();
    this.browser = await launchChromium();
  }

  // A new mailbox on example.test; `seed` fills it with the sample mail.
  // `forwards` lists alias addresses forwarded to it (its extra identities).
  addUser({ seed = false, forwards = [] } = {}) {
    const user = {
      address: `e2e-${randomBytes(4).toString('hex')}@example.test`,
      password: `pw-${randomBytes(6).toString('hex')}`,
    };
    const extra = forwards.flatMap((src) => ['--forward', `${src}=${user.address}`]);
    py('mailfixture.py', 'adduser', this.root, user.address, user.password, ...extra);
    this.users.push(user);
    if (seed) py('seedmail.py', user.address, user.password, '--root', this.root);
    return user;
  }

  async newPage(opts = {}) {
    const ctx = await this.browser.newContext({ viewport: { width: 1360, height: 860 }, locale: 'en-US', ...opts });
    const page = await ctx.newPage();
    page.setDefaultTimeout(20000);
    return { ctx, page };
  }

  async startServer() {
    const server = spawn(binary, ['-root', this.root], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, ...this.env, VEXLO_WEBMAIL_PORT: '0' },
    });
    this.server = server;
    const from = this.serverLog.length;
    server.stderr.on('data', (d) => (this.serverLog += d)); // before the reader below
    const port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the server did not start in 20 s')), 20000);
      const done = (f) => {
        clearTimeout(timer);
        server.stderr.off('data', onData);
        server.off('exit', onExit);
        f();
      };
      const onData = () => {
        const m = listeningLine.exec(this.serverLog.slice(from));
        if (m) done(() => resolve(Number(m[1])));
      };
      const onExit = (code) => done(() => reject(new Error(`the server exited (${code})`)));
      server.stderr.on('data', onData);
      server.once('exit', onExit);
    }).catch((e) => {
      throw new Error(`${e.message}\n${this.serverLog}`);
    });
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    assert.ok((await fetch(`${this.base}/healthz`)).ok, this.serverLog);
  }

  async stopServer() {
    const s = this.server;
    if (!s || s.exitCode !== null) return;
    const done = new Promise((r) => s.once('exit', r));
    s.kill('SIGTERM');
    await done;
  }

  async teardown() {
    await this.browser?.close().catch(() => {});
    await this.stopServer();
    for (const u of this.users) {
      try {
        py('mailfixture.py', 'deluser', this.root, u.address);
      } catch {
        // best effort
      }
    }
    if (this.root) rmSync(this.root, { recursive: true, force: true });
  }
}

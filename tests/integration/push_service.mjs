// A Web Push service for end-to-end tests, written apart from the server's
// own code with Node's crypto only: it hands out device keys, checks each
// message's VAPID token (ES256 over the server's key) and decrypts its
// aes128gcm payload as a browser would, and records every request as one
// JSON line.
//
// Paths: GET /device/<name> makes a device (answers its p256dh and auth);
// POST /ok/<name> 201, /gone/<name> 410, /missing/<name> 404,
// /fail/<name> 500, /hang/<name> never answers,
// /redirect/<name> 307 to the Location given as the test's last argument.
//
// Usage: node push_service.mjs <log.jsonl> <cert> <key> <redirect target>
// Prints "ready" once it listens on port 443.

import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

const [logPath, certFile, keyFile, redirectTo] = process.argv.slice(2);
const devices = new Map(); // name -> { ecdh, pub, auth }

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const unb64u = (s) => Buffer.from(s, 'base64url');

function record(entry) {
  fs.appendFileSync(logPath, JSON.stringify(entry) + '\n');
}

// "vapid t=<jwt>, k=<key>": the token's claims when its ES256 signature
// verifies under k, else an error text.
function checkVapid(header) {
  const m = /^vapid t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)$/.exec(header || '');
  if (!m) return { error: 'no vapid authorization' };
  const [head, claims, sig] = m[1].split('.');
  const raw = unb64u(m[2]);
  if (raw.length !== 65 || raw[0] !== 4) return { error: 'bad server key' };
  const key = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64u(raw.subarray(1, 33)), y: b64u(raw.subarray(33)) },
    format: 'jwk',
  });
  const ok = crypto.verify('sha256', Buffer.from(head + '.' + claims), { key, dsaEncoding: 'ieee-p1363' },
    unb64u(sig));
  if (!ok) return { error: 'bad signature' };
  return { header: JSON.parse(unb64u(head).toString()), claims: JSON.parse(unb64u(claims).toString()) };
}

// RFC 8291 / 8188 as the receiving browser does it.
function decrypt(device, body) {
  const salt = body.subarray(0, 16);
  const rs = body.readUInt32BE(16);
  const idlen = body[20];
  const asPublic = body.subarray(21, 21 + idlen);
  const data = body.subarray(21 + idlen);
  if (data.length > rs) throw new Error('more than one record');
  const secret = device.ecdh.computeSecret(asPublic);
  const keyInfo = Buffer.concat([Buffer.from('WebPush: info\0'), device.pub, asPublic]);
  const ikm = Buffer.from(crypto.hkdfSync('sha256', secret, device.auth, keyInfo, 32));
  const cek = Buffer.from(crypto.hkdfSync('sha256', ikm, salt, Buffer.from('Content-Encoding: aes128gcm\0'), 16));
  const nonce = Buffer.from(crypto.hkdfSync('sha256', ikm, salt, Buffer.from('Content-Encoding: nonce\0'), 12));
  const d = crypto.createDecipheriv('aes-128-gcm', cek, nonce);
  d.setAuthTag(data.subarray(data.length - 16));
  const plain = Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
  let end = plain.length - 1;
  while (end >= 0 && plain[end] === 0) end--;
  if (end < 0 || plain[end] !== 2) throw new Error('no last-record delimiter');
  return plain.subarray(0, end).toString('utf8');
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const [, kind, name] = req.url.split('/');
    if (req.method === 'GET' && kind === 'device') {
      const ecdh = crypto.createECDH('prime256v1');
      ecdh.generateKeys();
      const device = { ecdh, pub: ecdh.getPublicKey(), auth: crypto.randomBytes(16) };
      devices.set(name, device);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ p256dh: b64u(device.pub), auth: b64u(device.auth) }));
      return;
    }
    const entry = {
      method: req.method, kind, name, ttl: req.headers['ttl'] || '',
      encoding: req.headers['content-encoding'] || '', length: body.length,
    };
    const vapid = checkVapid(req.headers['authorization']);
    if (vapid.error) entry.vapidError = vapid.error;
    else entry.vapid = vapid;
    const device = devices.get(name);
    if (device && body.length > 0) {
      try {
        entry.payload = JSON.parse(decrypt(device, body));
      } catch (e) {
        entry.decryptError = String(e.message || e);
      }
    }
    record(entry);
    const status = { ok: 201, gone: 410, missing: 404, fail: 500 }[kind];
    if (kind === 'hang') return; // never answers
    if (kind === 'redirect') {
      res.writeHead(307, { Location: redirectTo });
      res.end();
      return;
    }
    res.writeHead(status || 404);
    res.end();
  });
});
server.listen(443, '0.0.0.0', () => console.log('ready'));

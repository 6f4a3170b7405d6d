// The sign-in proof of work: find the number that, appended to the salt,
// hashes (SHA-256, hex) to the challenge. A plain synchronous SHA-256 keeps
// the search fast inside a worker: the asynchronous Web Crypto digest costs
// far more per call than the hash itself.

export interface Challenge {
  algorithm: string;
  challenge: string;
  salt: string;
  maxnumber: number;
  signature: string;
}

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

const W = new Uint32Array(64);
let scratch = new Uint8Array(128);

// SHA-256 of the first len bytes of data into out (eight 32-bit words).
// Reuses one scratch buffer, so the search allocates nothing per try.
function sha256Words(data: Uint8Array, len: number, out: Uint32Array): void {
  const total = ((len + 9 + 63) >> 6) << 6;
  if (scratch.length < total) scratch = new Uint8Array(total);
  const p = scratch;
  p.set(data.subarray(0, len));
  p.fill(0, len, total);
  p[len] = 0x80;
  const hiBits = Math.floor(len / 0x20000000);
  const loBits = (len << 3) >>> 0;
  p[total - 8] = hiBits >>> 24;
  p[total - 7] = (hiBits >>> 16) & 0xff;
  p[total - 6] = (hiBits >>> 8) & 0xff;
  p[total - 5] = hiBits & 0xff;
  p[total - 4] = loBits >>> 24;
  p[total - 3] = (loBits >>> 16) & 0xff;
  p[total - 2] = (loBits >>> 8) & 0xff;
  p[total - 1] = loBits & 0xff;
  let h0 = 0x6a09e667, h1 = 0xbb67ae85, h2 = 0x3c6ef372, h3 = 0xa54ff53a;
  let h4 = 0x510e527f, h5 = 0x9b05688c, h6 = 0x1f83d9ab, h7 = 0x5be0cd19;
  for (let off = 0; off < total; off += 64) {
    for (let i = 0; i < 16; i++) {
      const j = off + i * 4;
      W[i] = (p[j] << 24) | (p[j + 1] << 16) | (p[j + 2] << 8) | p[j + 3];
    }
    for (let i = 16; i < 64; i++) {
      const a = W[i - 15], b = W[i - 2];
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
      W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
    }
    let a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const ch = (e & f) ^ (~e & g);
      const t1 = (h + S1 + ch + K[i] + W[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const maj = (a & b) ^ (a & c) ^ (b & c);
      const t2 = (S0 + maj) | 0;
      h = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
    h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + h) | 0;
  }
  out[0] = h0; out[1] = h1; out[2] = h2; out[3] = h3;
  out[4] = h4; out[5] = h5; out[6] = h6; out[7] = h7;
}

// SHA-256 of bytes, as 64 lowercase hex digits.
export function sha256Hex(data: Uint8Array): string {
  const out = new Uint32Array(8);
  sha256Words(data, data.length, out);
  let hex = '';
  for (const v of out) hex += v.toString(16).padStart(8, '0');
  return hex;
}

const encoder = new TextEncoder();

// Tries 0, 1, 2, … up to maxnumber; calls progress (0..1) now and then.
// Returns the number, or -1 when none matches (or the challenge is not 64
// hex digits).
export function solve(ch: Challenge, progress?: (fraction: number) => void): number {
  const target = ch.challenge.toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(target)) return -1;
  const want = new Uint32Array(8);
  for (let i = 0; i < 8; i++) want[i] = parseInt(target.slice(i * 8, i * 8 + 8), 16);
  const salt = encoder.encode(ch.salt);
  const buf = new Uint8Array(salt.length + 20);
  buf.set(salt);
  const got = new Uint32Array(8);
  const max = Math.max(0, Math.floor(ch.maxnumber));
  for (let n = 0; n <= max; n++) {
    // The decimal digits of n after the salt.
    let len = salt.length;
    const digits = String(n);
    for (let i = 0; i < digits.length; i++) buf[len++] = digits.charCodeAt(i);
    sha256Words(buf, len, got);
    if (got[0] === want[0] && got[1] === want[1] && got[2] === want[2] && got[3] === want[3] &&
        got[4] === want[4] && got[5] === want[5] && got[6] === want[6] && got[7] === want[7])
      return n;
    if (progress && n % 2000 === 0) progress(max ? n / max : 1);
  }
  return -1;
}

// The sign-in's captcha member: base64 of the solution as JSON.
export function encodeSolution(ch: Challenge, n: number): string {
  const json = JSON.stringify({
    algorithm: ch.algorithm,
    challenge: ch.challenge,
    number: n,
    salt: ch.salt,
    signature: ch.signature,
  });
  return btoa(json);
}

import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { encodeSolution, sha256Hex, solve, type Challenge } from './pow';

const node = (s: string | Uint8Array) => createHash('sha256').update(s).digest('hex');

describe('sha256Hex', () => {
  it('matches the known vectors and a reference at every padding boundary', () => {
    const enc = new TextEncoder();
    expect(sha256Hex(enc.encode(''))).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    expect(sha256Hex(enc.encode('abc'))).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    for (let n = 0; n < 200; n++) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 31 + n) & 0xff);
      expect(sha256Hex(bytes)).toBe(node(bytes));
    }
  });
});

function challenge(salt: string, secret: number, maxnumber = 100000): Challenge {
  return { algorithm: 'SHA-256', challenge: node(salt + secret), salt, maxnumber, signature: 'f'.repeat(64) };
}

describe('solve', () => {
  it.each([0, 1, 777, 99999])('finds the secret number %i', (secret) => {
    const ch = challenge('0123456789abcdef01234567.1900000000', secret);
    expect(solve(ch)).toBe(secret);
  });

  it('reports progress and gives up past maxnumber', () => {
    const seen: number[] = [];
    const ch = challenge('aa.1', 5000, 4000);
    expect(solve(ch, (f) => seen.push(f))).toBe(-1);
    expect(seen.length).toBeGreaterThan(1);
    expect(seen.every((f) => f >= 0 && f <= 1)).toBe(true);
    expect([...seen].sort((a, b) => a - b)).toEqual(seen);
  });

  it('accepts an upper-case challenge', () => {
    const ch = challenge('bb.2', 42);
    expect(solve({ ...ch, challenge: ch.challenge.toUpperCase() })).toBe(42);
  });
});

describe('encodeSolution', () => {
  it('is base64 of the JSON solution with the number found', () => {
    const ch = challenge('cc.3', 12);
    const decoded = JSON.parse(Buffer.from(encodeSolution(ch, 12), 'base64').toString('utf8'));
    expect(decoded).toEqual({
      algorithm: 'SHA-256',
      challenge: ch.challenge,
      number: 12,
      salt: 'cc.3',
      signature: ch.signature,
    });
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, buildURL, call, errText, interpret, setUnauthorizedHandler } from './api';
import { setLanguage } from './i18n';

afterEach(async () => {
  setUnauthorizedHandler(null);
  vi.unstubAllGlobals();
  await setLanguage('en');
});

const json = 'application/json; charset=utf-8';

describe('interpret', () => {
  it('parses JSON answers and passes text answers through', () => {
    expect(interpret({ status: 200, ok: true, contentType: json, text: '{"ok":true}\n' })).toEqual({ ok: true });
    expect(interpret({ status: 200, ok: true, contentType: 'text/plain', text: 'From: a\r\n' })).toBe('From: a\r\n');
    expect(interpret({ status: 200, ok: true, contentType: 'application/manifest+json', text: '[1]' })).toEqual([1]);
  });

  it.each([
    [400, json, '{"error":"invalid folder name"}', 'invalid folder name'],
    [502, json, '{"error":"not found"}', 'not found'],
    [500, 'text/plain', 'boom', 'Request failed'],
    [502, json, '{"message":"x"}', 'Request failed'],
    [429, json, 'not json', 'Request failed'],
  ])('status %i (%s) raises the error member or "Request failed"', (status, type, text, msg) => {
    const call = () => interpret({ status, ok: false, contentType: type, text });
    expect(call).toThrow(ApiError);
    expect(call).toThrow(msg);
  });

  it('a 401 returns to the sign-in screen unless the caller handles it', () => {
    const signIn = vi.fn();
    setUnauthorizedHandler(signIn);
    const a = { status: 401, ok: false, contentType: json, text: '{"authenticated":false}' };
    expect(() => interpret(a)).toThrow(ApiError);
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(() => interpret(a, { quiet401: true })).toThrow(ApiError);
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(() => interpret({ ...a, status: 403 })).toThrow(ApiError);
    expect(signIn).toHaveBeenCalledTimes(1);
  });
});

describe('buildURL', () => {
  it('encodes the query and drops empty members', () => {
    expect(buildURL('/api/messages', { folder: 'INBOX', page: 0, size: undefined })).toBe(
      '/api/messages?folder=INBOX&page=0',
    );
    expect(buildURL('/api/message', { folder: 'Archiv/Ä & B', uid: 7 })).toBe(
      '/api/message?folder=Archiv%2F%C3%84+%26+B&uid=7',
    );
    expect(buildURL('/api/folders', {})).toBe('/api/folders');
  });
});

describe('errText', () => {
  const answer = (status: number, body: string) =>
    Promise.resolve(new Response(body, { status, headers: { 'Content-Type': 'application/json' } }));

  // Polish, so that the client's own sentence differs from the English one:
  // the server's sentence as it is, the client's own in the interface
  // language.
  it.each([
    ['an error answer with a sentence', () => answer(409, '{"error":"folder exists"}'), 'folder exists'],
    ['an error answer without one', () => answer(500, '{}'), 'Żądanie nie powiodło się'],
    ['a fetch that failed', () => Promise.reject(new TypeError('Failed to fetch')), 'Żądanie nie powiodło się'],
  ])('%s', async (_, fetch, text) => {
    await setLanguage('pl');
    vi.stubGlobal('fetch', fetch);
    const err = await call('/api/folder', { body: {} }).then(
      () => null,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(ApiError);
    expect(errText(err)).toBe(text);
  });

  it('anything else is the client\'s own "request failed"', async () => {
    await setLanguage('pl');
    expect(errText(new TypeError('x is undefined'))).toBe('Żądanie nie powiodło się');
    expect(errText('boom')).toBe('Żądanie nie powiodło się');
  });
});

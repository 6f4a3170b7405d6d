import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, buildURL, interpret, setUnauthorizedHandler } from './api';

afterEach(() => setUnauthorizedHandler(null));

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

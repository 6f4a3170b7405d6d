import { describe, expect, it } from 'vitest';
import { readParams, withParam } from './urlstate';

describe('readParams', () => {
  it.each([
    ['', { cmd: null, settings: null, popout: false }],
    ['?cmd', { cmd: '', settings: null, popout: false }],
    ['?cmd=arch&settings=twofa', { cmd: 'arch', settings: 'twofa', popout: false }],
    ['?settings=', { cmd: null, settings: 'general', popout: false }],
    ['?lane=screener&popout=1', { cmd: null, settings: null, popout: true }],
  ])('%s', (search, want) => {
    expect(readParams(search)).toEqual(want);
  });
});

describe('withParam', () => {
  it.each([
    ['', 'settings', 'general', '?settings=general'],
    ['?lane=screener', 'settings', 'twofa', '?lane=screener&settings=twofa'],
    ['?settings=general&lane=screener', 'settings', null, '?lane=screener'],
    ['?settings=general', 'settings', null, ''],
    ['?cmd=a', 'cmd', 'move to', '?cmd=move+to'],
  ])('%s with %s=%s', (search, key, value, want) => {
    expect(withParam(search, key, value)).toBe(want);
  });
});

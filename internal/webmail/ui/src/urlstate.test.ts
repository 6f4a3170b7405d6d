import { describe, expect, it } from 'vitest';
import { readParams, withParam } from './urlstate';

describe('readParams', () => {
  it.each([
    ['', { cmd: null, settings: null, popout: false, lane: null, view: null }],
    ['?cmd', { cmd: '', settings: null, popout: false, lane: null, view: null }],
    ['?cmd=arch&settings=twofa', { cmd: 'arch', settings: 'twofa', popout: false, lane: null, view: null }],
    ['?settings=', { cmd: null, settings: 'general', popout: false, lane: null, view: null }],
    ['?lane=screener&popout=1', { cmd: null, settings: null, popout: true, lane: 'screener', view: null }],
    ['?view=contacts', { cmd: null, settings: null, popout: false, lane: null, view: 'contacts' }],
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

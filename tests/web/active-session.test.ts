// Which tab a window shows: its own pick, then what it showed before in the project, then the
// host's selected session, then the newest tab; a name that is not a tab of the project is passed over.
import { describe, expect, it } from 'vitest';
import { chooseActiveSession } from '../../web/src/active-session.ts';

describe('the active session', () => {
  const tabs = ['a', 'b', 'c'];
  it.each([
    // picked, remembered, selected, tabs, shown
    ['b', 'a', 'c', tabs, 'b'],
    [null, 'a', 'c', tabs, 'a'],
    [null, null, 'a', tabs, 'a'],
    [null, null, null, tabs, 'c'],
    ['new', 'a', 'c', tabs, 'a'],
    ['gone', 'gone', 'b', tabs, 'b'],
    ['gone', null, 'other-project', tabs, 'c'],
    ['a', 'a', 'a', [], null],
  ] as const)('picked %s, remembered %s, selected %s among %j: %s', (picked, remembered, selected, list, shown) => {
    expect(chooseActiveSession({ picked, remembered, selected, tabs: list })).toBe(shown);
  });
});

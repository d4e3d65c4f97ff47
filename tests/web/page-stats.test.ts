// The page's running report: output bytes in UTF-8, events, and each key's time to the first
// output after it; a line only when something changed.
import { describe, expect, it } from 'vitest';
import { PageStats } from '../../web/src/page-stats.ts';

describe('page stats', () => {
  it('counts bytes and key echoes, and reports only changes', () => {
    let now = 0;
    const stats = new PageStats(() => now, () => 1234);
    expect(stats.report('s1')).toBeNull();
    for (let i = 0; i < 4; i++) {
      stats.keyDown();
      now += 1;
    }
    now = 10;
    stats.output('ab'); // the first two keys: 10 and 9 ms
    now = 20;
    stats.output('é👍x'); // the last two: 18 and 17 ms; "x" answers no key
    expect(stats.report('s1')).toBe('page bytes=9 frames=2 keys=4 p50=17.00ms p99=18.00ms session=s1 at=1234');
    expect(stats.report('s1')).toBeNull();
    stats.output('');
    expect(stats.report('s1')).toBeNull();
    stats.output('z');
    expect(stats.report('s1')).toMatch(/^page bytes=10 frames=4 keys=4 /);
  });
});

import { describe, expect, test } from 'vitest';
import { compareVersions, decideMode, parseVersion } from '../src/version';

describe('parseVersion', () => {
  test.each([
    ['1.4.2', [1, 4, 2]],
    ['1.4.2-beta.3', [1, 4, 2]],
    ['2.1', [2, 1, 0]],
    ['7', [7, 0, 0]],
    ['1.2.3.4', [1, 2, 3]],
    ['1.2.3rc', [1, 2, 3]],
    [' +1. 2.-3', [1, 2, NaN]], // cut at the first "-" leaves an empty third piece
    ['1.10.0', [1, 10, 0]],
    ['010.2.0', [10, 2, 0]],
    ['v1.0.0', [NaN, 0, 0]],
    ['1.x.0', [1, NaN, 0]],
    ['1..0', [1, NaN, 0]],
    ['', [NaN, 0, 0]],
  ])('%j -> %j', (text, parts) => {
    expect(parseVersion(text)).toEqual(parts);
  });
});

describe('compareVersions', () => {
  test.each([
    ['1.2.0', '1.10.0', -8],
    ['2.0.0', '1.9.9', 1],
    ['1.2', '1.2.0', 0],
    ['1.2.0-rc.1', '1.2.0', 0],
    ['1.2.3', '1.2.1', 2],
    ['1.0.0', '1.0.0+build', 0],
    ['2.0.0', 'v1.0.0', NaN],
    ['1.x.0', '1.2.0', NaN],
    ['1.0.x', '2.0.0', -1], // decided by the major number before the unreadable patch
  ])('%s vs %s -> %d', (a, b, diff) => {
    expect(compareVersions(a, b)).toBe(diff);
  });
});

describe('mode decision', () => {
  test.each([
    [null, '1.0.0', 'fresh'],
    [null, '', 'fresh'],
    ['1.2.0', '1.10.0', 'update'],
    ['2.0.0', '1.9.9', 'current'],
    ['1.2', '1.2.0', 'current'],
    ['1.2.0-rc.1', '1.2.0', 'current'],
    ['1.2.0', '1.2.0', 'current'],
    ['1.1.9', '1.2.0', 'update'],
    ['v1.0.0', '1.0.0', 'update'],
    ['1.0.0', 'v1.0.0', 'update'],
    ['', '1.0.0', 'update'],
  ])('installed %j, available %j -> %s', (installed, available, mode) => {
    expect(decideMode(installed, available, true)).toBe(mode);
  });
});

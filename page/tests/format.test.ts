import { describe, expect, test } from 'vitest';
import { formatBytes, formatDuration } from '../src/format';

describe('formatBytes', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [1024 ** 3 - 1, '1024.0 MB'],
    [1024 ** 3, '1.00 GB'],
    [1610612736, '1.50 GB'],
    [3 * 1024 ** 4, '3072.00 GB'],
  ])('%d bytes -> %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatDuration', () => {
  test.each([
    [0, '0s'],
    [0.4, '0s'],
    [59.99, '59s'],
    [60, '1m 0s'],
    [125.9, '2m 5s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [90061, '25h 1m'],
    [-1, '--'],
    [-0.001, '--'],
    [NaN, '--'],
    [Infinity, '--'],
    [-Infinity, '--'],
  ])('%d s -> %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

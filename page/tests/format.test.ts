import { describe, expect, test } from 'vitest';
import { countOf, formatBytes, formatDuration } from '../src/format';
import byteCases from './formatBytes.cases.json';

describe('formatBytes', () => {
  // Ties round up (1280 B is 1.25 KB: "1.3 KB"); the native side reads the same table.
  test.each(byteCases.cases as [number, string][])('%d bytes -> %s', (n, text) => {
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

describe('countOf', () => {
  test.each([
    [0, '0 files'],
    [1, '1 file'],
    [2, '2 files'],
    [12345, '12,345 files'],
  ])('%d -> %s', (n, text) => {
    expect(countOf(n, 'file', 'files')).toBe(text);
  });
});

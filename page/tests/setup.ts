// Before every test file: the limits of the waits.
import { configure } from '@testing-library/svelte';
import { vi } from 'vitest';

/**
 * A wait polls until what it waits for has happened; its limit only ends a test that would
 * otherwise hang, and never measures the machine. The libraries' own default (one second)
 * is short enough for a machine busy with other work to run into, so every wait of Testing
 * Library (`findBy…`, `waitFor`) and of Vitest (`vi.waitFor`, `vi.waitUntil`) gets this one
 * unless a test names its own.
 */
export const WAIT_LIMIT_MS = 20_000;

configure({ asyncUtilTimeout: WAIT_LIMIT_MS });

type WaitOptions = number | { timeout?: number; interval?: number } | undefined;
const withLimit = (options: WaitOptions) =>
  typeof options === 'number' ? { timeout: options } : { timeout: WAIT_LIMIT_MS, ...options };

// Vitest has no setting for these defaults; the originals are kept once per worker, so a
// second test file in the same worker does not wrap the wrapper.
const originals = ((globalThis as { __velmarWaits?: Pick<typeof vi, 'waitFor' | 'waitUntil'> })
  .__velmarWaits ??= { waitFor: vi.waitFor, waitUntil: vi.waitUntil });
vi.waitFor = (callback, options) => originals.waitFor(callback, withLimit(options));
vi.waitUntil = (callback, options) => originals.waitUntil(callback, withLimit(options));

import { afterEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../src/bridge';
import {
  FALLBACK_STUDIO_URL,
  InstallerState,
  nextStep,
  type Mode,
  type Step,
} from '../src/state.svelte';
import { FakeHost } from './fakeHost';
import { storeFields } from './storeFields';

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

test('a new store holds the initial values', () => {
  expect(storeFields(new InstallerState())).toEqual({
    step: 'welcome',
    mode: 'fresh',
    installedVersion: null,
    availableVersion: '',
    studioRunning: false,
    envHasProviderKey: false,
    licenseScrolledToBottom: false,
    selectedProvider: 'anthropic',
    apiKey: '',
    downloadedBytes: 0,
    totalBytes: 0,
    bytesPerSec: 0,
    downloadError: null,
    retryAttempt: 0,
    retryMax: 0,
    retryDelaySecs: 0,
    downloadPath: '',
    extractEntriesDone: 0,
    services: [],
    launchStage: 'idle',
    waitDeadlineExtensions: 0,
    stuckServices: [],
    launchUnreachableReason: null,
    error: null,
    previousVersion: null,
    rolledBackFrom: null,
    failedTools: [],
    openFailure: null,
  });
});

describe('derived values', () => {
  test.each([
    // downloaded, total, percent
    [0, 0, 0],
    [500, 0, 0],
    [0, 1000, 0],
    [5, 1000, 1], // 0.5 % rounds up
    [4, 1000, 0],
    [125, 1000, 13], // 12.5 % rounds up
    [1, 3, 33],
    [2, 3, 67],
    [999, 1000, 100],
    [1000, 1000, 100],
    // Exact halves that floating point puts just below .5.
    [29, 200, 15],
    [57, 200, 29],
    [115, 200, 58],
    [29 * 2 ** 45, 200 * 2 ** 45, 15], // past 2^53 / 200, where d × 200 is no longer exact
  ])('progressPercent of %d / %d is %d', (downloaded, total, percent) => {
    const s = new InstallerState();
    s.downloadedBytes = downloaded;
    s.totalBytes = total;
    expect(s.progressPercent).toBe(percent);
  });

  test.each([
    // downloaded, total, rate, eta
    [0, 0, 0, '--'],
    [0, 1000, 0, '--'], // before the first progress record
    [0, 0, 500, '--'],
    [0, 3000, 1000, '3s'],
    [1000, 126_000, 1000, '2m 5s'],
    [0, 3725 * 1024, 1024, '1h 2m'],
    [100, 100, 1000, '0s'],
  ])('etaStr for %d of %d at %d B/s is %s', (downloaded, total, rate, eta) => {
    const s = new InstallerState();
    s.downloadedBytes = downloaded;
    s.totalBytes = total;
    s.bytesPerSec = rate;
    expect(s.etaStr).toBe(eta);
  });

  test('speedStr and isRetrying follow their inputs', () => {
    const s = new InstallerState();
    expect(s.speedStr).toBe('0 B/s');
    expect(s.isRetrying).toBe(false);
    s.bytesPerSec = 1536;
    s.retryAttempt = 2;
    expect(s.speedStr).toBe('1.5 KB/s');
    expect(s.isRetrying).toBe(true);
    s.retryAttempt = 0;
    expect(s.isRetrying).toBe(false);
  });
});

describe('step machine', () => {
  function walk(mode: Mode, envHasProviderKey: boolean): Step[] {
    const s = new InstallerState();
    s.mode = mode;
    s.envHasProviderKey = envHasProviderKey;
    const path: Step[] = [s.step];
    while (s.step !== 'launch') {
      s.advanceStep();
      path.push(s.step);
    }
    s.advanceStep();
    path.push(s.step);
    return path;
  }

  test.each([
    ['fresh', false, ['welcome', 'license', 'api-keys', 'download', 'extract', 'launch', 'launch']],
    ['fresh', true, ['welcome', 'license', 'api-keys', 'download', 'extract', 'launch', 'launch']],
    ['update', true, ['welcome', 'download', 'extract', 'launch', 'launch']],
    ['update', false, ['welcome', 'api-keys', 'download', 'extract', 'launch', 'launch']],
    ['current', false, ['welcome', 'launch', 'launch']],
    ['current', true, ['welcome', 'launch', 'launch']],
  ] as const)('mode %s, provider key %s', (mode, hasKey, path) => {
    expect(walk(mode, hasKey)).toEqual(path);
  });

  test('steps set directly move on by the same table', () => {
    // "Set API key" on the Launch screen goes back to api-keys, which leads to a new download.
    expect(nextStep('api-keys', 'current', true)).toBe('download');
    // "Reinstall" from an up-to-date Welcome screen.
    expect(nextStep('download', 'current', false)).toBe('extract');
  });
});

describe('openStudioUi', () => {
  test('opens the URL that playground_url answers', async () => {
    const host = new FakeHost({
      playground_url: () => 'http://localhost:15333',
      'opener.open_url': () => null,
    });
    await new InstallerState().openStudioUi();
    expect(host.last('opener.open_url').args).toEqual({ url: 'http://localhost:15333' });
  });

  test('falls back to the default address; a failing browser is answered, not thrown', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const host = new FakeHost({
      playground_url: () => {
        throw 'Failed to read velmar.yml: permission denied';
      },
      'opener.open_url': () => {
        throw 'no browser';
      },
    });
    const store = new InstallerState();
    await expect(store.openStudioUi()).resolves.toBe(false);
    expect(host.last('opener.open_url').args).toEqual({ url: FALLBACK_STUDIO_URL });
    expect(FALLBACK_STUDIO_URL).toBe('http://localhost:15200');
    expect(store.openFailure).toEqual({ url: FALLBACK_STUDIO_URL, error: 'no browser' });
  });

  test.each([
    ['opens', () => null, ['playground_url', 'opener.open_url', 'exit_installer'], null],
    [
      'cannot open',
      () => {
        throw 'no browser';
      },
      ['playground_url', 'opener.open_url'],
      { url: 'http://localhost:15200', error: 'no browser' },
    ],
  ])('openStudioUiAndExit when the browser %s', async (_, open, calls, failure) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const host = new FakeHost({
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': open,
      exit_installer: () => {
        throw 'cannot exit';
      },
    });
    const store = new InstallerState();
    await expect(store.openStudioUiAndExit()).resolves.toBeUndefined();
    // Nothing opened: the installer stays, with the address to copy.
    expect(host.commands()).toEqual(calls);
    expect(store.openFailure).toEqual(failure);
    expect(store.leaving).toBe(false);
  });
});

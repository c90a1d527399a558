import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../src/bridge';
import { DEFAULT_MANIFEST_URL } from '../src/config';
import { cleanDownloadError, downloadTargetPath, InvalidDigestError } from '../src/download';
import Download from '../src/screens/Download.svelte';
import { InstallerState } from '../src/state.svelte';
import { FakeHost, settle, type Script } from './fakeHost';
import { storeFields } from './storeFields';
import table from './decisions.cases.json';

/** The failure views' texts and what "Try Again" calls, shared with the terminal's tests. */
const { texts, tryAgain: tryAgainCases } = table.downloadFailure;
const tryAgainCalls = (downloadStarted: boolean) =>
  tryAgainCases.find((c) => c.downloadStarted === downloadStarted)!.calls;

const DIGEST = 'a1b2c3d4e5f6' + '0123456789abcdef'.repeat(3) + '01234567';
const URL_ZST = 'https://download.velmar.studio/studio/1.4.2/velmar-studio-linux-x64.tar.zst';
const TARGET = '/tmp/velmar-studio-linux-x64-a1b2c3d4e5f6.tar.zst';

function manifest(
  platforms: Record<string, unknown> = { 'linux-x64': { url: URL_ZST, sha256: DIGEST, size: 10 } },
) {
  return { version: '1.4.2', platforms };
}

function hostWith(overrides: Record<string, Script> = {}): FakeHost {
  return new FakeHost({
    current_platform: () => 'linux-x64',
    fetch_manifest: () => manifest(),
    'path.temp_dir': () => '/tmp',
    delete_partial: () => null,
    ...overrides,
  });
}

function show(prepare: (store: InstallerState) => void = () => {}) {
  const store = new InstallerState();
  store.step = 'download';
  store.availableVersion = '1.4.2';
  prepare(store);
  const view = render(Download, { store });
  return { store, ...view };
}

const shown = (testid: string) =>
  screen.queryByTestId(testid)?.textContent?.replace(/\s+/g, ' ').trim();
const subtitle = () => shown('download-subtitle');
/** An error box as [title, text]. */
const box = (testid: string) => {
  const el = screen.queryByTestId(testid);
  return el
    ? [el.querySelector('.error-title')?.textContent, el.querySelector('.error-body')?.textContent]
    : undefined;
};
const bar = () => screen.queryByRole('progressbar');
const tryAgain = () =>
  screen.queryByRole('button', { name: 'Try Again' }) as HTMLButtonElement | null;

/** Waits until the `nth` download has been asked for and gives its call. */
async function downloading(host: FakeHost, nth = 1) {
  const calls = () => host.calls.filter((c) => c.cmd === 'download_file');
  await vi.waitFor(() => expect(calls().length).toBeGreaterThanOrEqual(nth));
  return calls()[nth - 1];
}

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe('downloadTargetPath', () => {
  test.each([
    ['https://d/a/velmar.tar.zst', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tar.zst'],
    ['https://d/a/velmar.zip', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.zip'],
    ['https://d/a/velmar.tzst', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tzst'],
    ['https://d/a/velmar.tgz', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tgz'],
    ['https://d/a/velmar.tar.gz', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tar.gz'],
    ['https://d/a/velmar.tar.bz2', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tar.gz'],
    ['https://d/a/velmar.zip?token=1', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tar.gz'],
    ['https://d/a/velmar', '/tmp/velmar-studio-macos-arm-a1b2c3d4e5f6.tar.gz'],
  ])('%s lands on %s', (url, path) => {
    expect(downloadTargetPath('/tmp', 'macos-arm', url, DIGEST)).toBe(path);
  });

  test('upper-case digits are hexadecimal too', () => {
    expect(downloadTargetPath('/t', 'macos-arm', 'x.zip', 'ABCDEF012345' + '0'.repeat(52))).toBe(
      '/t/velmar-studio-macos-arm-ABCDEF012345.zip',
    );
  });

  test.each([
    ['a path', '../../../../home/user/.zshrc'],
    ['a separator inside', 'a1b2c3/../..' + '0'.repeat(52)],
    ['too short', 'a1b2c3d4e5f'],
    ['empty', ''],
    ['not hexadecimal', 'g'.repeat(64)],
    ['a leading blank', ' a1b2c3d4e5f6' + '0'.repeat(51)],
    ['not a string', null],
  ])('a digest that is %s is refused', (_what, digest) => {
    expect(() => downloadTargetPath('/tmp', 'macos-arm', 'x.zip', digest)).toThrow(
      new InvalidDigestError('macos-arm'),
    );
    expect(new InvalidDigestError('macos-arm').message).toBe(
      'The release manifest has an invalid checksum for platform: macos-arm',
    );
  });
});

describe('cleanDownloadError', () => {
  test.each([
    [null, ''],
    ['', ''],
    [
      'Download failed after 6 attempts: HTTP request failed: 503 Service Unavailable',
      '503 Service Unavailable',
    ],
    [
      'Download failed after 6 attempts: HTTP request failed: builder error',
      'Could not connect to the download server.',
    ],
    ['HTTP request failed:   builder error', 'Could not connect to the download server.'],
    ['Download failed after 1 attempts:stall timeout', 'stall timeout'],
    ['builder error', 'Could not connect to the download server.'],
    ['builder error, retry', 'builder error, retry'],
    ['Could not write: HTTP request failed: reset', 'Could not write: HTTP request failed: reset'],
    ['Download failed after many attempts: x', 'Download failed after many attempts: x'],
    // Each prefix once, in order: a second one stays.
    ['HTTP request failed: HTTP request failed: x', 'HTTP request failed: x'],
    [
      'HTTP request failed: Download failed after 2 attempts: x',
      'Download failed after 2 attempts: x',
    ],
  ])('%j is shown as %j', (text, shownText) => {
    expect(cleanDownloadError(text)).toBe(shownText);
  });
});

describe('first attempt', () => {
  test('resolves, downloads into the temporary directory, verifies after the verifying frame, moves on', async () => {
    const host = hostWith();
    const { store } = show();
    const call = await downloading(host);

    expect(host.last('fetch_manifest').args).toEqual({ url: DEFAULT_MANIFEST_URL });
    expect(call.args).toEqual({
      url: URL_ZST,
      dest: TARGET,
      onProgress: { __channel: expect.any(Number) },
    });
    expect(store.downloadPath).toBe(TARGET);
    expect(store.downloadPlatform).toBe('linux-x64');

    host.send(
      call,
      'onProgress',
      { type: 'progress', downloaded: 512, total: 1024, bytes_per_sec: 2048 },
      { type: 'done' },
    );
    host.end(call, 'onProgress');
    host.reply('download_file', null);
    await settle();

    // The verifying state is on screen before the (blocking) check is asked for.
    expect(subtitle()).toBe('Verifying download integrity…');
    expect(shown('download-status')).toBe('Verifying checksum…');
    expect(bar()?.getAttribute('aria-valuenow')).toBe('100');
    expect(host.commands()).not.toContain('verify_sha256');

    await vi.waitFor(() => host.last('verify_sha256'));
    expect(host.last('verify_sha256').args).toEqual({ path: TARGET, expectedHash: DIGEST });
    host.reply('verify_sha256', true);
    await settle();
    expect(store.step).toBe('extract');
  });

  test('before the first record: empty bar, 0%, 0 B/s, --', async () => {
    const host = hostWith();
    show();
    await downloading(host);
    expect(subtitle()).toBe('Downloading version 1.4.2…');
    const progress = bar()!;
    expect([
      progress.getAttribute('aria-valuemin'),
      progress.getAttribute('aria-valuemax'),
      progress.getAttribute('aria-valuenow'),
    ]).toEqual(['0', '100', '0']);
    expect((progress.firstElementChild as HTMLElement).style.width).toBe('0%');
    expect(shown('download-status')).toBe('0% · 0 B/s · ETA --');
    expect(tryAgain()).toBeNull();
  });

  test('without a known version the subtitle names the version fetched here', async () => {
    let answer: (() => void) | null = null;
    const host = hostWith({
      fetch_manifest: () => new Promise((resolve) => (answer = () => resolve(manifest()))),
    });
    show((s) => (s.availableVersion = ''));
    await vi.waitFor(() => expect(answer).not.toBeNull());
    expect(subtitle()).toBe('Resolving latest version…');
    answer!();
    await downloading(host);
    expect(subtitle()).toBe('Downloading version 1.4.2…');
  });

  test('records: progress, a retry notice that the next progress removes, done', async () => {
    const host = hostWith();
    const { store } = show();
    const call = await downloading(host);

    host.send(call, 'onProgress', {
      type: 'progress',
      downloaded: 256 * 1024,
      total: 1024 * 1024,
      bytes_per_sec: 128 * 1024,
    });
    await settle();
    expect(shown('download-status')).toBe('25% · 256.0 KB of 1.0 MB · 128.0 KB/s · ETA 6s');
    expect(bar()?.getAttribute('aria-valuenow')).toBe('25');

    host.send(call, 'onProgress', {
      type: 'retrying',
      attempt: 2,
      max_attempts: 5,
      delay_secs: 4,
      error: 'stalled: no data for 30 s',
    });
    await settle();
    expect(shown('download-status')).toBe('Retry 2 of 5 in 4 s');
    expect(document.body.textContent).not.toContain('stalled');
    expect([store.retryAttempt, store.retryMax, store.retryDelaySecs]).toEqual([2, 5, 4]);

    host.send(call, 'onProgress', {
      type: 'progress',
      downloaded: 512 * 1024,
      total: 1024 * 1024,
      bytes_per_sec: 64 * 1024,
    });
    await settle();
    expect(store.retryAttempt).toBe(0);
    expect(shown('download-status')).toBe('50% · 512.0 KB of 1.0 MB · 64.0 KB/s · ETA 8s');

    host.send(
      call,
      'onProgress',
      { type: 'progress', downloaded: 1000, total: 0, bytes_per_sec: 0 },
      { type: 'done' },
    );
    await settle();
    expect(store.downloadedBytes).toBe(store.totalBytes);
  });

  test.each([
    ['an error record', true],
    ['a rejected call', false],
  ])('%s shows the cleaned error and offers Try Again', async (_how, viaRecord) => {
    const host = hostWith();
    const { store } = show();
    const call = await downloading(host);
    const message = 'Download failed after 6 attempts: HTTP request failed: 404 Not Found';
    if (viaRecord) host.send(call, 'onProgress', { type: 'error', message });
    host.fail('download_file', message);
    await settle();

    expect(store.downloadError).toBe(message);
    expect(subtitle()).toBe('Download failed. Check your connection and try again.');
    expect(box('download-error')).toEqual(['Download failed', '404 Not Found']);
    expect(bar()).toBeNull();
    expect(tryAgain()?.disabled).toBe(false);
    expect(host.commands()).not.toContain('verify_sha256');
    expect(store.step).toBe('download');
  });

  test('a destination without room is shown as it stands, with no retry notice', async () => {
    const host = hostWith();
    const { store } = show();
    const call = await downloading(host);
    const message =
      'Not enough disk space in /tmp: the download needs 1.56 GB more but only 1.00 GB is free';
    host.send(call, 'onProgress', { type: 'error', message });
    host.fail('download_file', message);
    await settle();

    expect(store.retryAttempt).toBe(0);
    expect(box('download-error')).toEqual(['Download failed', message]);
    expect(screen.queryByText(/retrying/)).toBeNull();
    expect(tryAgain()?.disabled).toBe(false);
    expect(host.commands()).not.toContain('verify_sha256');
  });

  test('a checksum mismatch', async () => {
    const host = hostWith({ download_file: () => null, verify_sha256: () => false });
    const { store } = show();
    await vi.waitFor(() => expect(store.downloadError).not.toBeNull());
    expect(box('download-error')).toEqual([texts.failed, texts.mismatch]);
    // Not the connection: the release or its manifest is the likelier cause.
    expect(subtitle()).toBe('Download failed.');
    expect(tryAgain()).not.toBeNull();
    expect(host.commands()).toContain('verify_sha256');
    expect(store.step).toBe('download');
  });

  test.each<[string, Record<string, Script>, string, string[], boolean]>([
    [
      'an unsupported platform',
      { current_platform: () => 'unsupported' },
      texts.unsupported,
      ['current_platform'],
      false,
    ],
    [
      'no manifest entry',
      {
        fetch_manifest: () => manifest({ 'macos-arm': { url: URL_ZST, sha256: DIGEST, size: 1 } }),
      },
      texts.noEntry.replace('{platform}', 'linux-x64'),
      ['current_platform', 'fetch_manifest'],
      false,
    ],
    [
      'an inherited name only',
      { current_platform: () => 'constructor' },
      'No download available for platform: constructor',
      ['current_platform', 'fetch_manifest'],
      false,
    ],
    [
      'a digest that is no digest',
      {
        fetch_manifest: () =>
          manifest({ 'linux-x64': { url: URL_ZST, sha256: '../../../x/' + DIGEST, size: 1 } }),
      },
      'The release manifest has an invalid checksum for platform: linux-x64',
      ['current_platform', 'fetch_manifest', 'path.temp_dir'],
      true,
    ],
  ])(
    '%s: "Could not resolve download" and no download',
    async (_what, overrides, message, calls, offersTryAgain) => {
      const host = hostWith(overrides);
      const { store } = show();
      await vi.waitFor(() =>
        expect(box('resolve-error')).toEqual([texts.unresolved, message]),
      );
      await settle();
      expect(host.commands()).toEqual(calls);
      expect(subtitle()).toBe('Download failed. Check your connection and try again.');
      // No build for this machine: trying again cannot help, and the road ends here.
      expect(tryAgain() !== null).toBe(offersTryAgain);
      expect(store.downloadError).toBeNull();
    },
  );

  test('the failures after which no Try Again is offered are those of the shared table', () => {
    expect(table.downloadFailure.noTryAgainAfter).toEqual(['unsupported', 'noEntry']);
  });

  test('a failing command shows its text unchanged', async () => {
    hostWith({
      fetch_manifest: () => {
        throw 'Failed to fetch manifest: HTTP 503 Service Unavailable';
      },
    });
    show();
    await vi.waitFor(() =>
      expect(box('download-error')).toEqual([
        'Download failed',
        'Failed to fetch manifest: HTTP 503 Service Unavailable',
      ]),
    );
  });
});

describe('Try Again', () => {
  test('when no download was started, asks for the platform and the manifest again', async () => {
    // The server was down: the manifest could not be fetched, so no platform was remembered.
    let serverUp = false;
    const host = hostWith({
      fetch_manifest: () => {
        if (!serverUp) throw 'Failed to fetch manifest: error sending request';
        return manifest();
      },
    });
    const { store } = show((s) => (s.availableVersion = ''));
    await vi.waitFor(() =>
      expect(box('download-error')).toEqual([
        'Download failed',
        'Failed to fetch manifest: error sending request',
      ]),
    );

    // Still down: the same view, never an empty platform.
    await fireEvent.click(tryAgain()!);
    await vi.waitFor(() => expect(tryAgain()?.disabled).toBe(false));
    expect(box('download-error')).toEqual([
      'Download failed',
      'Failed to fetch manifest: error sending request',
    ]);
    expect(host.commands()).toEqual([
      'current_platform',
      'fetch_manifest',
      ...tryAgainCalls(false),
    ]);

    serverUp = true;
    await fireEvent.click(tryAgain()!);
    const call = await downloading(host);
    expect(call.args.dest).toBe(TARGET);
    expect(store.downloadPlatform).toBe('linux-x64');
    expect(document.body.textContent).not.toContain('platform: ');
  });

  test('an unsupported platform ends the road with its error and asks nothing again', async () => {
    const host = hostWith({ current_platform: () => 'unsupported' });
    const { store } = show();
    await vi.waitFor(() =>
      expect(box('resolve-error')).toEqual([
        'Could not resolve download',
        'This OS/architecture is not supported by Velmar Studio.',
      ]),
    );
    await settle();
    expect(tryAgain()).toBeNull();
    expect(host.commands()).toEqual(['current_platform']);
    expect(store.downloadError).toBeNull();
  });

  test('deletes the partial file, downloads again with the same platform, verifies and moves on', async () => {
    const host = hostWith();
    const { store } = show();
    const first = await downloading(host);
    host.send(first, 'onProgress', {
      type: 'error',
      message: 'Download failed after 6 attempts: stalled',
    });
    host.fail('download_file', 'Download failed after 6 attempts: stalled');
    await settle();

    host.script('fetch_manifest', () =>
      manifest({ 'linux-x64': { url: 'https://d/v.zip', sha256: DIGEST.toUpperCase(), size: 1 } }),
    );
    host.script('current_platform', () => {
      throw 'must not be asked again';
    });
    await fireEvent.click(tryAgain()!);
    expect(tryAgain()!.disabled).toBe(true); // a second press would start a second download
    expect(box('download-error')).toEqual(['Download failed', 'stalled']); // kept until the download starts
    const second = await downloading(host, 2);
    expect(host.last('delete_partial').args).toEqual({ platform: 'linux-x64' });
    const afterFirst = host.commands().slice(host.commands().indexOf('download_file') + 1);
    expect(afterFirst.filter((c) => !c.startsWith('path.'))).toEqual(tryAgainCalls(true));
    expect(second.args.dest).toBe('/tmp/velmar-studio-linux-x64-A1B2C3D4E5F6.zip');
    expect(store.downloadError).toBeNull();
    expect(shown('download-status')).toBe('0% · 0 B/s · ETA --');

    host.reply('download_file', null);
    await vi.waitFor(() => host.last('verify_sha256'));
    expect(host.last('verify_sha256').args.expectedHash).toBe(DIGEST.toUpperCase());
    host.reply('verify_sha256', true);
    await settle();
    expect(store.step).toBe('extract');
    expect(host.commands().filter((c) => c === 'download_file')).toHaveLength(2);
  });

  test('records of an earlier attempt do not reach a later one', async () => {
    const host = hostWith();
    const { store } = show();
    const first = await downloading(host);
    host.fail('download_file', 'Download failed after 6 attempts: reset');
    await settle();
    await fireEvent.click(tryAgain()!);
    await downloading(host, 2);

    host.send(first, 'onProgress', { type: 'error', message: 'late error of the first attempt' });
    await settle();
    expect(store.downloadError).toBeNull();
  });

  test('no entry on retry shows the "Download failed" box', async () => {
    const host = hostWith();
    show();
    await downloading(host);
    host.fail('download_file', 'boom');
    await settle();
    host.script('fetch_manifest', () => manifest({}));
    await fireEvent.click(tryAgain()!);
    await vi.waitFor(() =>
      expect(box('download-error')).toEqual([
        'Download failed',
        'No download available for platform: linux-x64',
      ]),
    );
    expect(box('resolve-error')).toBeUndefined();
  });
});

describe('bytes and a silent server', () => {
  test('the sizes appear once the total is known; 5 s without a byte says the server is silent', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const host = hostWith();
      show();
      const call = await downloading(host);
      expect(shown('download-status')).toBe('0% · 0 B/s · ETA --');
      const progress = (downloaded: number) =>
        host.send(call, 'onProgress', {
          type: 'progress',
          downloaded,
          total: 187_654_321,
          bytes_per_sec: 2_000_000,
        });

      progress(12_897_485);
      await settle();
      expect(shown('download-status')).toBe('7% · 12.3 MB of 179.0 MB · 1.9 MB/s · ETA 1m 27s');

      vi.advanceTimersByTime(4_900);
      await settle();
      expect(shown('download-status')).toContain('1.9 MB/s');
      // A record without new bytes does not count as the server speaking.
      progress(12_897_485);
      vi.advanceTimersByTime(200);
      await settle();
      expect(shown('download-status')).toBe('7% · 12.3 MB of 179.0 MB · Waiting for the server…');

      progress(13_000_000);
      await settle();
      expect(shown('download-status')).toBe('7% · 12.4 MB of 179.0 MB · 1.9 MB/s · ETA 1m 27s');
    } finally {
      vi.useRealTimers();
    }
  });

  test('before the first byte the silence counts too, and the status line is a polite live region', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const host = hostWith();
      show();
      await downloading(host);
      vi.advanceTimersByTime(5_000);
      await settle();
      expect(shown('download-status')).toBe('0% · Waiting for the server…');
      expect(screen.getByTestId('download-status').getAttribute('aria-live')).toBe('polite');
    } finally {
      vi.useRealTimers();
    }
  });
});

test('work of a left screen never reaches the store', async () => {
  const host = hostWith();
  const { store, unmount } = show();
  const call = await downloading(host);
  const before = storeFields(store);
  unmount();

  host.send(
    call,
    'onProgress',
    { type: 'progress', downloaded: 5, total: 10, bytes_per_sec: 1 },
    { type: 'error', message: 'x' },
  );
  host.reply('download_file', null);
  await settle();
  await new Promise((r) => setTimeout(r, 50));
  expect(storeFields(store)).toEqual(before);
  expect(host.commands()).not.toContain('verify_sha256');
});

describe('the manifest fetched again on this screen', () => {
  const startAgain = () => screen.queryByRole('button', { name: texts.startAgain });

  test('the first try fetches it again, as the shared table says', async () => {
    const host = hostWith();
    show();
    await downloading(host);
    expect(host.commands().slice(0, 2)).toEqual(table.downloadFailure.firstTry.calls);
  });

  test.each([
    ['older than shown', null, '2.0.0', '1.0.0', texts.olderThanShown],
    ['older than installed (Reinstall)', '2.0.0', '1.0.0', '1.0.0', texts.olderThanInstalled],
  ])('%s: refused, nothing downloaded, Start Again offered', async (_what, installed, shownVersion, fetched, template) => {
    const host = hostWith({ fetch_manifest: () => ({ ...manifest(), version: fetched }) });
    const { store } = show((s) => {
      s.installedVersion = installed;
      s.availableVersion = shownVersion;
    });
    const restarted = vi.fn();
    store.onStartAgain = restarted;
    await vi.waitFor(() => expect(startAgain()).not.toBeNull());
    const text = template
      .replace('{fetched}', fetched)
      .replace('{shown}', shownVersion)
      .replace('{installed}', installed ?? '');
    expect(box('older-error')).toEqual([texts.older, text]);
    expect(subtitle()).toBe('Download stopped.');
    expect(tryAgain()).toBeNull();
    expect(host.commands()).toEqual(['current_platform', 'fetch_manifest']);
    await fireEvent.click(startAgain()!);
    expect(restarted).toHaveBeenCalledOnce();
  });

  test('a newer one goes on, and the screen names the version being installed', async () => {
    const host = hostWith({
      fetch_manifest: () => ({ ...manifest(), version: '3.0.0' }),
      verify_sha256: () => true,
    });
    const { store } = show((s) => {
      s.installedVersion = '2.0.0';
      s.availableVersion = '2.5.0';
    });
    await downloading(host);
    expect(subtitle()).toBe('Downloading version 3.0.0…');
    host.reply('download_file', null);
    await vi.waitFor(() => expect(store.step).toBe('extract'));
    expect(store.downloadVersion).toBe('3.0.0');
  });
});

describe('an update that fetches only changed files', () => {
  const withIndex = {
    url: URL_ZST,
    sha256: DIGEST,
    size: 301 * 1024 * 1024,
    index: { url: 'https://d/i', sha256: DIGEST, size: 10 },
    pack: { url: 'https://d/p', size: 300_000_000 },
  };
  const STAGED = '/home/u/.velmar/local.next';
  test.each([
    {
      name: 'a staged tree goes straight to the Install screen',
      mode: 'update' as const,
      outcome: { staged: STAGED, fallback: '', fetched: 3_200_000, full: 301_000_000 },
      delta: true,
      download: false,
    },
    {
      name: 'a fallback takes the full archive with one plain line',
      mode: 'update' as const,
      outcome: { staged: null, fallback: 'the server answered a range request with the whole pack', fetched: 0, full: 1 },
      delta: true,
      download: true,
    },
    { name: 'a fresh install takes the full archive', mode: 'fresh' as const, outcome: null, delta: false, download: true },
  ])('$name', async ({ mode, outcome, delta, download }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const host = hostWith({
      fetch_manifest: () => manifest({ 'linux-x64': withIndex }),
      install_dir: () => '/home/u/.velmar/local',
    });
    if (delta) host.pending('delta_update');
    const { store } = show((s) => (s.mode = mode));
    if (delta) {
      await vi.waitFor(() => host.last('delta_update'));
      expect(host.last('delta_update').args).toMatchObject({ entry: withIndex, installDir: '/home/u/.velmar/local' });
      host.send('delta_update', 'onProgress', {
        type: 'progress',
        downloaded: 1_000_000,
        total: Math.round(3.2 * 1024 * 1024),
        full: 301 * 1024 * 1024,
        bytes_per_sec: 1_000_000,
      });
      await settle();
      expect(shown('download-status')).toContain('3.2 MB of changes instead of 301.0 MB');
      host.end('delta_update', 'onProgress');
      host.reply('delta_update', outcome);
      await settle();
    }
    if (download) {
      await downloading(host);
      expect(store.stagedPath).toBe('');
      if (delta) expect(shown('download-note')).toBe('Downloading the full release instead.');
    } else {
      await vi.waitFor(() => expect(store.step).toBe('extract'));
      expect(store.stagedPath).toBe(STAGED);
      expect(host.commands()).not.toContain('download_file');
    }
    if (!delta) expect(host.commands()).not.toContain('delta_update');
  });

  test('its progress never goes backwards and names the changes only once they are known', async () => {
    const host = hostWith({
      fetch_manifest: () => manifest({ 'linux-x64': withIndex }),
      install_dir: () => '/home/u/.velmar/local',
    });
    host.pending('delta_update');
    show((s) => (s.mode = 'update'));
    await vi.waitFor(() => host.last('delta_update'));
    const seen: [string | null | undefined, string | undefined][] = [];
    const progress = async (downloaded: number, total: number) => {
      host.send('delta_update', 'onProgress', {
        type: 'progress',
        downloaded,
        total,
        full: 301 * 1024 * 1024,
        bytes_per_sec: 1000,
      });
      await settle();
      seen.push([bar()?.getAttribute('aria-valuenow'), shown('download-status')]);
    };
    await progress(17_600, 0); // the index: what changed is not known yet
    await progress(20_000, 80_000); // planned
    await progress(60_000, 80_000);
    await progress(70_000, 200_000); // files whose copy failed its check are fetched too
    await progress(200_000, 200_000);
    expect(seen.map(([percent]) => percent)).toEqual(['0', '25', '75', '75', '100']);
    expect(seen[0][1]).toBe('0% · 1000 B/s · ETA --');
    expect(seen[3][1]).toContain('75% · 195.3 KB of changes instead of 301.0 MB');
  });
});

import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../src/bridge';
import Install from '../src/screens/Install.svelte';
import { InstallerState } from '../src/state.svelte';
import { FakeHost, settle, type Script } from './fakeHost';
import { storeFields } from './storeFields';

const HOME = '/home/u/.velmar/local';
const ARCHIVE = '/tmp/velmar-studio-linux-x64-a1b2c3d4e5f6.tar.zst';
const TOOLS = ['ensure_claude_code', 'ensure_agent_browser_chrome', 'prewarm_agent_sdk'];

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

/** A host whose extraction and tools wait for the test; the rest is answered. */
function hostWith(overrides: Record<string, Script> = {}): FakeHost {
  return new FakeHost({
    'event.listen': () => null,
    'event.unlisten': () => null,
    install_dir: () => HOME,
    current_platform: () => 'linux-x64',
    create_desktop_entry: () => '/home/u/.local/share/applications/velmar-studio.desktop',
    write_installed: () => null,
    ...overrides,
  });
}

function show() {
  const store = new InstallerState();
  store.step = 'extract';
  store.downloadPath = ARCHIVE;
  store.availableVersion = '1.4.2';
  return { store, ...render(Install, { store }) };
}

const text = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, ' ').trim();
const rows = () =>
  screen.queryAllByTestId('tool-row').map((row) => ({
    name: text(row.querySelector('.row-name')),
    pip: text(row.querySelector('.pip')),
    error: text(row.querySelector('[role="alert"]')),
  }));
const prewarmLine = () => screen.queryByTestId('prewarm-line');

async function extracted(host: FakeHost): Promise<void> {
  await vi.waitFor(() => host.last('extract_archive'));
  host.reply('extract_archive', null);
  await vi.waitFor(() => expect(rows()).toHaveLength(3));
}

describe('extraction', () => {
  test('listens first, extracts the downloaded archive with a running count', async () => {
    const host = hostWith();
    const { store } = show();
    expect(screen.getByRole('status', { name: 'Installing' })).toBeTruthy();
    expect(screen.getByRole('heading').textContent).toBe('Installing…');
    expect(text(screen.getByTestId('extract-subtitle'))).toBe(
      'Extracting Velmar Studio files. This may take a moment.',
    );

    await vi.waitFor(() => host.last('extract_archive'));
    expect(host.commands()).toEqual(['event.listen', 'install_dir', 'extract_archive']);
    expect(host.last('event.listen').args).toEqual({ event: 'prewarm:progress' });
    const call = host.last('extract_archive');
    // The release is named, so that the extraction records it the moment its files are in.
    expect(call.args).toEqual({
      src: ARCHIVE,
      dest: HOME,
      version: '1.4.2',
      onProgress: { __channel: expect.any(Number) },
    });

    const counts: [number, string][] = [
      [1, 'Unpacking… 1 file'],
      [2, 'Unpacking… 2 files'],
      [12345, 'Unpacking… 12,345 files'],
    ];
    for (const [entries, line] of counts) {
      host.send(call, 'onProgress', { type: 'progress', entries_done: entries });
      await settle();
      expect(store.extractEntriesDone).toBe(entries);
      expect(text(screen.getByTestId('extract-subtitle'))).toBe(line);
    }
  });

  test('a tree the update of changed files built is put in place, not unpacked', async () => {
    const host = hostWith();
    const store = new InstallerState();
    store.step = 'extract';
    store.stagedPath = '/home/u/.velmar/local.next';
    render(Install, { store });
    await vi.waitFor(() => host.last('install_staged'));
    expect(text(screen.getByTestId('extract-subtitle'))).toBe('Putting the new files in place…');
    // Its one count is of no file unpacked.
    host.send('install_staged', 'onProgress', { type: 'progress', entries_done: 0 }, { type: 'done' });
    await settle();
    expect(text(screen.getByTestId('extract-subtitle'))).toBe('Putting the new files in place…');
    host.reply('install_staged', null);
    await vi.waitFor(() => expect(rows()).toHaveLength(3));
  });

  test.each([
    ['a rejected call', false],
    ['an error record', true],
  ])('a failure by %s: error view, no bundle, no tool, no marker', async (_how, viaRecord) => {
    const host = hostWith({ current_platform: () => 'macos-arm' });
    const { store } = show();
    await vi.waitFor(() => host.last('extract_archive'));
    const message = 'Failed to extract archive: Truncated tar archive';
    if (viaRecord) {
      host.send('extract_archive', 'onProgress', { type: 'error', message });
      await settle();
      expect(text(screen.getByTestId('install-error'))).toBe(message); // shown from the record on
    }
    host.fail('extract_archive', message);
    // The error view is complete once its primary action has the focus.
    await vi.waitFor(() => expect(document.activeElement?.textContent).toBe('Try Again'));

    expect(store.error).toBe(message);
    expect(screen.getByRole('heading').textContent).toBe('Installation failed');
    expect(text(screen.getByTestId('install-error'))).toBe(message);
    expect(
      screen.getByText('The previous installation has been restored if it existed.'),
    ).toBeTruthy();
    expect(screen.queryAllByRole('button').map((b) => b.textContent)).toEqual([
      'Exit',
      'Try Again',
    ]);
    expect(host.commands()).toEqual(['event.listen', 'install_dir', 'extract_archive']);
    expect(store.step).toBe('extract');
  });

  test('an install directory that cannot be found is shown as the failure', async () => {
    const host = hostWith({
      install_dir: () => {
        throw 'Could not determine home directory';
      },
    });
    const { store } = show();
    await vi.waitFor(() => expect(store.error).toBe('Could not determine home directory'));
    expect(host.commands()).not.toContain('extract_archive');
  });
});

describe('after a failed installation', () => {
  const FAILURE = 'Failed to extract archive: No space left on device';
  const DIGEST = 'a1b2c3d4e5f6'.repeat(5) + 'abcd';

  /** The Install screen on its error view, after the archive was verified against DIGEST. */
  async function failed(host: FakeHost) {
    const shown = show();
    shown.store.downloadSha256 = DIGEST;
    await vi.waitFor(() => host.last('extract_archive'));
    host.fail('extract_archive', FAILURE);
    await vi.waitFor(() => screen.getByRole('button', { name: 'Try Again' }));
    return shown;
  }
  const tryAgain = () => screen.getByRole('button', { name: 'Try Again' }) as HTMLButtonElement;

  test('Try Again checks the archive, then extracts and carries on as the first time', async () => {
    const host = hostWith({
      verify_sha256: () => true,
      ensure_claude_code: () => null,
      ensure_agent_browser_chrome: () => null,
      prewarm_agent_sdk: () => ({}),
    });
    const { store } = await failed(host);
    const before = host.calls.length;

    await fireEvent.click(tryAgain());
    expect(tryAgain().disabled).toBe(true); // a second press starts nothing more
    await fireEvent.click(tryAgain());
    await vi.waitFor(() => expect(host.calls.length).toBeGreaterThan(before + 2));
    expect(host.last('verify_sha256').args).toEqual({ path: ARCHIVE, expectedHash: DIGEST });
    expect(screen.getByRole('heading').textContent).toBe('Installing…');
    host.reply('extract_archive', null);
    await vi.waitFor(() => expect(store.step).toBe('launch'));
    const again = host.commands().slice(before);
    expect(again.slice(0, 5)).toEqual([
      'verify_sha256',
      'install_dir',
      'extract_archive',
      'current_platform',
      'create_desktop_entry',
    ]);
    expect(again.slice(5, -1).sort()).toEqual([...TOOLS, 'install_dir'].sort());
    expect(again.at(-1)).toBe('write_installed');
  });

  test('a retry that fails again shows the same view, ready for another try', async () => {
    const host = hostWith({ verify_sha256: () => true });
    const { store } = await failed(host);
    await fireEvent.click(tryAgain());
    await vi.waitFor(() =>
      expect(host.commands().filter((c) => c === 'extract_archive')).toHaveLength(2),
    );
    host.fail('extract_archive', FAILURE);
    await vi.waitFor(() => expect(screen.getByRole('heading').textContent).toBe('Installation failed'));
    expect(text(screen.getByTestId('install-error'))).toBe(FAILURE);
    expect(tryAgain().disabled).toBe(false);
    expect(store.step).toBe('extract');
  });

  test.each<[string, Script | null]>([
    ['no longer matches its digest', () => false],
    [
      'is gone',
      () => {
        throw 'Failed to open file: No such file or directory';
      },
    ],
    ['was never verified', null],
  ])('an archive that %s sends the wizard back to the download', async (_what, verify) => {
    const host = hostWith(verify ? { verify_sha256: verify } : {});
    const { store } = await failed(host);
    if (!verify) store.downloadSha256 = '';
    await fireEvent.click(tryAgain());
    await vi.waitFor(() => expect(store.step).toBe('download'));
    expect(store.error).toBeNull();
    expect(host.commands().filter((c) => c === 'extract_archive')).toHaveLength(1);
  });

  test('Exit leaves the installer once, however often it is pressed', async () => {
    const host = hostWith();
    const { store } = await failed(host);
    const exit = screen.getByRole('button', { name: 'Exit' }) as HTMLButtonElement;
    await fireEvent.click(exit);
    await fireEvent.click(exit);
    expect(exit.disabled).toBe(true);
    expect(host.commands().filter((c) => c === 'exit_installer')).toHaveLength(1);
    expect(store.leaving).toBe(true);
  });
});

describe('after extraction', () => {
  test('on Linux: a desktop entry, no bundle; the three tools run side by side; a failed Claude Code row; then marker and launch', async () => {
    const host = hostWith();
    const { store } = show();
    await extracted(host);

    expect(screen.getByRole('heading').textContent).toBe('Setting up tools…');
    expect(screen.getByText('Installing the binaries Velmar agents need.')).toBeTruthy();
    expect(rows()).toEqual([
      { name: 'Claude Code', pip: '•', error: undefined },
      { name: 'agent-browser', pip: '•', error: undefined },
      { name: 'Python runtime', pip: '•', error: undefined },
    ]);
    await vi.waitFor(() => host.last('prewarm_agent_sdk'));
    // All three are out before any has answered; Python asked for the install directory itself.
    expect(host.commands().slice(3).sort()).toEqual(
      ['current_platform', 'create_desktop_entry', 'install_dir', ...TOOLS].sort(),
    );
    expect(host.commands()).not.toContain('create_app_bundle');
    expect(host.last('prewarm_agent_sdk').args).toEqual({ installDir: HOME });
    expect(host.last('ensure_claude_code').args).toEqual({});

    host.fail('ensure_claude_code', 'Claude Code installer exited with status 1');
    await settle();
    expect(rows()[0]).toEqual({
      name: 'Claude Code',
      pip: '✗',
      error: 'Claude Code installer exited with status 1',
    });
    expect(warn).toHaveBeenCalledWith(
      'ensure_claude_code failed (non-fatal):',
      'Claude Code installer exited with status 1',
    );

    host.reply('ensure_agent_browser_chrome', null);
    await settle();
    expect(host.commands()).not.toContain('write_installed'); // waits for every row
    host.reply('prewarm_agent_sdk', {
      uv_path: `${HOME}/bin/uv`,
      sdk_version: '0.1.5',
      warmed: true,
    });
    await settle();

    expect(rows().map((r) => r.pip)).toEqual(['✗', '✓', '✓']);
    expect(host.last('write_installed').args).toEqual({ version: '1.4.2' });
    expect(store.step).toBe('launch');
    expect(store.error).toBeNull();
    // The Ready screen's note: the failed row outlives this screen.
    expect(store.failedTools).toEqual([
      { name: 'Claude Code', error: 'Claude Code installer exited with status 1' },
    ]);
  });

  test('the prewarm line shows the latest output while Python is pending, politely, and goes when the row ends', async () => {
    const host = hostWith();
    show();
    await extracted(host);
    expect(text(prewarmLine())).toBe('');

    host.emit('prewarm:progress', 'Downloading cpython-3.12.7 (17.1MiB)');
    host.emit('prewarm:progress', 'Installed 12 packages in 40ms');
    await settle();
    const line = prewarmLine()!;
    expect(line.textContent).toBe('Installed 12 packages in 40ms');
    expect(line.getAttribute('aria-live')).toBe('polite');
    expect(line.closest('[data-testid="tool-row"]')?.querySelector('.row-name')?.textContent).toBe(
      'Python runtime',
    );

    await vi.waitFor(() => host.last('prewarm_agent_sdk'));
    host.fail('prewarm_agent_sdk', 'uv exited with status 2');
    await settle();
    expect(prewarmLine()).toBeNull();
    expect(rows()[2]).toEqual({
      name: 'Python runtime',
      pip: '✗',
      error: 'uv exited with status 2',
    });
  });

  test('a Python row whose install directory cannot be found fails with that text', async () => {
    let asked = 0;
    const host = hostWith({
      install_dir: () => {
        if (++asked > 1) throw 'Could not determine home directory';
        return HOME;
      },
    });
    show();
    await extracted(host);
    await vi.waitFor(() => expect(rows()[2].pip).toBe('✗'));
    expect(rows()[2].error).toBe('Could not determine home directory');
    expect(host.commands()).not.toContain('prewarm_agent_sdk');
  });

  test.each(['macos-arm', 'macos-intel'])(
    'on %s the bundle is created, and its failure is passed over',
    async (platform) => {
      const host = hostWith({
        current_platform: () => platform,
        create_app_bundle: () => {
          throw 'Failed to create bundle: permission denied';
        },
        ensure_claude_code: () => ({ path: '/usr/local/bin/claude', installed_now: false }),
        ensure_agent_browser_chrome: () => null,
        prewarm_agent_sdk: () => ({ uv_path: '', sdk_version: '0.1.5', warmed: false }),
        write_installed: () => {
          throw 'Failed to write .installed: disk full';
        },
      });
      const { store } = show();
      await vi.waitFor(() => host.last('extract_archive'));
      host.reply('extract_archive', null);
      await vi.waitFor(() => expect(store.step).toBe('launch'));

      expect(host.last('create_app_bundle').args).toEqual({
        launcherPath: `${HOME}/velmar-launcher`,
        version: '1.4.2',
      });
      const order = host.commands();
      expect(order.indexOf('create_app_bundle')).toBeLessThan(order.indexOf('ensure_claude_code'));
      expect(warn).toHaveBeenCalledWith(
        'create_app_bundle failed (non-fatal):',
        'Failed to create bundle: permission denied',
      );
      expect(warn).toHaveBeenCalledWith(
        'write_installed failed (non-fatal):',
        'Failed to write .installed: disk full',
      );
      expect(store.error).toBeNull();
      expect(host.commands()).not.toContain('create_desktop_entry');
    },
  );

  test.each(['linux-x64', 'linux-arm64'])(
    'on %s the desktop entry is made before the tools, and its failure is passed over',
    async (platform) => {
      const host = hostWith({
        current_platform: () => platform,
        create_desktop_entry: () => {
          throw 'Failed to write velmar-studio.desktop: Permission denied (os error 13)';
        },
        ensure_claude_code: () => ({ path: '/usr/local/bin/claude', installed_now: false }),
        ensure_agent_browser_chrome: () => null,
        prewarm_agent_sdk: () => ({ uv_path: '', sdk_version: '0.1.5', warmed: false }),
      });
      const { store } = show();
      await vi.waitFor(() => host.last('extract_archive'));
      host.reply('extract_archive', null);
      await vi.waitFor(() => expect(store.step).toBe('launch'));

      expect(host.last('create_desktop_entry').args).toEqual({
        launcherPath: `${HOME}/velmar-launcher`,
        version: '1.4.2',
      });
      const order = host.commands();
      expect(order.indexOf('create_desktop_entry')).toBeLessThan(
        order.indexOf('ensure_claude_code'),
      );
      expect(order).not.toContain('create_app_bundle');
      expect(warn).toHaveBeenCalledWith(
        'create_desktop_entry failed (non-fatal):',
        'Failed to write velmar-studio.desktop: Permission denied (os error 13)',
      );
      expect(rows().map((r) => r.pip)).toEqual(['✓', '✓', '✓']);
      expect(host.last('write_installed').args).toEqual({ version: '1.4.2' });
      expect(store.error).toBeNull();
    },
  );

  test('on any other platform neither the bundle nor the entry is made', async () => {
    const host = hostWith({ current_platform: () => 'unsupported' });
    show();
    await extracted(host);
    await vi.waitFor(() => host.last('prewarm_agent_sdk'));
    expect(host.commands()).not.toContain('create_app_bundle');
    expect(host.commands()).not.toContain('create_desktop_entry');
    expect(warn).not.toHaveBeenCalled();
  });

  test('work of a left screen never reaches the store, and the event listener is removed', async () => {
    const host = hostWith();
    const { store, unmount } = show();
    await extracted(host);
    await vi.waitFor(() => host.last('prewarm_agent_sdk'));
    const before = storeFields(store);
    unmount();
    await settle();
    expect(host.commands()).toContain('event.unlisten');

    host.emit('prewarm:progress', 'late line');
    for (const cmd of TOOLS) host.reply(cmd, null);
    await settle();
    await new Promise((r) => setTimeout(r, 30));
    expect(storeFields(store)).toEqual(before);
    expect(host.commands()).not.toContain('write_installed');
  });
});

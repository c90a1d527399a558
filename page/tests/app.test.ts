import { fireEvent, render, screen } from '@testing-library/svelte';
import { unmount } from 'svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import App from '../src/App.svelte';
import { setTransport } from '../src/bridge';
import { start } from '../src/boot';
import { InstallerState } from '../src/state.svelte';
import { FakeHost, type Script } from './fakeHost';
import { storeFields } from './storeFields';
import table from './decisions.cases.json';

function hostWith(overrides: Record<string, Script> = {}): FakeHost {
  return new FakeHost({
    fetch_manifest: () => ({ version: '1.4.2', platforms: {} }),
    read_installed: () => null,
    check_running_processes: () => false,
    env_file_has_provider_key: () => false,
    ...overrides,
  });
}

const shownStep = (container: HTMLElement) =>
  container.querySelector('[data-step]')?.getAttribute('data-step');

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe('page frame', () => {
  test('shows the spinner while detection runs, then the Welcome screen', async () => {
    const host = new FakeHost();
    const store = new InstallerState();
    const { container } = render(App, { store });

    expect(screen.getByRole('status', { name: 'Detecting install state' })).toBeTruthy();
    expect(screen.getByText('Checking installation…')).toBeTruthy();
    expect(shownStep(container)).toBeUndefined();
    // The detection calls wait for the spinner's first frame.
    expect(host.commands()).toEqual([]);
    await vi.waitFor(() => expect(host.commands()).toContain('env_file_has_provider_key'));

    host.reply('fetch_manifest', { version: '1.4.2', platforms: {} });
    host.reply('read_installed', null);
    host.reply('check_running_processes', false);
    host.reply('env_file_has_provider_key', true);

    expect(await screen.findByRole('heading', { name: 'Welcome to Velmar Studio' })).toBeTruthy();
    expect(shownStep(container)).toBe('welcome');
    expect(screen.queryByRole('status', { name: 'Detecting install state' })).toBeNull();
    expect(store.availableVersion).toBe('1.4.2');
    expect(host.commands().filter((c) => c === 'fetch_manifest')).toHaveLength(1);
  });

  test('another installer at work is shown with its pid; Check Again goes on once it has finished', async () => {
    const host = hostWith({ claim_install_lock: () => 'Another installer is working (pid 4242)' });
    const store = new InstallerState();
    const { container } = render(App, { store });

    expect(await screen.findByRole('heading', { name: 'Wait for the other installer' })).toBeTruthy();
    expect(screen.getByText('Another installer is working (pid 4242)')).toBeTruthy();
    expect(host.commands()).toEqual(['claim_install_lock']);

    host.script('claim_install_lock', () => null);
    await fireEvent.click(screen.getByRole('button', { name: 'Check Again' }));
    expect(await screen.findByRole('heading', { name: 'Welcome to Velmar Studio' })).toBeTruthy();
    expect(shownStep(container)).toBe('welcome');
    expect(host.commands().filter((c) => c === 'fetch_manifest')).toHaveLength(1);
  });

  test('a failed detection shows the error; Continue Anyway starts a fresh install', async () => {
    hostWith({
      fetch_manifest: () => {
        throw 'Failed to fetch manifest: error sending request';
      },
    });
    const store = new InstallerState();
    store.mode = 'update'; // so that "Continue Anyway" visibly resets it
    const before = storeFields(store);
    const { container } = render(App, { store });

    const failure = await screen.findByTestId('detect-error');
    // The texts the terminal shows as well; nothing is installed to be updated.
    const { texts, headings } = table.detectionFailure;
    expect(failure.querySelector('h1')?.textContent).toBe(headings.find(([none]) => none)![1]);
    expect(failure.textContent).toContain('Failed to fetch manifest: error sending request');
    expect(failure.textContent).toContain(texts.line);
    expect(storeFields(store)).toEqual(before);
    expect(shownStep(container)).toBeUndefined();

    await fireEvent.click(screen.getByRole('button', { name: texts.button }));

    expect(screen.queryByTestId('detect-error')).toBeNull();
    expect(shownStep(container)).toBe('welcome');
    expect(storeFields(store)).toEqual({ ...before, mode: 'fresh' });
    expect(store.availableVersion).toBe('');
  });

  test('a failed detection where Studio is installed is headed as the terminal heads it', async () => {
    hostWith({
      fetch_manifest: () => {
        throw 'Manifest HTTP error: 503 Service Unavailable';
      },
      read_installed: () => ({ version: '2.0.0', installed_at: 'x' }),
    });
    render(App, { store: new InstallerState() });
    const failure = await screen.findByTestId('detect-error');
    const { headings } = table.detectionFailure;
    expect(failure.querySelector('h1')?.textContent).toBe(headings.find(([none]) => !none)![1]);
  });

  // Going on afresh would stop at the download's own fetch, after the licence and the key.
  test.each([
    'Manifest signature invalid: signature does not match the manifest (key 8BC0F7337B784B1B)',
    'Manifest fetch failed: SSL certificate problem: unable to get local issuer certificate',
  ])('after %j no Continue Anyway is offered: Exit or Check Again', async (error) => {
    let fails = true;
    const host = hostWith({
      fetch_manifest: () => {
        if (fails) throw error;
        return { version: '1.4.2', platforms: {} };
      },
    });
    const { container } = render(App, { store: new InstallerState() });
    const failure = await screen.findByTestId('detect-error');
    const { texts } = table.detectionFailure;
    expect(failure.textContent).toContain(error);
    expect(screen.getByTestId('cannot-continue').textContent?.replace(/\s+/g, ' ').trim()).toBe(
      texts.cannotContinue,
    );
    expect(screen.queryByRole('button', { name: texts.button })).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['Exit', 'Check Again']);

    fails = false;
    await fireEvent.click(screen.getByRole('button', { name: 'Check Again' }));
    await vi.waitFor(() => expect(shownStep(container)).toBe('welcome'));
    expect(host.commands().filter((c) => c === 'fetch_manifest')).toHaveLength(2);
  });

  test('a failing provider-key check still reaches the Welcome screen', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    hostWith({
      env_file_has_provider_key: () => {
        throw 'Failed to read .env file: permission denied';
      },
    });
    const store = new InstallerState();
    const { container } = render(App, { store });
    await screen.findByRole('heading', { name: 'Welcome to Velmar Studio' });
    expect(shownStep(container)).toBe('welcome');
    expect(store.envHasProviderKey).toBe(false);
  });
});

describe('whole runs', () => {
  const DIGEST = 'a1b2c3d4e5f6'.padEnd(64, '0');

  /** Reads the licence to its end and accepts it. */
  async function acceptLicense(): Promise<void> {
    const text = await screen.findByRole('region', { name: 'License text' });
    Object.defineProperty(text, 'scrollHeight', { value: 900 });
    Object.defineProperty(text, 'clientHeight', { value: 300 });
    text.scrollTop = 600;
    await fireEvent.scroll(text);
    await fireEvent.click(screen.getByRole('button', { name: 'Accept & Continue' }));
  }

  /** A host on which every command succeeds, with records as a real run sends them. */
  function happyHost(installed: string | null, hasKey: boolean): FakeHost {
    let keyStored = hasKey;
    const host: FakeHost = hostWith({
      fetch_manifest: () => ({
        version: '1.4.2',
        platforms: { 'linux-x64': { url: 'https://d/v.tar.zst', sha256: DIGEST, size: 2048 } },
      }),
      read_installed: () =>
        installed ? { version: installed, installed_at: '2025-03-07T14:05:09Z' } : null,
      env_file_has_provider_key: () => keyStored,
      write_env_file: (args) => {
        keyStored = Object.values(args).some((v) => v !== null);
        return '/home/u/.velmar/local/.env';
      },
      current_platform: () => 'linux-x64',
      'path.temp_dir': () => '/tmp',
      download_file: () => {
        host.send(
          'download_file',
          'onProgress',
          { type: 'progress', downloaded: 2048, total: 2048, bytes_per_sec: 4096 },
          { type: 'done' },
        );
        host.end('download_file', 'onProgress');
        return null;
      },
      verify_sha256: () => true,
      install_dir: () => '/home/u/.velmar/local',
      'event.listen': () => null,
      'event.unlisten': () => null,
      extract_archive: () => {
        host.send(
          'extract_archive',
          'onProgress',
          { type: 'progress', entries_done: 3 },
          { type: 'done' },
        );
        return null;
      },
      create_desktop_entry: () => '/home/u/.local/share/applications/velmar-studio.desktop',
      ensure_claude_code: () => ({ path: '/usr/bin/claude', installed_now: false }),
      ensure_agent_browser_chrome: () => null,
      prewarm_agent_sdk: () => ({ uv_path: '/u/bin/uv', sdk_version: '0.1.5', warmed: true }),
      write_installed: () => null,
      launch_studio: () => null,
      wait_for_services: () => {
        host.send(
          'wait_for_services',
          'onEvent',
          { kind: 'connected' },
          {
            kind: 'snapshot',
            uptime_secs: 4,
            services: [{ name: 'playground', status: 'healthy', since_secs: 1 }],
            all_healthy: true,
            shutting_down: false,
          },
        );
        return null;
      },
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': () => null,
      exit_installer: () => null,
    });
    return host;
  }

  test.each([
    [
      'fresh install',
      null,
      false,
      'Install',
      ['welcome', 'license', 'api-keys', 'download', 'extract', 'launch'],
    ],
    [
      'update with a stored key',
      '1.0.0',
      true,
      'Update Studio',
      ['welcome', 'download', 'extract', 'launch'],
    ],
    [
      'update without a key',
      '1.0.0',
      false,
      'Update Studio',
      ['welcome', 'api-keys', 'download', 'extract', 'launch'],
    ],
    ['current install', '9.0.0', true, 'Launch Studio', ['welcome', 'launch']],
    [
      'current install, reinstalled',
      '1.4.2',
      true,
      'Reinstall',
      ['welcome', 'download', 'extract', 'launch'],
    ],
  ] as const)(
    '%s walks the screens in order and ends in the browser',
    async (_name, installed, hasKey, start, path) => {
      const steps: readonly string[] = path;
      const host = happyHost(installed, hasKey);
      const store = new InstallerState();
      const { container } = render(App, { store });
      await vi.waitFor(() => expect(shownStep(container)).toBe('welcome'));

      const seen = ['welcome'];
      const observer = new MutationObserver(() => {
        const step = shownStep(container);
        if (step && seen.at(-1) !== step) seen.push(step);
      });
      observer.observe(container, { childList: true, subtree: true });

      await fireEvent.click(screen.getByRole('button', { name: start }));
      if (steps.includes('license')) await acceptLicense();
      if (steps.includes('api-keys')) {
        await fireEvent.input(await screen.findByLabelText('Anthropic API Key'), {
          target: { value: 'sk-ant-x' },
        });
        await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
      }
      await fireEvent.click(await screen.findByRole('button', { name: 'Open in Browser' }));
      await vi.waitFor(() => host.last('exit_installer'));
      observer.disconnect();

      expect(seen).toEqual(steps);
      if (steps.includes('api-keys')) {
        expect(host.last('write_env_file').args).toEqual({
          anthropicKey: 'sk-ant-x',
          openaiKey: null,
          geminiKey: null,
          groqKey: null,
        });
      }
      expect(host.commands().includes('write_installed')).toBe(steps.includes('extract'));
    },
  );
  test.each([
    ['detection failed and the user went on', null, '1.4.2'],
    ['a newer release was published after detection', '1.4.1', '1.4.2'],
  ] as const)(
    'the marker records the release that was downloaded: %s',
    async (_name, detected, downloaded) => {
      const host = happyHost(null, false);
      let fetches = 0;
      host.script('fetch_manifest', () => {
        fetches += 1;
        if (fetches === 1 && detected === null) throw 'Failed to fetch manifest: timed out';
        return {
          version: fetches === 1 ? detected : downloaded,
          platforms: { 'linux-x64': { url: 'https://d/v.tar.zst', sha256: DIGEST, size: 2048 } },
        };
      });
      const store = new InstallerState();
      render(App, { store });
      if (detected === null)
        await fireEvent.click(await screen.findByRole('button', { name: 'Continue Anyway' }));
      await fireEvent.click(await screen.findByRole('button', { name: 'Install' }));
      await acceptLicense();
      await fireEvent.click(await screen.findByRole('button', { name: 'Skip for now' }));
      await vi.waitFor(() => expect(host.commands()).toContain('write_installed'));

      expect(store.availableVersion).toBe(detected ?? '');
      expect(host.last('write_installed').args).toEqual({ version: downloaded });
      expect(host.last('create_desktop_entry').args.version).toBe(downloaded);
    },
  );
});


test('Continue Anyway over an installed 2.0.0 never installs the older release offered next', async () => {
  let fetches = 0;
  const host = hostWith({
    fetch_manifest: () => {
      fetches += 1;
      if (fetches === 1) throw 'Manifest HTTP error: 503 Service Unavailable';
      return {
        version: '1.0.0',
        platforms: { 'linux-x64': { url: 'https://d/v.tar.zst', sha256: 'a1b2c3d4e5f6'.padEnd(64, '0'), size: 2 } },
      };
    },
    read_installed: () => ({ version: '2.0.0', installed_at: 'x' }),
    write_env_file: () => '/home/u/.velmar/local/.env',
    current_platform: () => 'linux-x64',
  });
  render(App, { store: new InstallerState() });
  await fireEvent.click(await screen.findByRole('button', { name: 'Continue Anyway' }));
  await fireEvent.click(await screen.findByRole('button', { name: 'Install' }));
  const text = await screen.findByRole('region', { name: 'License text' });
  Object.defineProperty(text, 'scrollHeight', { value: 900 });
  Object.defineProperty(text, 'clientHeight', { value: 300 });
  text.scrollTop = 600;
  await fireEvent.scroll(text);
  await fireEvent.click(screen.getByRole('button', { name: 'Accept & Continue' }));
  await fireEvent.click(await screen.findByRole('button', { name: 'Skip for now' }));

  const refusal = await screen.findByTestId('older-error');
  const { texts } = table.downloadFailure;
  expect(refusal.textContent).toContain(
    texts.olderThanInstalled.replace('{fetched}', '1.0.0').replace('{installed}', '2.0.0'),
  );
  expect(host.commands()).not.toContain('download_file');
  expect(host.commands()).not.toContain('write_installed');
});

describe('start', () => {
  test('stops when the page has no #app element', () => {
    const doc = document.implementation.createHTMLDocument('empty');
    expect(() => start(new InstallerState(), doc)).toThrow('#app element not found in index.html');
  });

  test('mounts into #app and guards against reload, close and the context menu', async () => {
    hostWith();
    const target = document.createElement('div');
    target.id = 'app';
    document.body.append(target);
    const app = start(new InstallerState());
    try {
      expect(await screen.findByRole('heading', { name: 'Welcome to Velmar Studio' })).toBeTruthy();
      expect(target.querySelector('[data-step="welcome"]')).toBeTruthy();

      const cancelled = (init: KeyboardEventInit) => {
        const e = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
        document.activeElement!.dispatchEvent(e);
        return e.defaultPrevented;
      };
      expect.soft(cancelled({ key: 'r', ctrlKey: true })).toBe(true);
      expect.soft(cancelled({ key: 'R', ctrlKey: true, shiftKey: true })).toBe(true);
      expect.soft(cancelled({ key: 'w', metaKey: true })).toBe(true);
      expect.soft(cancelled({ key: 'W', metaKey: true })).toBe(true);
      expect.soft(cancelled({ key: 'F5' })).toBe(true);
      expect.soft(cancelled({ key: 'r' })).toBe(false);
      expect.soft(cancelled({ key: 'w', altKey: true })).toBe(false);
      expect.soft(cancelled({ key: 't', ctrlKey: true })).toBe(false);
      expect.soft(cancelled({ key: 'Enter' })).toBe(false);

      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      target.querySelector('h1')!.dispatchEvent(menu);
      expect(menu.defaultPrevented).toBe(true);
    } finally {
      await unmount(app);
      target.remove();
    }
  });
});

// axe-core on the rendered DOM of every screen and state: no violation of its rules
// (WCAG 2.1 A and AA and its best practices). Colour contrast needs a real layout and is
// checked from the tokens in contrast.test.ts and in the real window.
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import axe from 'axe-core';
import type { Component } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import App from '../src/App.svelte';
import { setTransport } from '../src/bridge';
import ApiKeys from '../src/screens/ApiKeys.svelte';
import Download from '../src/screens/Download.svelte';
import Install from '../src/screens/Install.svelte';
import Launch from '../src/screens/Launch.svelte';
import License from '../src/screens/License.svelte';
import Welcome from '../src/screens/Welcome.svelte';
import { InstallerState } from '../src/state.svelte';
import { FakeHost, settle, type Script } from './fakeHost';

const DIGEST = 'a1b2c3d4e5f6' + '0'.repeat(52);
const URL_ZST = 'https://download.velmar.studio/studio/1.4.2/velmar-studio-linux-x64.tar.zst';
const HOME = '/home/u/.velmar/local';

// axe walks the whole document each time; on a busy machine that takes seconds.
vi.setConfig({ testTimeout: 60_000 });

beforeAll(() => {
  // As index.html declares them.
  document.documentElement.lang = 'en';
  document.title = 'Velmar Studio Installer';
});
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

async function expectNoViolations(): Promise<void> {
  await settle();
  const result = await axe.run(document, { resultTypes: ['violations'] });
  const found = result.violations.map(
    (v) => `${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`,
  );
  expect(found).toEqual([]);
}

function host(overrides: Record<string, Script> = {}): FakeHost {
  return new FakeHost({
    fetch_manifest: () => ({
      version: '1.4.2',
      platforms: { 'linux-x64': { url: URL_ZST, sha256: DIGEST, size: 10 } },
    }),
    read_installed: () => null,
    check_running_processes: () => false,
    env_file_has_provider_key: () => true,
    current_platform: () => 'linux-x64',
    'path.temp_dir': () => '/tmp',
    install_dir: () => HOME,
    'event.listen': () => null,
    'event.unlisten': () => null,
    create_desktop_entry: () => '/x.desktop',
    write_installed: () => null,
    launch_studio: () => null,
    ...overrides,
  });
}

/** Renders `screen` into the page's main landmark, as the page mounts it. */
function show(
  component: Component<{ store: InstallerState }>,
  prepare: (s: InstallerState) => void = () => {},
) {
  const store = new InstallerState();
  store.availableVersion = '1.4.2';
  store.downloadPath = '/tmp/velmar-studio-linux-x64-a1b2c3d4e5f6.tar.zst';
  prepare(store);
  const main = document.body.appendChild(document.createElement('main'));
  main.id = 'app';
  render(component, { target: main, props: { store } });
  return store;
}

const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

describe('page frame', () => {
  test('detecting', async () => {
    new FakeHost();
    show(App as Component<{ store: InstallerState }>);
    await expectNoViolations();
  });

  test('detection failed', async () => {
    host({
      fetch_manifest: () => {
        throw 'Failed to fetch manifest: error sending request';
      },
    });
    show(App as Component<{ store: InstallerState }>);
    await screen.findByText('Could not find the release to install');
    await expectNoViolations();
  });
});

describe('welcome', () => {
  test.each<[string, (s: InstallerState) => void]>([
    ['fresh', () => {}],
    ['fresh, running', (s) => (s.studioRunning = true)],
    ['update', (s) => Object.assign(s, { mode: 'update', installedVersion: '1.2.0' })],
    [
      'update, running',
      (s) => Object.assign(s, { mode: 'update', installedVersion: '1.2.0', studioRunning: true }),
    ],
    ['current', (s) => Object.assign(s, { mode: 'current', installedVersion: '1.4.2' })],
    [
      'current, running',
      (s) => Object.assign(s, { mode: 'current', installedVersion: '1.4.2', studioRunning: true }),
    ],
  ])('%s', async (_what, prepare) => {
    host();
    show(Welcome, prepare);
    await expectNoViolations();
  });

  test('a stop that failed', async () => {
    host({
      stop_running_launcher: () => {
        throw 'Failed to stop the launcher: it did not exit within 35 s';
      },
    });
    show(Welcome, (s) =>
      Object.assign(s, { mode: 'current', installedVersion: '1.4.2', studioRunning: true }),
    );
    await click('Reinstall');
    await screen.findByText(/Could not stop the running Studio/);
    await expectNoViolations();
  });
});

describe('agreement and API key', () => {
  test.each([false, true])('agreement, read to the end: %s', async (read) => {
    host();
    show(License, (s) => (s.licenseScrolledToBottom = read));
    await expectNoViolations();
  });

  test('API key: empty, a mismatched key, a failed save', async () => {
    host({
      write_env_file: () => {
        throw 'Failed to write .env file: Permission denied (os error 13)';
      },
    });
    const store = show(ApiKeys);
    await expectNoViolations();
    store.selectedProvider = 'groq';
    store.apiKey = 'sk-ant-api03-x';
    await screen.findByTestId('prefix-warning');
    await expectNoViolations();
    await click('Continue');
    await screen.findByTestId('save-error');
    await expectNoViolations();
  });
});

describe('download', () => {
  test('progress, retrying, failed, verifying', async () => {
    const h = host();
    show(Download);
    await vi.waitFor(() => h.last('download_file'));
    h.send('download_file', 'onProgress', {
      type: 'progress',
      downloaded: 79_123_456,
      total: 187_654_321,
      bytes_per_sec: 6_543_210,
    });
    await expectNoViolations();
    h.send('download_file', 'onProgress', {
      type: 'retrying',
      attempt: 2,
      max_attempts: 5,
      delay_secs: 4,
      error: 'stalled',
    });
    await expectNoViolations();
    h.send('download_file', 'onProgress', { type: 'error', message: 'HTTP request failed: 503' });
    h.fail('download_file', 'HTTP request failed: 503');
    await screen.findByTestId('download-error');
    await expectNoViolations();

    h.script('delete_partial', () => null);
    await click('Try Again');
    await vi.waitFor(() => expect(h.calls.filter((c) => c.cmd === 'download_file')).toHaveLength(2));
    h.reply('download_file', null);
    await vi.waitFor(() => h.last('verify_sha256'));
    await expectNoViolations();
  });

  test('unresolved', async () => {
    host({ current_platform: () => 'unsupported' });
    show(Download);
    await screen.findByTestId('resolve-error');
    await expectNoViolations();
  });
});

describe('install', () => {
  test('extracting, tools with a failed row and a progress line, failed', async () => {
    const h = host({
      ensure_claude_code: () => {
        throw 'Claude Code installer failed: curl: (6) Could not resolve host';
      },
      ensure_agent_browser_chrome: () => null,
    });
    show(Install);
    await vi.waitFor(() => h.last('extract_archive'));
    h.send('extract_archive', 'onProgress', { type: 'progress', entries_done: 12345 });
    await expectNoViolations();
    h.reply('extract_archive', null);
    await vi.waitFor(() => h.last('prewarm_agent_sdk'));
    h.emit('prewarm:progress', 'Downloading cpython-3.12.7');
    await screen.findByRole('alert');
    await expectNoViolations();
  });

  test('failed', async () => {
    const h = host();
    show(Install);
    await vi.waitFor(() => h.last('extract_archive'));
    h.fail('extract_archive', 'Failed to extract archive: Truncated tar archive');
    await screen.findByText('Installation failed');
    await expectNoViolations();
  });
});

describe('launch', () => {
  const svc = (name: string, status: string) => ({ name, status, since_secs: 3 });
  const five = (velmar: string) => [
    svc('nats-server', 'healthy'),
    svc('velmar', velmar),
    svc('link', 'healthy'),
    svc('webhook-tunnel', 'starting'),
    svc('playground', 'healthy'),
  ];
  const snapshot = (services: unknown[], all_healthy = false, shutting_down = false) => ({
    kind: 'snapshot',
    uptime_secs: 1,
    services,
    all_healthy,
    shutting_down,
  });

  test('every stage of the health wait', async () => {
    const h = host({ 'opener.open_path': () => { throw 'no file manager'; } });
    show(Launch);
    await vi.waitFor(() => h.last('wait_for_services'));
    await expectNoViolations(); // connecting
    const send = async (...records: unknown[]) => {
      h.send('wait_for_services', 'onEvent', ...records);
      await expectNoViolations();
    };
    await send({ kind: 'connected' }, snapshot(five('starting')));
    await send({ kind: 'soft-deadline' });
    await send({ kind: 'timeout', stuck: ['velmar'], playground_healthy: true });
    await click('View logs');
    await screen.findByTestId('logs-note');
    await expectNoViolations();
    await send(snapshot(five('failed')), { kind: 'timeout', stuck: ['velmar'], playground_healthy: true });
    await send(snapshot(five('healthy'), true));
  });

  test.each<[string, Record<string, Script>, unknown[]]>([
    ['API key missing', { env_file_has_provider_key: () => false }, []],
    ['a failed start', { launch_studio: () => { throw 'Launcher did not write its pid file within 15 s'; } }, []],
    ['unreachable', {}, [{ kind: 'unreachable', reason: 'connection refused' }]],
    ['shutting down', {}, [{ kind: 'shutting-down' }]],
  ])('%s', async (_what, overrides, records) => {
    const h = host(overrides);
    show(Launch);
    await settle();
    if (records.length > 0) {
      await vi.waitFor(() => h.last('wait_for_services'));
      h.send('wait_for_services', 'onEvent', ...records);
    }
    await expectNoViolations();
  });
});

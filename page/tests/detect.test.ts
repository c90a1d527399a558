import { afterEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../src/bridge';
import { DEFAULT_MANIFEST_URL } from '../src/config';
import { detectInstallState, InstallerState } from '../src/state.svelte';
import { FakeHost, settle, type Script } from './fakeHost';
import { storeFields } from './storeFields';

const manifest = (version: string) => ({
  version,
  platforms: { 'linux-x64': { url: 'https://d/x.tar.zst', sha256: 'ab'.repeat(32), size: 1 } },
});

function hostWith(overrides: Record<string, Script> = {}): FakeHost {
  return new FakeHost({
    fetch_manifest: () => manifest('1.4.2'),
    read_installed: () => null,
    check_running_processes: () => false,
    env_file_has_provider_key: () => false,
    ...overrides,
  });
}

afterEach(() => {
  setTransport(null);
  delete window.__velmarConfig;
  vi.restoreAllMocks();
});

describe('detectInstallState', () => {
  test('settles what a killed run left half-done, then starts all its calls at once', async () => {
    const host = new FakeHost(); // nothing answered: the calls must all be out before any reply
    host.pending('read_rollback');
    host.pending('settle_installation');
    void detectInstallState(new InstallerState());
    // Nothing is read while a half-swapped installation may still be settled.
    await settle();
    expect(host.commands()).toEqual(['settle_installation']);
    host.reply('settle_installation', ['An interrupted update was undone: 1.0.0 stays installed']);
    await vi.waitFor(() => expect(host.commands()).toHaveLength(6));
    expect(host.commands().slice(1).sort()).toEqual([
      'check_running_processes',
      'env_file_has_provider_key',
      'fetch_manifest',
      'read_installed',
      'read_rollback',
    ]);
    expect(host.last('fetch_manifest').args).toEqual({ url: DEFAULT_MANIFEST_URL });
  });

  test('a settling that fails is the detection failure, and nothing is read', async () => {
    const host = hostWith();
    host.pending('settle_installation');
    const detected = detectInstallState(new InstallerState());
    await settle();
    host.fail('settle_installation', 'Could not take the installer lock: /h/.velmar/installer.lock: not a regular file');
    await expect(detected).rejects.toBe(
      'Could not take the installer lock: /h/.velmar/installer.lock: not a regular file',
    );
    expect(host.commands()).toEqual(['settle_installation']);
  });

  test('uses the manifest URL the host injected', async () => {
    window.__velmarConfig = { manifestUrl: 'http://127.0.0.1:9000/studio/manifest.json' };
    const host = hostWith();
    await detectInstallState(new InstallerState());
    expect(host.last('fetch_manifest').args).toEqual({
      url: 'http://127.0.0.1:9000/studio/manifest.json',
    });
  });

  test.each([
    // marker, manifest version, running, key, expected mode
    [null, '1.4.2', false, false, 'fresh'],
    [{ version: '1.2.0' }, '1.10.0', true, true, 'update'],
    [{ version: '2.0.0' }, '1.9.9', false, true, 'current'],
    [{ version: '1.2' }, '1.2.0', true, false, 'current'],
    [{ version: '1.2.0-rc.1' }, '1.2.0', false, false, 'current'],
    [{ version: 'v1.0.0' }, '1.0.0', false, false, 'update'],
  ])('marker %j, manifest %s -> mode', async (marker, available, running, key, mode) => {
    hostWith({
      fetch_manifest: () => manifest(available),
      read_installed: () => (marker ? { ...marker, installed_at: '2025-03-07T14:05:09Z' } : null),
      check_running_processes: () => running,
      env_file_has_provider_key: () => key,
    });
    const store = new InstallerState();
    await detectInstallState(store);
    expect(storeFields(store)).toEqual({
      ...storeFields(new InstallerState()),
      mode,
      installedVersion: marker ? marker.version : null,
      availableVersion: available,
      studioRunning: running,
      envHasProviderKey: key,
    });
  });

  test('a marker whose launcher is gone is repaired by the update road, never up to date', async () => {
    const host = hostWith({
      fetch_manifest: () => manifest('2.0.0'),
      read_installed: () => ({ version: '2.0.0', installed_at: '2025-03-07T14:05:09Z' }),
      launcher_installed: () => false,
    });
    const store = new InstallerState();
    await detectInstallState(store);
    expect(store.mode).toBe('update');
    expect(host.commands()).toContain('launcher_installed');
  });

  test('a failing provider-key check counts as no key', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    hostWith({
      read_installed: () => ({ version: '1.0.0', installed_at: '2025-03-07T14:05:09Z' }),
      env_file_has_provider_key: () => {
        throw 'Failed to read .env file: permission denied';
      },
    });
    const store = new InstallerState();
    store.envHasProviderKey = true; // shows that the failure writes false, not "leaves alone"
    await detectInstallState(store);
    expect(store.envHasProviderKey).toBe(false);
    expect(store.mode).toBe('update');
  });

  test.each([
    ['fetch_manifest', 'Failed to fetch manifest: HTTP 404 Not Found'],
    ['read_installed', 'Failed to parse .installed: expected value'],
    ['check_running_processes', 'Failed to read pid file: permission denied'],
  ])('a failing %s rejects with its text and changes no field', async (cmd, text) => {
    hostWith({
      [cmd]: () => {
        throw text;
      },
    });
    const store = new InstallerState();
    const before = storeFields(store);
    await expect(detectInstallState(store)).rejects.toBe(text);
    expect(storeFields(store)).toEqual(before);
  });

  test('with several failures the first to fail in time is reported', async () => {
    const host = new FakeHost({ env_file_has_provider_key: () => true });
    const result = detectInstallState(new InstallerState());
    await vi.waitFor(() => host.last('check_running_processes'));
    host.fail('check_running_processes', 'second in the list, first to fail');
    host.fail('fetch_manifest', 'first in the list, later');
    host.reply('read_installed', null);
    await expect(result).rejects.toBe('second in the list, first to fail');
  });

  test('waits for all calls before settling', async () => {
    const host = new FakeHost({ env_file_has_provider_key: () => true });
    let settled = false;
    void detectInstallState(new InstallerState()).catch(() => {}).finally(() => (settled = true));
    await vi.waitFor(() => host.last('fetch_manifest'));
    host.fail('fetch_manifest', 'offline');
    host.reply('read_installed', null);
    await settle();
    expect(settled).toBe(false);
    host.reply('check_running_processes', false);
    await settle();
    expect(settled).toBe(true);
  });

  test.each([
    ['answers', () => ({ previous: '1.0.0', rolled_back_from: '2.0.0' }), '1.0.0', '2.0.0'],
    ['answers none kept', () => ({ previous: null, rolled_back_from: null }), null, null],
    [
      'fails',
      () => {
        throw 'Could not go back to the previous version: permission denied';
      },
      null,
      null,
    ],
  ])('read_rollback %s: what is kept to go back to', async (_what, answer, previous, from) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    hostWith({ read_installed: () => ({ version: '1.0.0', installed_at: 'x' }), read_rollback: answer });
    const store = new InstallerState();
    await detectInstallState(store);
    expect([store.mode, store.previousVersion, store.rolledBackFrom]).toEqual(['update', previous, from]);
  });
});

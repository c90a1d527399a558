import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../src/bridge';
import Welcome from '../src/screens/Welcome.svelte';
import { InstallerState, type Mode } from '../src/state.svelte';
import { FakeHost, settle } from './fakeHost';
import table from './decisions.cases.json';

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

function storeFor(mode: Mode, running: boolean, hasKey = false): InstallerState {
  const store = new InstallerState();
  store.mode = mode;
  store.studioRunning = running;
  store.envHasProviderKey = hasKey;
  store.availableVersion = '1.4.2';
  store.installedVersion = mode === 'fresh' ? null : mode === 'update' ? '1.0.0' : '1.4.2';
  return store;
}

const buttons = () => screen.queryAllByRole('button').map((b) => b.textContent?.trim());
const text = (testid: string) =>
  screen.queryByTestId(testid)?.textContent?.replace(/\s+/g, ' ').trim();
const heading = () => screen.getByRole('heading').textContent;

describe('content by mode and running state', () => {
  const FRESH_SUBTITLE =
    'Orchestrate agentic workflows from a single config file.Versionable, shareable, repeatable.';

  test.each([
    // mode, running, heading, badge, subtitle shown, warning, buttons
    ['fresh', false, 'Welcome to Velmar Studio', undefined, FRESH_SUBTITLE, undefined, ['Install']],
    [
      'fresh',
      true,
      'Welcome to Velmar Studio',
      undefined,
      FRESH_SUBTITLE,
      '⚠ A previous Velmar Studio is currently running. Installing will stop it briefly.',
      ['Install'],
    ],
    [
      'update',
      false,
      'Update Available',
      'v1.0.0 → v1.4.2',
      'A new version of Velmar Studio is ready to install.',
      undefined,
      ['Update Studio'],
    ],
    [
      'update',
      true,
      'Update Available',
      'v1.0.0 → v1.4.2',
      undefined,
      '⚠ Velmar Studio is currently running. The update will stop it briefly.',
      ['Update Studio', 'Open Studio'],
    ],
    [
      'current',
      false,
      "You're up to date",
      'v1.4.2',
      'Velmar Studio is already at the latest version.',
      undefined,
      ['Reinstall', 'Launch Studio'],
    ],
    [
      'current',
      true,
      "You're up to date",
      'v1.4.2',
      'Velmar Studio is already at the latest version.',
      '⚠ Velmar Studio is currently running. Reinstalling will stop it briefly.',
      ['Reinstall', 'Open Studio'],
    ],
  ] as const)('%s, running %s', (mode, running, title, badge, subtitle, warning, labels) => {
    const { container } = render(Welcome, { store: storeFor(mode, running) });
    expect(heading()).toBe(title);
    expect(text('version-badge')).toBe(badge);
    expect(container.querySelector('.subtitle')?.textContent?.replace(/\s+/g, ' ')).toBe(subtitle);
    expect(text('running-warning')).toBe(warning);
    expect(buttons()).toEqual(labels);
    expect(text('stop-error')).toBeUndefined();
  });

  test('the fresh subtitle is two lines', () => {
    const { container } = render(Welcome, { store: storeFor('fresh', false) });
    expect(container.querySelector('.subtitle br')).not.toBeNull();
  });

  test('up to date because the server offers an older release: said, not "the latest version"', () => {
    const store = storeFor('current', false);
    store.installedVersion = '2.0.0';
    const { container } = render(Welcome, { store });
    expect(text('version-badge')).toBe('v2.0.0');
    expect(container.querySelector('.subtitle')?.textContent).toBe(
      table.olderOffered.text.replace('{available}', '1.4.2').replace('{installed}', '2.0.0'),
    );
  });

  test('up to date without an installed version shows the available one', () => {
    const store = storeFor('current', false);
    store.installedVersion = null;
    render(Welcome, { store });
    expect(text('version-badge')).toBe('v1.4.2');
  });

  test('the product mark and six decorative dots, the first one active', () => {
    const { container } = render(Welcome, { store: storeFor('fresh', false) });
    const logo = container.querySelector('svg.logo')!;
    expect([logo.getAttribute('width'), logo.getAttribute('height')]).toEqual(['52', '52']);
    expect(logo.getAttribute('fill')?.toLowerCase()).toBe('#1171df');
    const dots = [...container.querySelectorAll('.dots .dot')];
    expect(dots.map((d) => d.classList.contains('active'))).toEqual([
      true,
      false,
      false,
      false,
      false,
      false,
    ]);
    expect(container.querySelector('.dots')?.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('actions when the product is not running', () => {
  test.each([
    ['fresh', false, 'Install', 'license'],
    ['update', true, 'Update Studio', 'download'],
    ['update', false, 'Update Studio', 'api-keys'],
    ['current', false, 'Reinstall', 'download'],
    ['current', true, 'Launch Studio', 'launch'],
  ] as const)(
    '%s (stored key %s): "%s" goes to %s and stops nothing',
    async (mode, hasKey, label, step) => {
      const host = new FakeHost();
      const store = storeFor(mode, false, hasKey);
      render(Welcome, { store });
      await fireEvent.click(screen.getByRole('button', { name: label }));
      await settle();
      expect(store.step).toBe(step);
      expect(host.commands()).toEqual([]);
    },
  );
});

describe('stop then continue', () => {
  // A fresh installation asks for the agreement first: the License screen stops Studio.
  test('fresh: "Install" goes to the agreement and leaves Studio running', async () => {
    const host = new FakeHost();
    const store = storeFor('fresh', true);
    render(Welcome, { store });
    await fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await settle();
    expect(store.step).toBe('license');
    expect(host.commands()).toEqual([]);
  });

  test.each([
    ['update', true, 'Update Studio', 'download'],
    ['update', false, 'Update Studio', 'api-keys'],
    ['current', false, 'Reinstall', 'download'],
  ] as const)(
    '%s (stored key %s): "%s" stops the product, then goes to %s',
    async (mode, hasKey, label, step) => {
      const host = new FakeHost();
      const store = storeFor(mode, true, hasKey);
      render(Welcome, { store });
      await fireEvent.click(screen.getByRole('button', { name: label }));

      expect(host.commands()).toEqual(['stop_running_launcher']);
      const stopping = screen.getByRole('button', {
        name: 'Stopping Studio…',
      }) as HTMLButtonElement;
      expect(stopping.disabled).toBe(true);
      const others = screen
        .getAllByRole('button')
        .filter((b) => b !== stopping) as HTMLButtonElement[];
      expect(others.every((b) => b.disabled)).toBe(true);
      expect(store.step).toBe('welcome');

      host.reply('stop_running_launcher', true);
      await settle();
      expect(store.step).toBe(step);
      expect(store.studioRunning).toBe(true); // not refreshed by the stop
    },
  );

  test('a failed stop shows the warning, stays, and can be tried again', async () => {
    const host = new FakeHost();
    const store = storeFor('current', true);
    render(Welcome, { store });

    await fireEvent.click(screen.getByRole('button', { name: 'Reinstall' }));
    host.fail('stop_running_launcher', 'Failed to stop launcher: timed out after 35 s');
    await settle();

    expect(store.step).toBe('welcome');
    expect(text('stop-error')).toBe(
      '⚠ Could not stop the running Studio: Failed to stop launcher: timed out after 35 s',
    );
    const primary = screen.getByRole('button', { name: 'Reinstall' }) as HTMLButtonElement;
    expect(primary.disabled).toBe(false);
    expect(
      (screen.getByRole('button', { name: 'Open Studio' }) as HTMLButtonElement).disabled,
    ).toBe(false);
    // The second warning sits between the first one and the buttons.
    const warning = screen.getByTestId('running-warning');
    const stopError = screen.getByTestId('stop-error');
    expect(
      warning.compareDocumentPosition(stopError) & Node.DOCUMENT_POSITION_FOLLOWING,
    ).toBeTruthy();
    expect(
      stopError.compareDocumentPosition(primary) & Node.DOCUMENT_POSITION_FOLLOWING,
    ).toBeTruthy();

    await fireEvent.click(primary);
    expect(text('stop-error')).toBeUndefined(); // cleared as the new attempt starts
    host.reply('stop_running_launcher', false);
    await settle();
    expect(store.step).toBe('download');
  });

  test('"Open Studio" opens the web UI and leaves the wizard where it is', async () => {
    const host = new FakeHost({
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': () => null,
    });
    const store = storeFor('update', true);
    render(Welcome, { store });
    await fireEvent.click(screen.getByRole('button', { name: 'Open Studio' }));
    await vi.waitFor(() => expect(host.commands()).toEqual(['playground_url', 'opener.open_url']));
    expect(host.last('opener.open_url').args).toEqual({ url: 'http://localhost:15200' });
    expect(store.step).toBe('welcome');
  });

  test('a stop that ends after the screen was left changes nothing', async () => {
    const host = new FakeHost();
    const store = storeFor('update', true, true);
    const { unmount } = render(Welcome, { store });
    await fireEvent.click(screen.getByRole('button', { name: 'Update Studio' }));
    unmount();
    host.reply('stop_running_launcher', true);
    await settle();
    expect(store.step).toBe('welcome');
  });
});

describe('after a rollback', () => {
  test.each([
    ['update', '2.0.0', table.rolledBack.texts.note.replace('{version}', '2.0.0')],
    ['update', null, undefined],
    ['current', '2.0.0', undefined],
  ] as const)('%s, rolled back from %s: %s', (mode, from, note) => {
    new FakeHost();
    const store = storeFor(mode, false, true);
    store.rolledBackFrom = from;
    render(Welcome, { store });
    expect(text('rolled-back-note')).toBe(note);
    expect(heading()).toBe(mode === 'update' ? 'Update Available' : "You're up to date");
  });
});

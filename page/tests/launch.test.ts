import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../src/bridge';
import Launch from '../src/screens/Launch.svelte';
import { serviceDisplayName, sortedServices } from '../src/services';
import { InstallerState, type ServiceStatus } from '../src/state.svelte';
import { FakeHost, settle, type Call, type Script } from './fakeHost';
import { storeFields } from './storeFields';
import table from './decisions.cases.json';

const HOME = '/home/u/.velmar/local';

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

function hostWith(overrides: Record<string, Script> = {}): FakeHost {
  return new FakeHost({
    env_file_has_provider_key: () => true,
    install_dir: () => HOME,
    launch_studio: () => null,
    ...overrides,
  });
}

function show() {
  const store = new InstallerState();
  store.step = 'launch';
  return { store, ...render(Launch, { store }) };
}

/** Shows the screen and waits for the health wait to start; gives the call to send records on. */
async function waiting(host: FakeHost) {
  const shown = show();
  await vi.waitFor(() => host.last('wait_for_services'));
  return { ...shown, call: host.last('wait_for_services') };
}

const svc = (name: string, status: string): ServiceStatus => ({ name, status, since_secs: 3 });
const snapshot = (
  services: ServiceStatus[],
  flags: { all_healthy?: boolean; shutting_down?: boolean } = {},
) => ({
  kind: 'snapshot',
  uptime_secs: 12,
  services,
  all_healthy: flags.all_healthy ?? false,
  shutting_down: flags.shutting_down ?? false,
});

const text = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, ' ').trim();
const heading = () => text(screen.queryByRole('heading'));
const subtitle = () => text(document.querySelector('.subtitle'));
const buttons = () => screen.queryAllByRole('button').map((b) => text(b));
/** The labels of the buttons drawn as the view's primary action. */
const primaries = () =>
  screen
    .queryAllByRole('button')
    .filter((b) => b.classList.contains('btn-primary'))
    .map((b) => text(b));
/** Each row as drawn (pip and name) and the state assistive technology reads. */
const serviceRows = () =>
  [...document.querySelectorAll('[data-testid="service-rows"] li')].map(
    (li) =>
      `${text(li.querySelector('.pip'))} ${text(li.querySelector('.name'))} (${text(li.querySelector('.visually-hidden'))})`,
  );

async function send(host: FakeHost, call: Call, ...records: unknown[]) {
  host.send(call, 'onEvent', ...records);
  await settle();
}

describe('before the launch', () => {
  test.each([
    ['answers false', () => false],
    [
      'fails',
      () => {
        throw 'Failed to read .env file: permission denied';
      },
    ],
  ])(
    'no provider key (the check %s): "API key missing", nothing launched',
    async (_what, check) => {
      const host = hostWith({ env_file_has_provider_key: check });
      const { store } = show();
      // The texts the terminal shows as well.
      const { texts } = table.missingKey;
      await vi.waitFor(() => expect(heading()).toBe(texts.heading));
      expect(text(document.querySelector('.sign'))).toBe('!');
      expect(subtitle()).toBe(texts.text);
      expect(document.querySelector('.subtitle code')?.textContent).toBe('~/.velmar/local/.env');
      expect(host.commands()).toEqual(['env_file_has_provider_key']);

      store.error = 'stale';
      await fireEvent.click(screen.getByRole('button', { name: texts.button }));
      expect(store.step).toBe('api-keys');
      expect(store.error).toBeNull();
    },
  );

  // Reached again after "Skip for now": a user who wants no key yet can leave.
  test('"API key missing" offers Exit beside "Set API key"', async () => {
    const host = hostWith({ env_file_has_provider_key: () => false, exit_installer: () => null });
    show();
    await vi.waitFor(() => expect(heading()).toBe(table.missingKey.texts.heading));
    const labels = screen.getAllByRole('button').map((b) => b.textContent?.trim());
    expect(labels).toEqual(['Exit', table.missingKey.texts.button]);
    await fireEvent.click(screen.getByRole('button', { name: 'Exit' }));
    await vi.waitFor(() => expect(host.commands()).toContain('exit_installer'));
  });

  test('launches from the install directory, then follows the health stream', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    expect(host.commands()).toEqual([
      'env_file_has_provider_key',
      'install_dir',
      'launch_studio',
      'wait_for_services',
    ]);
    expect(host.last('launch_studio').args).toEqual({ installDir: HOME });
    expect(call.args).toEqual({ onEvent: { __channel: expect.any(Number) } });
    expect(store.launchStage).toBe('connecting');
    expect(screen.getByRole('status', { name: 'Starting Studio' })).toBeTruthy();
    expect([heading(), subtitle()]).toEqual([
      'Starting Velmar Studio…',
      'Connecting to the launcher.',
    ]);
  });

  test('a failed launch: "Could not start Studio" with its text, and no health wait', async () => {
    const host = hostWith({
      launch_studio: () => {
        throw 'Launcher did not write its pid file within 15 s';
      },
    });
    const { store } = show();
    await vi.waitFor(() => expect(heading()).toBe('Could not start Studio'));
    expect(text(screen.getByTestId('launch-error'))).toBe(
      'Launcher did not write its pid file within 15 s',
    );
    expect(buttons()).toEqual(['View logs', 'Exit', 'Try Again']);
    expect(store.error).toBe('Launcher did not write its pid file within 15 s');
    expect(host.commands()).not.toContain('wait_for_services');
  });

  test('a health wait that cannot start is shown instead of an endless spinner', async () => {
    const host = hostWith();
    await waiting(host);
    host.fail('wait_for_services', 'Failed to create HTTP client: out of memory');
    await vi.waitFor(() => expect(heading()).toBe('Could not start Studio'));
  });
});

describe('health records', () => {
  test('the stages and their views', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);

    await send(host, call, { kind: 'connecting' }, { kind: 'soft-deadline' });
    expect(store.launchStage).toBe('connecting'); // the soft deadline counts only while waiting

    await send(host, call, { kind: 'connected' });
    expect([heading(), subtitle()]).toEqual([
      'Starting Velmar Studio…',
      'Waiting for services to report healthy.',
    ]);
    expect(screen.getByText('First boot can take 30–60 seconds.')).toBeTruthy();

    await send(
      host,
      call,
      snapshot([
        svc('playground', 'starting'),
        svc('link', 'healthy'),
        svc('nats-server', 'failed'),
      ]),
    );
    expect(store.launchStage).toBe('waiting');
    expect(serviceRows()).toEqual([
      '✓ Authentication (healthy)',
      '✗ Message bus (failed)',
      '• Studio UI (starting)',
    ]);
    expect(screen.getByTestId('service-rows').getAttribute('role')).toBe('list');

    await send(host, call, { kind: 'soft-deadline' });
    expect(store.launchStage).toBe('long-wait');
    expect([heading(), subtitle()]).toEqual([
      'Still starting up…',
      'This is taking longer than usual — services are still booting.',
    ]);
    expect(screen.getByRole('status', { name: 'Starting Studio' })).toBeTruthy();
    expect(buttons()).toEqual(['Wait 60s more']);

    await send(host, call, snapshot([svc('playground', 'healthy')], { all_healthy: true }));
    expect(store.launchStage).toBe('ready');
    expect([heading(), subtitle()]).toEqual([
      'Velmar Studio is ready',
      'All services are healthy. Click below to open Velmar Studio.',
    ]);
    expect(serviceRows()).toEqual(['✓ Studio UI (healthy)']);
    expect(buttons()).toEqual(['Open in Browser']);
  });

  test('shutting down wins over all healthy', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    await send(
      host,
      call,
      { kind: 'connected' },
      snapshot([svc('playground', 'healthy')], { all_healthy: true, shutting_down: true }),
    );
    expect(store.launchStage).toBe('shutting-down');
    expect(document.querySelector('.sign')?.getAttribute('data-sign')).toBe('⏻');
    expect(document.querySelector('.sign svg')).not.toBeNull();
    expect([heading(), subtitle()]).toEqual([
      'Studio is shutting down',
      'The launcher reported a shutdown in progress. Close this wizard and try again once shutdown completes.',
    ]);
    expect(buttons()).toEqual(['Exit']);
  });

  test('a "shutting-down" record', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    await send(host, call, { kind: 'connected' }, { kind: 'shutting-down' });
    expect(store.launchStage).toBe('shutting-down');
  });

  test('unreachable shows the reason', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    await send(host, call, { kind: 'unreachable', reason: 'connection refused (127.0.0.1:5199)' });
    expect(store.launchUnreachableReason).toBe('connection refused (127.0.0.1:5199)');
    expect([heading(), subtitle()]).toEqual([
      'Could not connect to Studio launcher',
      'connection refused (127.0.0.1:5199)',
    ]);
    expect(buttons()).toEqual(['View logs', 'Exit', 'Try Again']);
  });

  test('unreachable without a reason', async () => {
    const host = hostWith();
    const { call } = await waiting(host);
    await send(host, call, { kind: 'unreachable' });
    expect(subtitle()).toBe('Launcher did not start in time.');
  });
});

describe('time-out', () => {
  test.each([
    // services, buttons
    [
      'one still starting, the UI healthy',
      [svc('playground', 'healthy'), svc('velmar', 'starting'), svc('link', 'healthy')],
      ['View logs', 'Open anyway', 'Wait 60s more'],
    ],
    [
      'one failed',
      [svc('playground', 'healthy'), svc('velmar', 'failed'), svc('link', 'starting')],
      ['View logs', 'Exit', 'Wait 60s more'],
    ],
    [
      'the UI not healthy',
      [svc('playground', 'starting'), svc('velmar', 'healthy')],
      ['View logs', 'Wait 60s more'],
    ],
    ['no UI at all', [svc('velmar', 'starting')], ['View logs', 'Wait 60s more']],
  ])('%s', async (_what, services, labels) => {
    const host = hostWith();
    const { call } = await waiting(host);
    await send(host, call, { kind: 'connected' }, snapshot(services), {
      kind: 'timeout',
      stuck: ['velmar'],
      playground_healthy: true,
    });
    expect(heading()).toBe('Some services are still starting');
    expect(screen.getByRole('heading').classList.contains('warning-text')).toBe(true);
    expect(buttons()).toEqual(labels);
  });

  test('"Waiting on:" names the stuck services by their display names', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    await send(host, call, {
      kind: 'timeout',
      stuck: ['nats-server', 'my-extra'],
      playground_healthy: false,
    });
    expect(store.stuckServices).toEqual(['nats-server', 'my-extra']);
    expect(subtitle()).toBe('Waiting on: Message bus, my-extra.');
    await send(host, call, { kind: 'timeout', stuck: [], playground_healthy: false });
    expect(subtitle()).toBe(
      "Velmar Studio's services are taking longer than expected to become ready.",
    );
  });

  test('two accepted extensions hide "Wait 60s more"; a null answer does not count', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    await send(host, call, { kind: 'timeout', stuck: ['velmar'], playground_healthy: false });

    const extend = async (answer: number | null) => {
      await fireEvent.click(screen.getByRole('button', { name: 'Wait 60s more' }));
      expect(
        (screen.getByRole('button', { name: 'Wait 60s more' }) as HTMLButtonElement).disabled,
      ).toBe(true);
      host.reply('extend_wait_deadline', answer);
      await settle();
    };

    await extend(null);
    expect(store.waitDeadlineExtensions).toBe(0);
    expect(store.launchStage).toBe('timeout');

    await extend(240);
    expect(store.waitDeadlineExtensions).toBe(1);
    expect(store.launchStage).toBe('long-wait');

    await send(host, call, { kind: 'timeout', stuck: ['velmar'], playground_healthy: false });
    await extend(300);
    expect(store.waitDeadlineExtensions).toBe(2);
    expect(screen.queryByRole('button', { name: 'Wait 60s more' })).toBeNull();

    await send(host, call, { kind: 'timeout', stuck: ['velmar'], playground_healthy: false });
    expect(buttons()).toEqual(['View logs']);
  });

  test('a later all-healthy snapshot reaches ready', async () => {
    const host = hostWith();
    const { store, call } = await waiting(host);
    await send(
      host,
      call,
      { kind: 'timeout', stuck: ['velmar'], playground_healthy: true },
      snapshot([svc('velmar', 'healthy')], { all_healthy: true }),
    );
    expect(store.launchStage).toBe('ready');
  });

  test('a failed log-folder open keeps the time-out view and names the folder to copy', async () => {
    const host = hostWith({
      'opener.open_path': () => {
        throw 'no file manager';
      },
    });
    const { store, call } = await waiting(host);
    await send(host, call, { kind: 'timeout', stuck: [], playground_healthy: false });
    await fireEvent.click(screen.getByRole('button', { name: 'View logs' }));
    await vi.waitFor(() => screen.getByTestId('logs-note'));
    expect(host.last('opener.open_path').args).toEqual({ path: `${HOME}/logs` });
    expect(heading()).toBe('Some services are still starting');
    expect(store.error).toBeNull();
    const note = screen.getByTestId('logs-note');
    expect(text(note)).toBe(
      `Could not open logs folder: no file manager The logs are in ${HOME}/logs`,
    );
    expect(note.getAttribute('role')).toBe('alert');
    expect(note.querySelector('code')?.classList.contains('selectable')).toBe(true);
    expect(warn).toHaveBeenCalledWith('openPath failed:', 'no file manager');
  });

  test('without an install directory the note says why and names no folder', async () => {
    const host = hostWith();
    const { call } = await waiting(host);
    await send(host, call, { kind: 'timeout', stuck: [], playground_healthy: false });
    host.script('install_dir', () => {
      throw 'Could not determine home directory';
    });
    await fireEvent.click(screen.getByRole('button', { name: 'View logs' }));
    await vi.waitFor(() =>
      expect(text(screen.getByTestId('logs-note'))).toBe(
        'Could not open logs folder: Could not determine home directory',
      ),
    );
    expect(heading()).toBe('Some services are still starting');
  });
});

describe('Try Again after a failed start', () => {
  test.each<[string, (host: FakeHost) => Promise<void>]>([
    [
      'a launch that failed',
      async (host) => {
        host.script('launch_studio', () => {
          throw 'Launcher did not write its pid file within 15 s';
        });
        show();
        await vi.waitFor(() => expect(heading()).toBe('Could not start Studio'));
      },
    ],
    [
      'an unreachable launcher',
      async (host) => {
        const { call } = await waiting(host);
        await send(host, call, { kind: 'connecting' }, { kind: 'unreachable', reason: 'refused' });
      },
    ],
  ])('after %s: launches again and follows the new health wait', async (_what, reach) => {
    const host = hostWith();
    await reach(host);
    expect(document.activeElement?.textContent).toBe('Try Again');
    const launches = () => host.commands().filter((c) => c === 'launch_studio').length;
    const before = launches();

    // Fails again: the same view.
    host.script('launch_studio', () => {
      throw 'Launcher did not write its pid file within 15 s';
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    await vi.waitFor(() => expect(heading()).toBe('Could not start Studio'));
    expect(launches()).toBe(before + 1);
    expect(host.last('launch_studio').args).toEqual({ installDir: HOME });

    // Starts: the new wait's records count, the earlier wait's no longer do.
    const oldWait = host.calls.find((c) => c.cmd === 'wait_for_services');
    host.script('launch_studio', () => null);
    await fireEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    await vi.waitFor(() => expect(host.calls.filter((c) => c.cmd === 'wait_for_services').at(-1)).not.toBe(oldWait));
    const wait = host.last('wait_for_services');
    expect(wait).not.toBe(oldWait);
    expect(heading()).toBe('Starting Velmar Studio…');
    if (oldWait) await send(host, oldWait, { kind: 'unreachable', reason: 'late' });
    expect(heading()).toBe('Starting Velmar Studio…');
    await send(host, wait, snapshot([svc('playground', 'healthy')], { all_healthy: true }));
    expect(heading()).toBe('Velmar Studio is ready');
  });

  test('a double press launches once', async () => {
    const host = hostWith();
    const { call } = await waiting(host);
    await send(host, call, { kind: 'unreachable', reason: 'refused' });
    const launches = () => host.commands().filter((c) => c === 'launch_studio').length;
    host.pending('launch_studio');
    const button = screen.getByRole('button', { name: 'Try Again' });
    await fireEvent.click(button);
    await fireEvent.click(button);
    await settle();
    expect(launches()).toBe(2);
  });
});

describe('the Ready screen after tools that failed', () => {
  test.each<[{ name: string; error: string }[], string[]]>([
    [[], []],
    [
      [{ name: 'agent-browser', error: 'agent-browser install exited 1' }],
      [
        'agent-browser could not be set up: agents cannot use a web browser until it is set up.',
        'The log says why (View logs); running the installer again tries once more.',
      ],
    ],
    [
      [
        { name: 'Claude Code', error: 'curl failed' },
        { name: 'Python runtime', error: 'uv timed out' },
      ],
      [
        'Claude Code could not be set up: agents that use Claude Code cannot run until it is installed.',
        'Python runtime could not be set up: the first agent run sets it up itself and takes longer.',
        'The log says why (View logs); running the installer again tries once more.',
      ],
    ],
  ])('failed tools %j keep a note with the way to the log', async (failed, note) => {
    const host = hostWith({ 'opener.open_path': () => null });
    const store = new InstallerState();
    store.step = 'launch';
    store.failedTools = failed;
    render(Launch, { store });
    await vi.waitFor(() => host.last('wait_for_services'));
    await send(host, host.last('wait_for_services'), snapshot([svc('playground', 'healthy')], { all_healthy: true }));
    expect(heading()).toBe('Velmar Studio is ready');
    const shown = [...document.querySelectorAll('[data-testid="tools-note"] p')].map((p) => text(p));
    expect(shown).toEqual(note);
    expect(buttons()).toEqual(failed.length > 0 ? ['View logs', 'Open in Browser'] : ['Open in Browser']);
    if (failed.length > 0) {
      await fireEvent.click(screen.getByRole('button', { name: 'View logs' }));
      await vi.waitFor(() => host.last('opener.open_path'));
      expect(host.last('opener.open_path').args).toEqual({ path: `${HOME}/logs` });
    }
  });
});

describe('leaving the installer', () => {
  test('"Open in Browser" opens the web UI, then exits', async () => {
    const host = hostWith({
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': () => null,
      exit_installer: () => null,
    });
    const { call } = await waiting(host);
    await send(host, call, snapshot([svc('playground', 'healthy')], { all_healthy: true }));
    await fireEvent.click(screen.getByRole('button', { name: 'Open in Browser' }));
    await vi.waitFor(() => host.last('exit_installer'));
    expect(host.commands().slice(-3)).toEqual([
      'playground_url',
      'opener.open_url',
      'exit_installer',
    ]);
  });

  test.each([
    ['Open in Browser', null],
    ['Open anyway', { kind: 'timeout', stuck: ['velmar'], playground_healthy: true }],
  ])('"%s" with no browser to open keeps the window and shows the address', async (label, then) => {
    const host = hostWith({
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': () => {
        throw 'no method available for opening the URL';
      },
      exit_installer: () => null,
    });
    const { call } = await waiting(host);
    const services = then ? [svc('playground', 'healthy'), svc('velmar', 'starting')] : [svc('playground', 'healthy')];
    await send(host, call, snapshot(services, { all_healthy: then === null }));
    if (then) await send(host, call, then);
    await fireEvent.click(screen.getByRole('button', { name: label }));
    await settle();
    expect(host.commands()).not.toContain('exit_installer');
    expect(text(screen.getByTestId('open-failure'))).toBe(
      'Could not open a browser: no method available for opening the URL ' +
        'Open this address yourself: http://localhost:15200',
    );
    expect(screen.getByTestId('open-failure').querySelector('code.selectable')?.textContent).toBe(
      'http://localhost:15200',
    );
    // It can be pressed again, and the user can leave.
    await vi.waitFor(() =>
      expect((screen.getByRole('button', { name: label }) as HTMLButtonElement).disabled).toBe(false),
    );
    if (then === null) {
      await fireEvent.click(screen.getByRole('button', { name: 'Exit' }));
      expect(host.commands().at(-1)).toBe('exit_installer');
    }
  });

  test('"Open anyway" does the same', async () => {
    const host = hostWith({
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': () => null,
      exit_installer: () => null,
    });
    const { call } = await waiting(host);
    await send(host, call, snapshot([svc('playground', 'healthy')]), {
      kind: 'timeout',
      stuck: [],
      playground_healthy: true,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Open anyway' }));
    await vi.waitFor(() => host.last('exit_installer'));
    expect(host.commands()).toContain('opener.open_url');
  });

  test.each<[string, ServiceStatus[], Record<string, unknown> | null, string]>([
    ['Open in Browser', [svc('playground', 'healthy')], null, 'ready'],
    [
      'Open anyway',
      [svc('playground', 'healthy'), svc('velmar', 'starting')],
      { kind: 'timeout', stuck: ['velmar'], playground_healthy: true },
      'timeout',
    ],
    [
      'Exit',
      [svc('playground', 'healthy'), svc('velmar', 'failed')],
      { kind: 'timeout', stuck: ['velmar'], playground_healthy: true },
      'timeout',
    ],
  ])('a double press on "%s" opens one browser and exits once', async (label, services, then) => {
    // A real exit never answers: the process ends.
    const host = hostWith({
      playground_url: () => 'http://localhost:15200',
      'opener.open_url': () => null,
    });
    const { call } = await waiting(host);
    await send(host, call, snapshot(services, { all_healthy: then === null }));
    if (then) await send(host, call, then);
    const button = screen.getByRole('button', { name: label }) as HTMLButtonElement;
    await fireEvent.click(button);
    await fireEvent.click(button);
    await vi.waitFor(() => host.last('exit_installer'));
    await settle();
    expect(host.commands().filter((c) => c === 'opener.open_url').length).toBe(
      label === 'Exit' ? 0 : 1,
    );
    expect(host.commands().filter((c) => c === 'exit_installer')).toHaveLength(1);
    expect(button.disabled).toBe(true);
  });

  test('"Exit" on "Studio is shutting down" exits', async () => {
    const host = hostWith();
    const { call } = await waiting(host);
    await send(host, call, { kind: 'shutting-down' });
    expect(document.activeElement?.textContent).toBe('Exit');
    await fireEvent.click(screen.getByRole('button', { name: 'Exit' }));
    expect(host.commands().at(-1)).toBe('exit_installer');
  });

  test('"Exit" exits; its failure is ignored', async () => {
    const host = hostWith({
      exit_installer: () => {
        throw 'could not exit';
      },
    });
    const { store, call } = await waiting(host);
    await send(host, call, snapshot([svc('velmar', 'failed')]), {
      kind: 'timeout',
      stuck: ['velmar'],
      playground_healthy: false,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Exit' }));
    await settle();
    expect(host.commands()).toContain('exit_installer');
    expect(store.error).toBeNull();
    expect(heading()).toBe('Some services are still starting');
    // Still here: the button can be pressed again.
    expect((screen.getByRole('button', { name: 'Exit' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('service names', () => {
  test.each([
    ['nats-server', 'Message bus'],
    ['velmar', 'Velmar daemon'],
    ['link', 'Authentication'],
    ['webhook-tunnel', 'Webhook tunnel'],
    ['playground', 'Studio UI'],
    ['postgres', 'postgres'],
    ['toString', 'toString'],
  ])('%s is shown as %s', (name, shown) => {
    expect(serviceDisplayName(name)).toBe(shown);
  });

  test('rows are ordered by display name, not by service name', () => {
    const services = ['webhook-tunnel', 'playground', 'nats-server', 'velmar', 'link'].map((n) =>
      svc(n, 'healthy'),
    );
    expect(sortedServices(services).map((s) => serviceDisplayName(s.name))).toEqual([
      'Authentication',
      'Message bus',
      'Studio UI',
      'Velmar daemon',
      'Webhook tunnel',
    ]);
    expect(services[0].name).toBe('webhook-tunnel'); // a sorted copy
  });
});

test('work of a left screen never reaches the store', async () => {
  const host = hostWith();
  const { store, call, unmount } = await waiting(host);
  await send(host, call, { kind: 'connected' });
  const before = storeFields(store);
  unmount();
  host.send(call, 'onEvent', snapshot([svc('playground', 'healthy')], { all_healthy: true }), {
    kind: 'unreachable',
    reason: 'x',
  });
  host.fail('wait_for_services', 'late failure');
  await settle();
  expect(storeFields(store)).toEqual(before);
});

describe('going back to the version an update replaced', () => {
  /**
   * The screen after an update from 1.0.0 to 2.0.0, which kept 1.0.0 after detection had
   * found nothing kept.
   */
  function showAfterUpdate() {
    const store = new InstallerState();
    store.step = 'launch';
    store.mode = 'update';
    store.installedVersion = '1.0.0';
    store.availableVersion = '2.0.0';
    return { store, ...render(Launch, { store }) };
  }
  const kept = () => ({ previous: '1.0.0', rolled_back_from: null });
  const stuck = { kind: 'timeout', stuck: ['velmar'], playground_healthy: false };

  test.each([
    [
      'the time-out of a launcher that never becomes healthy',
      (host: FakeHost, call: Call) => send(host, call, stuck),
      ['View logs', 'Wait 60s more', 'Go back to 1.0.0'],
    ],
    [
      'the time-out of a launcher whose service failed',
      (host: FakeHost, call: Call) =>
        send(host, call, snapshot([svc('velmar', 'failed'), svc('playground', 'healthy')]), stuck),
      ['View logs', 'Exit', 'Wait 60s more', 'Go back to 1.0.0'],
    ],
    [
      'an unreachable launcher',
      (host: FakeHost, call: Call) =>
        send(host, call, { kind: 'unreachable', reason: 'connection refused' }),
      ['View logs', 'Exit', 'Try Again', 'Go back to 1.0.0'],
    ],
    [
      'a health wait that fails',
      async (host: FakeHost) => {
        host.fail('wait_for_services', 'Failed to create HTTP client: out of memory');
        await settle();
      },
      ['View logs', 'Exit', 'Try Again', 'Go back to 1.0.0'],
    ],
  ])('offered after %s; pressed, 1.0.0 is put back, launched and followed to ready', async (_what, fail, offered) => {
    const host = hostWith({ read_rollback: kept, rollback: () => ({ from: '2.0.0', to: '1.0.0' }) });
    host.pending('rollback');
    const { store } = showAfterUpdate();
    await vi.waitFor(() => host.last('wait_for_services'));
    await fail(host, host.last('wait_for_services'));
    await vi.waitFor(() => expect(buttons()).toEqual(offered));
    // Going back is the primary action, and has the focus.
    expect(primaries()).toEqual(['Go back to 1.0.0']);
    await vi.waitFor(() => expect(document.activeElement?.textContent).toBe('Go back to 1.0.0'));

    await fireEvent.click(screen.getByRole('button', { name: 'Go back to 1.0.0' }));
    expect(host.last('rollback').args).toEqual({ version: '1.0.0' });
    await vi.waitFor(() => expect(heading()).toBe('Going back to 1.0.0…'));
    expect(buttons()).toEqual([]);
    host.reply('rollback', { from: '2.0.0', to: '1.0.0' });

    await vi.waitFor(() => expect(host.commands().filter((c) => c === 'wait_for_services')).toHaveLength(2));
    const launched = host.commands().slice(host.commands().indexOf('rollback'));
    expect(launched).toEqual(['rollback', 'install_dir', 'launch_studio', 'wait_for_services']);
    await send(host, host.last('wait_for_services'), snapshot([svc('velmar', 'healthy')], { all_healthy: true }));
    expect(heading()).toBe('Velmar Studio is ready');
    host.end('wait_for_services', 'onEvent');
    host.reply('wait_for_services', null);
    // The replaced version is removed only once the one put back has started.
    await vi.waitFor(() => expect(host.commands().at(-1)).toBe('remove_replaced_version'));
    expect([store.installedVersion, store.previousVersion, store.rolledBackFrom, store.error]).toEqual([
      '1.0.0',
      null,
      '2.0.0',
      null,
    ]);
  });

  test('a rollback that fails shows "Could not start Studio" with the same ways forward', async () => {
    const host = hostWith({
      read_rollback: kept,
      rollback: () => {
        throw 'Could not go back to the previous version: the kept version in /h/.velmar/previous is refused: velmar-launcher is missing';
      },
    });
    const { store } = showAfterUpdate();
    await vi.waitFor(() => host.last('wait_for_services'));
    await send(host, host.last('wait_for_services'), stuck);
    await fireEvent.click(screen.getByRole('button', { name: 'Go back to 1.0.0' }));

    await vi.waitFor(() => expect(heading()).toBe('Could not start Studio'));
    expect(text(screen.getByTestId('launch-error'))).toMatch(/velmar-launcher is missing$/);
    expect(buttons()).toEqual(['View logs', 'Exit', 'Try Again', 'Go back to 1.0.0']);
    expect(store.installedVersion).toBe('1.0.0');
    expect(host.commands().filter((c) => c === 'launch_studio')).toHaveLength(1);
  });

  test('nothing kept: no way back is offered', async () => {
    const host = hostWith();
    const { call } = await waiting(host);
    await send(host, call, stuck);
    expect(buttons()).toEqual(['View logs', 'Wait 60s more']);
  });
});

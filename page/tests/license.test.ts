import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, test } from 'vitest';
import { setTransport } from '../src/bridge';
import { LICENSE_TEXT } from '../src/license';
import License from '../src/screens/License.svelte';
import { InstallerState } from '../src/state.svelte';
import { FakeHost, settle } from './fakeHost';

const CONTENT_HEIGHT = 1800;
const VISIBLE_HEIGHT = 300;

/** jsdom lays nothing out: give the region the sizes of a tall text in a short box. */
function region(): HTMLElement {
  const el = screen.getByRole('region', { name: 'License text' });
  Object.defineProperty(el, 'scrollHeight', { configurable: true, value: CONTENT_HEIGHT });
  Object.defineProperty(el, 'clientHeight', { configurable: true, value: VISIBLE_HEIGHT });
  return el;
}

async function scrollTo(el: HTMLElement, top: number): Promise<void> {
  el.scrollTop = top;
  await fireEvent.scroll(el);
}

const accept = () => screen.getByRole('button', { name: 'Accept & Continue' }) as HTMLButtonElement;
const endHint = () => screen.queryByText('Scroll to read the full agreement');

describe('the licence text', () => {
  test('is 118 lines, none longer than 79 characters, shown exactly as written', () => {
    const lines = LICENSE_TEXT.split('\n');
    expect(lines).toHaveLength(118);
    expect(lines.filter((l) => [...l].length > 79)).toEqual([]);
    expect(LICENSE_TEXT).toMatch(/Velmar Studio/);

    render(License, { store: new InstallerState() });
    const pre = region().querySelector('pre')!;
    expect(pre.textContent).toBe(LICENSE_TEXT);
  });

  test('layout and texts', () => {
    render(License, { store: new InstallerState() });
    expect(screen.getByRole('heading').textContent).toBe('License Agreement');
    expect(screen.getByText('Please scroll to the bottom to continue')).toBeTruthy();
    expect(endHint()).not.toBeNull();
    expect(accept().disabled).toBe(true);
  });
});

describe('scrolling to the end', () => {
  test.each([
    // scroll offset, accepted: the end is at 1800 - 300 = 1500
    [0, false],
    [1494, false], // 6 px short
    [1495, true], // 5 px short
    [1500, true],
  ])('offset %d enables "Accept & Continue": %s', async (top, accepted) => {
    const store = new InstallerState();
    render(License, { store });
    await scrollTo(region(), top);
    expect(store.licenseScrolledToBottom).toBe(accepted);
    expect(accept().disabled).toBe(!accepted);
    expect(endHint() === null).toBe(accepted);
  });

  test('stays enabled after scrolling back and after leaving and returning', async () => {
    const store = new InstallerState();
    const first = render(License, { store });
    const el = region();
    await scrollTo(el, 1500);
    await scrollTo(el, 0);
    expect(accept().disabled).toBe(false);
    first.unmount();

    render(License, { store });
    expect(accept().disabled).toBe(false);
    await scrollTo(region(), 10);
    expect(store.licenseScrolledToBottom).toBe(true);
  });

  test('"Accept & Continue" goes on to the API-key screen', async () => {
    const store = new InstallerState();
    store.step = 'license';
    render(License, { store });
    await scrollTo(region(), 1500);
    await fireEvent.click(accept());
    expect(store.step).toBe('api-keys');
  });
});

// On a fresh installation a Studio found running is stopped once the agreement is accepted,
// never before: not accepting it leaves Studio running.
describe('a running Studio', () => {
  afterEach(() => setTransport(null));

  function running(): InstallerState {
    const store = new InstallerState();
    store.step = 'license';
    store.studioRunning = true;
    return store;
  }

  test('is stopped by "Accept & Continue", which then goes on', async () => {
    const host = new FakeHost();
    const store = running();
    render(License, { store });
    expect(host.commands()).toEqual([]);
    await scrollTo(region(), 1500);
    await fireEvent.click(accept());

    expect(host.commands()).toEqual(['stop_running_launcher']);
    const stopping = screen.getByRole('button', { name: 'Stopping Studio…' }) as HTMLButtonElement;
    expect(stopping.disabled).toBe(true);
    expect(store.step).toBe('license');
    host.reply('stop_running_launcher', true);
    await settle();
    expect(store.step).toBe('api-keys');
  });

  test('a failed stop is shown, stays, and is tried again by the next press', async () => {
    const host = new FakeHost();
    const store = running();
    render(License, { store });
    await scrollTo(region(), 1500);
    await fireEvent.click(accept());
    host.fail('stop_running_launcher', 'no answer to the shutdown request (timed out)');
    await settle();
    expect(store.step).toBe('license');
    expect(screen.getByTestId('stop-error').textContent?.replace(/\s+/g, ' ').trim()).toBe(
      '⚠ Could not stop the running Studio: no answer to the shutdown request (timed out)',
    );

    await fireEvent.click(accept());
    expect(screen.queryByTestId('stop-error')).toBeNull();
    host.reply('stop_running_launcher', false);
    await settle();
    expect(store.step).toBe('api-keys');
  });
});

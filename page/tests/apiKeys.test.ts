import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, test } from 'vitest';
import { setTransport } from '../src/bridge';
import { PROVIDERS } from '../src/providers';
import ApiKeys from '../src/screens/ApiKeys.svelte';
import { InstallerState, type Provider } from '../src/state.svelte';
import { FakeHost, settle } from './fakeHost';

afterEach(() => setTransport(null));

function setup(): { store: InstallerState } {
  const store = new InstallerState();
  store.step = 'api-keys';
  render(ApiKeys, { store });
  return { store };
}

const keyInput = () => screen.getByLabelText(/API Key$/) as HTMLInputElement;
const providerSelect = () => screen.getByLabelText('Provider') as HTMLSelectElement;
const continueButton = () =>
  screen.getByRole('button', { name: /^(Continue|Saving…)$/ }) as HTMLButtonElement;
const skipButton = () => screen.getByRole('button', { name: 'Skip for now' }) as HTMLButtonElement;
const warning = () =>
  screen.queryByTestId('prefix-warning')?.textContent?.replace(/\s+/g, ' ').trim();

async function typeKey(value: string): Promise<void> {
  await fireEvent.input(keyInput(), { target: { value } });
}

async function choose(provider: Provider): Promise<void> {
  await fireEvent.change(providerSelect(), { target: { value: provider } });
}

const NULL_KEYS = { anthropicKey: null, openaiKey: null, geminiKey: null, groqKey: null };

describe('layout', () => {
  test('texts, the select list and the masked key field', () => {
    setup();
    expect(screen.getByRole('heading').textContent).toBe('API Key');
    expect(
      screen.getByText(
        'Pick an AI provider and paste your API key. The key is stored locally on your device and never sent to Velmar servers.',
      ),
    ).toBeTruthy();
    const options = [...providerSelect().options].map((o) => [o.value, o.textContent]);
    expect(options).toEqual([
      ['anthropic', 'Anthropic  (Recommended)'],
      ['openai', 'OpenAI  (Experimental)'],
      ['gemini', 'Google Gemini  (Experimental)'],
      ['groq', 'Groq  (Experimental)'],
    ]);
    const input = keyInput();
    expect(input.type).toBe('password');
    expect(input.getAttribute('autocomplete')).toBe('off');
    expect(input.getAttribute('spellcheck')).toBe('false');
  });

  test.each(PROVIDERS.map((p) => [p.id, p] as const))(
    'provider %s: label, placeholder and console link',
    async (id, p) => {
      setup();
      await choose(id);
      expect(screen.getByLabelText(`${p.label} API Key`)).toBe(keyInput());
      expect(screen.queryByText('Recommended', { selector: '.badge' }) !== null).toBe(
        p.recommended,
      );
      expect(keyInput().placeholder).toBe(p.placeholder);
      // The placeholder shows the beginning of a real key: the prefix, then an ellipsis.
      expect(p.placeholder.startsWith(p.keyPrefix) && p.placeholder.endsWith('…')).toBe(true);

      const link = screen.getByRole('link') as HTMLAnchorElement;
      expect(link.closest('p')?.textContent).toBe(`Get your key at ${p.consoleHost}`);
      expect(link.textContent).toBe(new URL(p.consoleUrl).host);
      expect(new URL(link.href).protocol).toBe('https:');
      expect(link.href).toBe(p.consoleUrl);
      expect(link.target).toBe('_blank');
    },
  );

  test('only Anthropic is recommended, and an unknown provider falls back to it', async () => {
    expect(PROVIDERS.filter((p) => p.recommended).map((p) => p.id)).toEqual(['anthropic']);
    const store = new InstallerState();
    store.selectedProvider = 'mistral' as Provider;
    render(ApiKeys, { store });
    expect(screen.getByLabelText('Anthropic API Key')).toBeTruthy();
  });
});

describe('the key', () => {
  test.each([
    ['', true],
    ['   ', true],
    ['\t \n', true],
    ['x', false],
  ])('key %j: Continue disabled %s, Skip always enabled', async (key, disabled) => {
    setup();
    await typeKey(key);
    expect(continueButton().disabled).toBe(disabled);
    expect(skipButton().disabled).toBe(false);
  });

  test('switching the provider keeps the key and re-checks its prefix', async () => {
    const { store } = setup();
    await typeKey('sk-ant-api03-abc');
    expect(warning()).toBeUndefined();

    await choose('groq');
    expect(store.selectedProvider).toBe('groq');
    expect(keyInput().value).toBe('sk-ant-api03-abc');
    expect(store.apiKey).toBe('sk-ant-api03-abc');
    expect(warning()).toBe(
      "⚠ Heads up: keys for Groq usually start with gsk_. Continue if you're sure.",
    );
    expect(screen.getByTestId('prefix-warning').querySelector('code')?.textContent).toBe('gsk_');
    expect(continueButton().disabled).toBe(false); // only a warning

    await typeKey('  gsk_123  ');
    expect(warning()).toBeUndefined(); // surrounding spaces do not count
  });
});

describe('saving', () => {
  test.each(PROVIDERS.map((p) => [p.id, `${p.id}Key`] as const))(
    '%s: the trimmed key goes in %s, the others are null',
    async (provider, arg) => {
      const host = new FakeHost({
        write_env_file: () => '/home/u/.velmar/local/.env',
        env_file_has_provider_key: () => true,
      });
      const { store } = setup();
      await choose(provider);
      await typeKey('  key-123  ');
      await fireEvent.click(continueButton());
      await settle();
      expect(host.last('write_env_file').args).toEqual({ ...NULL_KEYS, [arg]: 'key-123' });
      expect(host.commands()).toEqual(['write_env_file', 'env_file_has_provider_key']);
      expect(store.envHasProviderKey).toBe(true);
      expect(store.step).toBe('download');
    },
  );

  test('while saving the buttons are disabled and Continue reads "Saving…"', async () => {
    const host = new FakeHost();
    const { store } = setup();
    await typeKey('sk-ant-x');
    await fireEvent.click(continueButton());
    expect(continueButton().textContent?.trim()).toBe('Saving…');
    expect(continueButton().disabled).toBe(true);
    expect(skipButton().disabled).toBe(true);

    host.reply('write_env_file', '/p/.env');
    await settle();
    host.reply('env_file_has_provider_key', false);
    await settle();
    expect(store.envHasProviderKey).toBe(false); // the answer is stored whatever it is
    expect(store.step).toBe('download');
  });

  test.each([
    ['write_env_file', 'Failed to write .env file: permission denied'],
    ['env_file_has_provider_key', 'Failed to read .env file: is a directory'],
  ])('a failing %s keeps the screen and shows the error', async (cmd, message) => {
    const host = new FakeHost({
      write_env_file: () => '/p/.env',
      env_file_has_provider_key: () => true,
    });
    host.script(cmd, () => {
      throw message;
    });
    const { store } = setup();
    await typeKey('sk-ant-x');
    await fireEvent.click(continueButton());
    await settle();
    expect(store.step).toBe('api-keys');
    expect(screen.getByTestId('save-error').textContent?.trim()).toBe(message);
    expect(continueButton().textContent?.trim()).toBe('Continue');
    expect(continueButton().disabled).toBe(false);
    expect(store.apiKey).toBe('sk-ant-x');

    // The next attempt clears the box while it runs.
    host.script(cmd, () => true);
    await fireEvent.click(continueButton());
    expect(screen.queryByTestId('save-error')).toBeNull();
  });

  test('"Skip for now" saves no key at all and moves on', async () => {
    const host = new FakeHost({
      write_env_file: () => '/p/.env',
      env_file_has_provider_key: () => false,
    });
    const { store } = setup();
    await choose('openai');
    await typeKey('sk-proj-typed');
    await fireEvent.click(skipButton());
    await settle();
    expect(host.last('write_env_file').args).toEqual(NULL_KEYS);
    expect(store.apiKey).toBe('');
    expect(store.step).toBe('download');
  });

  test('a failed "Skip for now" restores the typed key', async () => {
    const host = new FakeHost();
    const { store } = setup();
    await typeKey('sk-ant-typed');
    await fireEvent.click(skipButton());
    expect(store.apiKey).toBe('');
    expect(host.last('write_env_file').args).toEqual(NULL_KEYS);

    host.fail('write_env_file', 'Failed to write .env file: read-only file system');
    await settle();
    expect(store.apiKey).toBe('sk-ant-typed');
    expect(keyInput().value).toBe('sk-ant-typed');
    expect(screen.getByTestId('save-error').textContent?.trim()).toBe(
      'Failed to write .env file: read-only file system',
    );
    expect(store.step).toBe('api-keys');
  });

  test('Enter in the key field continues; a blank key is not submitted', async () => {
    const host = new FakeHost({
      write_env_file: () => '/p/.env',
      env_file_has_provider_key: () => true,
    });
    setup();
    await fireEvent.submit(keyInput().form!);
    await settle();
    expect(host.commands()).toEqual([]);
    await typeKey('sk-ant-x');
    await fireEvent.submit(keyInput().form!);
    await settle();
    expect(host.commands()).toEqual(['write_env_file', 'env_file_has_provider_key']);
  });
});

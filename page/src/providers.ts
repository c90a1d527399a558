import type { EnvFileKeys } from './commands';
import type { Provider } from './state.svelte';

export interface ProviderRow {
  id: Provider;
  label: string;
  recommended: boolean;
  placeholder: string;
  /** What the provider's keys begin with; a key that does not is only warned about. */
  keyPrefix: string;
  consoleUrl: string;
  /** The link text: the console page's host name. */
  consoleHost: string;
}

// Prefixes and key pages as each provider documents them. OpenAI's project keys begin
// with "sk-proj-" but older and service-account keys only share "sk-"; Google AI Studio
// now issues "AQ." authorization keys in place of the older "AIza" ones.
export const PROVIDERS: readonly ProviderRow[] = [
  {
    id: 'anthropic',
    label: 'Anthropic',
    recommended: true,
    placeholder: 'sk-ant-api03-…',
    keyPrefix: 'sk-ant-',
    consoleUrl: 'https://platform.claude.com/settings/keys',
    consoleHost: 'platform.claude.com',
  },
  {
    id: 'openai',
    label: 'OpenAI',
    recommended: false,
    placeholder: 'sk-proj-…',
    keyPrefix: 'sk-',
    consoleUrl: 'https://platform.openai.com/api-keys',
    consoleHost: 'platform.openai.com',
  },
  {
    id: 'gemini',
    label: 'Google Gemini',
    recommended: false,
    placeholder: 'AQ.…',
    keyPrefix: 'AQ.',
    consoleUrl: 'https://aistudio.google.com/apikey',
    consoleHost: 'aistudio.google.com',
  },
  {
    id: 'groq',
    label: 'Groq',
    recommended: false,
    placeholder: 'gsk_…',
    keyPrefix: 'gsk_',
    consoleUrl: 'https://console.groq.com/keys',
    consoleHost: 'console.groq.com',
  },
];

/** The row of `id`, or the first row when there is none. */
export function providerRow(id: string): ProviderRow {
  return PROVIDERS.find((p) => p.id === id) ?? PROVIDERS[0];
}

/** The option text of the provider select list. */
export function optionText(p: ProviderRow): string {
  return `${p.label}  (${p.recommended ? 'Recommended' : 'Experimental'})`;
}

/** The four key arguments of `write_env_file`: the provider's carries the key, the rest null. */
export function envFileArgs(provider: Provider, key: string | null): EnvFileKeys {
  return {
    anthropicKey: provider === 'anthropic' ? key : null,
    openaiKey: provider === 'openai' ? key : null,
    geminiKey: provider === 'gemini' ? key : null,
    groqKey: provider === 'groq' ? key : null,
  };
}

import type { EnvFileKeys } from './commands';
import rows from './providers.json';

export type Provider = 'anthropic' | 'openai' | 'gemini' | 'groq';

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

// providers.json is the one list of providers: the terminal front end has it compiled in.
// Prefixes and key pages are as each provider documents them. OpenAI's project keys begin
// with "sk-proj-" but older and service-account keys only share "sk-"; Google AI Studio
// now issues "AQ." authorization keys in place of the older "AIza" ones.
export const PROVIDERS: readonly ProviderRow[] = rows as ProviderRow[];

/** A typed or pasted key without the white space around it, as it is stored. */
export function trimKey(key: string): string {
  return key.trim();
}

/** Whether a (trimmed, non-empty) key lacks the prefix the provider's keys begin with. */
export function prefixMismatch(id: string, key: string): boolean {
  return key !== '' && !key.startsWith(providerRow(id).keyPrefix);
}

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

import type { InstallerState } from '../src/state.svelte';

const FIELDS = [
  'step', 'mode', 'installedVersion', 'availableVersion', 'studioRunning', 'envHasProviderKey',
  'licenseScrolledToBottom', 'selectedProvider', 'apiKey', 'downloadedBytes', 'totalBytes',
  'bytesPerSec', 'downloadError', 'retryAttempt', 'retryMax', 'retryDelaySecs', 'downloadPath',
  'extractEntriesDone', 'services', 'launchStage', 'waitDeadlineExtensions', 'stuckServices',
  'launchUnreachableReason', 'error', 'failedTools', 'openFailure', 'previousVersion',
  'rolledBackFrom',
] as const satisfies ReadonlyArray<keyof InstallerState>;

/** Every stored field of the store, as plain data. */
export function storeFields(store: InstallerState): Record<string, unknown> {
  return JSON.parse(JSON.stringify(Object.fromEntries(FIELDS.map((f) => [f, store[f]]))));
}

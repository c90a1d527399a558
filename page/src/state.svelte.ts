import { invoke } from './bridge';
import { manifestUrl } from './config';
import { errorText } from './errors';
import { facilities } from './facilities';
import { formatBytes, formatDuration } from './format';
import { progressPercent } from './decisions';
import { decideMode, type Mode } from './version';

export type { Mode };
export type Step = 'welcome' | 'license' | 'api-keys' | 'download' | 'extract' | 'launch';
export type Provider = 'anthropic' | 'openai' | 'gemini' | 'groq';
export type LaunchStage =
  | 'idle'
  | 'connecting'
  | 'waiting'
  | 'long-wait'
  | 'timeout'
  | 'ready'
  | 'unreachable'
  | 'shutting-down';

export interface ServiceStatus {
  name: string;
  status: string;
  since_secs?: number;
}

export interface PlatformEntry {
  url: string;
  sha256: string;
  size: number;
}

export interface Manifest {
  version: string;
  platforms: Record<string, PlatformEntry>;
}

export interface InstalledMarker {
  version: string;
  installed_at: string;
}

export const FALLBACK_STUDIO_URL = 'http://localhost:15200';

/** The step after `step`; "launch" is the last one. */
export function nextStep(step: Step, mode: Mode, envHasProviderKey: boolean): Step {
  switch (step) {
    case 'welcome':
      if (mode === 'current') return 'launch';
      if (mode === 'update') return envHasProviderKey ? 'download' : 'api-keys';
      return 'license';
    case 'license':
      return 'api-keys';
    case 'api-keys':
      return 'download';
    case 'download':
      return 'extract';
    case 'extract':
    case 'launch':
      return 'launch';
  }
}

/** The wizard's single store, shared by every screen. */
export class InstallerState {
  step = $state<Step>('welcome');
  mode = $state<Mode>('fresh');
  installedVersion = $state<string | null>(null);
  availableVersion = $state('');
  studioRunning = $state(false);
  envHasProviderKey = $state(false);
  licenseScrolledToBottom = $state(false);
  selectedProvider = $state<Provider>('anthropic');
  apiKey = $state('');
  downloadedBytes = $state(0);
  totalBytes = $state(0);
  bytesPerSec = $state(0);
  downloadError = $state<string | null>(null);
  retryAttempt = $state(0);
  retryMax = $state(0);
  retryDelaySecs = $state(0);
  downloadPath = $state('');
  extractEntriesDone = $state(0);
  services = $state<ServiceStatus[]>([]);
  launchStage = $state<LaunchStage>('idle');
  waitDeadlineExtensions = $state(0);
  stuckServices = $state<string[]>([]);
  launchUnreachableReason = $state<string | null>(null);
  error = $state<string | null>(null);

  /**
   * The platform of the last download started, kept for "Try Again" for as long as the
   * page lives; nothing is drawn from it, so it is not reactive.
   */
  downloadPlatform = '';

  readonly isRetrying = $derived(this.retryAttempt > 0);
  readonly progressPercent = $derived(progressPercent(this.downloadedBytes, this.totalBytes));
  readonly speedStr = $derived(`${formatBytes(this.bytesPerSec)}/s`);
  readonly etaStr = $derived(
    this.bytesPerSec === 0 || this.totalBytes === 0
      ? '--'
      : formatDuration((this.totalBytes - this.downloadedBytes) / this.bytesPerSec),
  );

  advanceStep(): void {
    this.step = nextStep(this.step, this.mode, this.envHasProviderKey);
  }

  /** Opens the product's web UI in the default browser; never fails. */
  async openStudioUi(): Promise<void> {
    let url = FALLBACK_STUDIO_URL;
    try {
      url = await invoke<string>('playground_url');
    } catch (err) {
      console.warn('velmar: playground_url failed, using the default address:', err);
    }
    try {
      await facilities.openUrl(url);
    } catch (err) {
      console.warn('velmar: could not open the browser:', err);
    }
  }

  async openStudioUiAndExit(): Promise<void> {
    await this.openStudioUi();
    try {
      await invoke<null>('exit_installer');
    } catch (err) {
      console.warn('velmar: exit_installer failed:', err);
    }
  }
}

export const installer = new InstallerState();

/**
 * Finds out what kind of run this is. Rejects with the text of the first failing
 * call, and then leaves the store exactly as it was.
 */
export async function detectInstallState(state: InstallerState): Promise<void> {
  let failure: { reason: unknown } | null = null;
  const guard = <T>(call: Promise<T>): Promise<T> =>
    call.catch((reason) => {
      failure ??= { reason };
      throw reason;
    });

  const settled = await Promise.allSettled([
    guard(invoke<Manifest>('fetch_manifest', { url: manifestUrl() })),
    guard(invoke<InstalledMarker | null>('read_installed')),
    guard(invoke<boolean>('check_running_processes')),
    invoke<boolean>('env_file_has_provider_key').catch((err) => {
      console.warn('velmar: env_file_has_provider_key failed, assuming no key:', err);
      return false;
    }),
  ]);
  if (failure) throw errorText((failure as { reason: unknown }).reason);

  const [manifest, marker, running, hasKey] = settled.map(
    (r) => (r as PromiseFulfilledResult<unknown>).value,
  ) as [Manifest, InstalledMarker | null, boolean, boolean];

  state.availableVersion = manifest.version;
  state.studioRunning = running;
  state.envHasProviderKey = hasKey;
  state.installedVersion = marker === null ? null : marker.version;
  state.mode = decideMode(state.installedVersion, manifest.version);
}

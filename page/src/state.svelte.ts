import {
  checkRunningProcesses,
  envFileHasProviderKey,
  exitInstaller,
  fetchManifest,
  launcherInstalled,
  playgroundUrl,
  readInstalled,
  readRollback,
  rollback,
  settleInstallation,
} from './commands';
import { manifestUrl } from './config';
import { errorText } from './errors';
import { facilities } from './facilities';
import { formatBytes, formatDuration } from './format';
import { progressPercent, type LaunchStage } from './decisions';
import type { Provider } from './providers';
import type { InstalledMarker, Manifest, RollbackState, ServiceStatus } from './records';
import { decideMode, type Mode } from './version';

export type { Mode };
export type { InstalledMarker, Manifest, PlatformEntry, ServiceStatus } from './records';
export type Step = 'welcome' | 'license' | 'api-keys' | 'download' | 'extract' | 'launch';
export type { LaunchStage } from './decisions';
export type { Provider } from './providers';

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
   * What the installed marker said at detection, even when detection failed: its version,
   * null for no marker, undefined when it could not be read. The download step never
   * installs a version older than the one it names, whichever road led there ("Continue
   * Anyway" included), and a failed detection is headed by it.
   */
  marked = $state<string | null | undefined>(undefined);
  /** The version an earlier update replaced and kept to go back to; null when none is kept. */
  previousVersion = $state<string | null>(null);
  /** The version this installation went back from, when it did. */
  rolledBackFrom = $state<string | null>(null);
  /** A rollback is under way: the Launch screen shows it, and a second press starts none. */
  goingBack = $state(false);
  /** The agent tools the Install screen could not set up, with why; the Ready screen keeps a note. */
  failedTools = $state<{ name: string; error: string }[]>([]);
  /**
   * The browser could not be opened: the address the user can open by hand, and why. The
   * window stays while this is set.
   */
  openFailure = $state<{ url: string; error: string } | null>(null);

  /**
   * The platform of the last download started, kept for "Try Again" for as long as the
   * page lives; nothing is drawn from it, so it is not reactive.
   */
  downloadPlatform = '';
  /**
   * The digest the file at `downloadPath` was verified against, or empty while no download
   * has been verified; the Install screen checks the file again before a retry.
   */
  downloadSha256 = '';
  /**
   * The version of the manifest whose archive was verified, or empty. The marker records
   * it: detection's `availableVersion` is empty after "Continue Anyway", and stale when a
   * release was published between detection and the download.
   */
  downloadVersion = '';
  /**
   * The new tree an update of changed files only built and verified, which the Install
   * screen puts in place instead of an archive; empty when the archive road is taken.
   */
  stagedPath = '';
  /** The full archive's size while only changed files are fetched; 0 otherwise. */
  deltaFullBytes = $state(0);
  /** The one plain line shown when the update takes the full archive after all. */
  deltaNote = $state<string | null>(null);
  /**
   * The user has asked to leave (open the product and exit, or exit); the buttons that
   * leave are disabled so that a second press opens no second browser and sends no
   * second `exit_installer`.
   */
  leaving = $state(false);

  readonly isRetrying = $derived(this.retryAttempt > 0);
  readonly progressPercent = $derived(progressPercent(this.downloadedBytes, this.totalBytes));
  readonly speedStr = $derived(`${formatBytes(this.bytesPerSec)}/s`);
  readonly etaStr = $derived(
    this.bytesPerSec === 0 || this.totalBytes === 0
      ? '--'
      : formatDuration((this.totalBytes - this.downloadedBytes) / this.bytesPerSec),
  );

  /**
   * Set by the page's root: looks at the machine and the server again from the start, as
   * a new run would.
   */
  onStartAgain: (() => void) | null = null;

  startAgain(): void {
    this.onStartAgain?.();
  }

  advanceStep(): void {
    this.step = nextStep(this.step, this.mode, this.envHasProviderKey);
  }

  /**
   * Opens the product's web UI in the default browser; never fails. False when no browser
   * could be opened: `openFailure` then holds the address to copy.
   */
  async openStudioUi(): Promise<boolean> {
    let url = FALLBACK_STUDIO_URL;
    try {
      url = await playgroundUrl();
    } catch (err) {
      console.warn('velmar: playground_url failed, using the default address:', err);
    }
    try {
      await facilities.openUrl(url);
      this.openFailure = null;
      return true;
    } catch (err) {
      console.warn('velmar: could not open the browser:', err);
      this.openFailure = { url, error: errorText(err) };
      return false;
    }
  }

  /**
   * Goes back to `previousVersion` ("Go back to …"): the native side stops what runs, puts the
   * kept version in place with the user's current files and rewrites the marker. True when it
   * is in place (the caller then launches it as after an install); false with `error` set.
   */
  async goBack(): Promise<boolean> {
    const version = this.previousVersion;
    if (version === null || this.goingBack) return false;
    this.goingBack = true;
    this.error = null;
    try {
      const done = await rollback(version);
      this.installedVersion = done.to;
      this.previousVersion = null;
      this.rolledBackFrom = done.from === '' ? null : done.from;
      return true;
    } catch (err) {
      this.error = errorText(err);
      return false;
    } finally {
      this.goingBack = false;
    }
  }

  /** Opens the web UI and leaves; stays when nothing opened, or the user would have nothing. */
  async openStudioUiAndExit(): Promise<void> {
    if (this.leaving) return;
    this.leaving = true;
    if (!(await this.openStudioUi())) {
      this.leaving = false;
      return;
    }
    await this.#exit();
  }

  /** Ends the installer ("Exit"); a failure is ignored. */
  async exitInstaller(): Promise<void> {
    if (this.leaving) return;
    this.leaving = true;
    await this.#exit();
  }

  async #exit(): Promise<void> {
    try {
      await exitInstaller();
    } catch (err) {
      console.warn('velmar: exit_installer failed:', err);
      // The installer is still here: let the user try again.
      this.leaving = false;
    }
  }
}

export const installer = new InstallerState();

/**
 * Finds out what kind of run this is. Rejects with the text of the first failing
 * call, and then leaves the store as it was but for `marked`.
 */
export async function detectInstallState(state: InstallerState): Promise<void> {
  let failure: { reason: unknown } | null = null;
  const guard = <T>(call: Promise<T>): Promise<T> =>
    call.catch((reason) => {
      failure ??= { reason };
      throw reason;
    });

  // Nothing is read before what a killed run left half-done (an update's swap, a rollback) is
  // finished or undone: a half-swapped installation would read as none at all.
  try {
    for (const note of await settleInstallation()) console.info('velmar:', note);
  } catch (err) {
    throw errorText(err);
  }
  const settled = await Promise.allSettled([
    guard(fetchManifest(manifestUrl())),
    // Without an answer, nothing is offered to go back to.
    readRollback().catch((err) => {
      console.warn('velmar: read_rollback failed:', err);
      return null;
    }),
    guard(readInstalled()),
    guard(checkRunningProcesses()),
    envFileHasProviderKey().catch((err) => {
      console.warn('velmar: env_file_has_provider_key failed, assuming no key:', err);
      return false;
    }),
  ]);
  const markerRead = settled[2];
  state.marked =
    markerRead.status === 'fulfilled' ? (markerRead.value?.version ?? null) : undefined;
  if (failure) throw errorText((failure as { reason: unknown }).reason);

  const [manifest, kept, marker, running, hasKey] = settled.map(
    (r) => (r as PromiseFulfilledResult<unknown>).value,
  ) as [Manifest, RollbackState | null, InstalledMarker | null, boolean, boolean];

  state.availableVersion = manifest.version;
  state.studioRunning = running;
  state.envHasProviderKey = hasKey;
  // A marker is trusted only with the launcher it stands for; without it the installation
  // is repaired by the update road.
  let launcherThere = true;
  if (marker !== null) {
    try {
      launcherThere = await launcherInstalled();
    } catch (err) {
      throw errorText(err);
    }
  }
  state.installedVersion = marker === null ? null : marker.version;
  state.mode = decideMode(state.installedVersion, manifest.version, launcherThere);
  state.previousVersion = kept?.previous ?? null;
  state.rolledBackFrom = kept?.rolled_back_from ?? null;
}

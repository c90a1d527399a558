// The host's commands, one typed function each: the only place the page names a command
// or its argument keys. `src/contract.json` lists the same surface for both test suites.
import { invoke, type Channel } from './bridge';
import type {
  ClaudeInstallResult,
  DeltaEvent,
  DeltaOutcome,
  DownloadEvent,
  ExtractEvent,
  HealthEvent,
  InstalledMarker,
  Manifest,
  PlatformEntry,
  PrewarmResult,
  RollbackDone,
  RollbackState,
} from './records';

/** The four key arguments of `write_env_file`; null leaves that provider without a key. */
export interface EnvFileKeys {
  anthropicKey: string | null;
  openaiKey: string | null;
  geminiKey: string | null;
  groqKey: string | null;
}

export const currentPlatform = () => invoke<string>('current_platform');
export const installDir = () => invoke<string>('install_dir');
export const binDir = () => invoke<string>('bin_dir');
export const fetchManifest = (url: string) => invoke<Manifest>('fetch_manifest', { url });
export const downloadFile = (url: string, dest: string, onProgress: Channel<DownloadEvent>) =>
  invoke<null>('download_file', { url, dest, onProgress });
/** Builds the new tree from changed files only; its answer says where, or why not. */
export const deltaUpdate = (entry: PlatformEntry, installDir: string, onProgress: Channel<DeltaEvent>) =>
  invoke<DeltaOutcome>('delta_update', { entry, installDir, onProgress });
export const markDownloadComplete = (platform: string) =>
  invoke<null>('mark_download_complete', { platform });
export const checkDownloadComplete = (platform: string) =>
  invoke<boolean>('check_download_complete', { platform });
export const verifySha256 = (path: string, expectedHash: string) =>
  invoke<boolean>('verify_sha256', { path, expectedHash });
export const deletePartial = (platform: string) => invoke<null>('delete_partial', { platform });
/** `version`: the release being installed, recorded as soon as its files are all in place. */
export const extractArchive = (
  src: string,
  dest: string,
  version: string | null,
  onProgress: Channel<ExtractEvent>,
) => invoke<null>('extract_archive', { src, dest, version, onProgress });
export const installStaged = (
  staged: string,
  dest: string,
  version: string | null,
  onProgress: Channel<ExtractEvent>,
) => invoke<null>('install_staged', { staged, dest, version, onProgress });
/** Null once this window holds the installer lock; else the text naming the installer that does. */
export const claimInstallLock = () => invoke<string | null>('claim_install_lock');
/** Finishes or undoes what a killed run left half-done; one sentence per thing done. */
export const settleInstallation = () => invoke<string[]>('settle_installation');
export const readInstalled = () => invoke<InstalledMarker | null>('read_installed');
/** Whether the launcher the marker stands for is in place. */
export const launcherInstalled = () => invoke<boolean>('launcher_installed');
export const writeInstalled = (version: string) => invoke<null>('write_installed', { version });
/** The path of the written file. */
export const writeEnvFile = (keys: EnvFileKeys) =>
  invoke<string>('write_env_file', {
    anthropicKey: keys.anthropicKey,
    openaiKey: keys.openaiKey,
    geminiKey: keys.geminiKey,
    groqKey: keys.groqKey,
  });
export const envFileHasProviderKey = () => invoke<boolean>('env_file_has_provider_key');
export const envFileLocation = () => invoke<string>('env_file_location');
export const playgroundUrl = () => invoke<string>('playground_url');
/** The path of the application bundle. */
export const createAppBundle = (launcherPath: string, version: string) =>
  invoke<string>('create_app_bundle', { launcherPath, version });
/** The path of the desktop entry. */
export const createDesktopEntry = (launcherPath: string, version: string) =>
  invoke<string>('create_desktop_entry', { launcherPath, version });
export const launchStudio = (installDir: string) => invoke<null>('launch_studio', { installDir });
export const waitForServices = (onEvent: Channel<HealthEvent>) =>
  invoke<null>('wait_for_services', { onEvent });
/** The new hard deadline in whole seconds after the wait's start, or null when none was moved. */
export const extendWaitDeadline = () => invoke<number | null>('extend_wait_deadline');
export const checkRunningProcesses = () => invoke<boolean>('check_running_processes');
/** True when a running launcher was stopped by this call. */
export const stopRunningLauncher = () => invoke<boolean>('stop_running_launcher');
export const exitInstaller = () => invoke<null>('exit_installer');
export const prewarmAgentSdk = (installDir: string) =>
  invoke<PrewarmResult>('prewarm_agent_sdk', { installDir });
export const ensureClaudeCode = () => invoke<ClaudeInstallResult>('ensure_claude_code');
export const ensureAgentBrowserChrome = () => invoke<null>('ensure_agent_browser_chrome');
export const readRollback = () => invoke<RollbackState>('read_rollback');
/** Goes back to the kept version; `version` is the one the user was offered. */
export const rollback = (version: string | null) => invoke<RollbackDone>('rollback', { version });
/** Removes what the last rollback replaced, once the version put back has started. */
export const removeReplacedVersion = () => invoke<null>('remove_replaced_version');

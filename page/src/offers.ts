/**
 * What the wizard offers where its road forks: the Welcome screen's buttons, the frame of a
 * failed detection and the view of a missing key. The terminal front end decides by the same
 * rows of page/tests/decisions.cases.json: a front end that can ask offers what the window
 * offers; one that cannot ask goes on only where its options say so, and otherwise stops
 * saying which option would have gone on. The window can always ask and takes no option: it
 * is the "ask" row of each fork ("Continue Anyway", "Set API key").
 */
import type { Mode } from './version';
import type { Step } from './state.svelte';

export type WelcomePrimary = 'install' | 'update' | 'reinstall';
export type WelcomeSecondary = 'open-studio' | 'launch' | null;

export interface WelcomeActions {
  /** "Reinstall" goes to the download; the other two go on by the step machine. */
  primary: WelcomePrimary;
  /** A running Studio is stopped before the primary action goes on. */
  stopsFirst: boolean;
  /**
   * "Open Studio" only opens the address (nothing is started or checked, so nothing is
   * called ready); "Launch Studio" goes to the Launch screen and its health wait.
   */
  secondary: WelcomeSecondary;
}

export const WELCOME_LABELS: Record<WelcomePrimary | 'open-studio' | 'launch', string> = {
  install: 'Install',
  update: 'Update Studio',
  reinstall: 'Reinstall',
  'open-studio': 'Open Studio',
  launch: 'Launch Studio',
};

export function welcomeActions(mode: Mode, running: boolean): WelcomeActions {
  const primary = ({ fresh: 'install', update: 'update', current: 'reinstall' } as const)[mode];
  let secondary: WelcomeSecondary = null;
  if (running && mode !== 'fresh') secondary = 'open-studio';
  else if (mode === 'current') secondary = 'launch';
  return { primary, stopsFirst: running, secondary };
}

/**
 * The step at whose end a running Studio is stopped: the Welcome screen's action, except on a
 * fresh installation, where the licence agreement comes first (not accepting it must leave
 * Studio running).
 */
export function stopStep(mode: Mode): Step {
  return mode === 'fresh' ? 'license' : 'welcome';
}

/**
 * After a failed detection: "ask" offers "Continue Anyway"; "fresh" goes on as a fresh
 * install without asking (the option was given); "fail" ends the run.
 */
export type DetectionFailureRoad = 'ask' | 'fresh' | 'fail';

/** The mode "Continue Anyway" starts: nothing is known about the machine or the release. */
export const CONTINUE_ANYWAY_MODE: Mode = 'fresh';

export function afterDetectionFailure(
  canAsk: boolean,
  continueAnyway: boolean,
  canHelp: boolean,
): DetectionFailureRoad {
  if (!canHelp) return 'fail';
  if (continueAnyway) return 'fresh';
  return canAsk ? 'ask' : 'fail';
}

/**
 * Whether going on afresh can help after detection failed with `error`: not when the release
 * server's answer cannot be trusted (the manifest's signature, the server's certificate). The
 * download step would meet the same refusal, after the licence and the key were asked for and
 * the key written.
 */
export function continuingCanHelp(error: string): boolean {
  const refused = [
    'Manifest signature invalid:',
    'Manifest signed by an unknown key:',
    'Manifest is older than one already accepted:',
  ];
  if (refused.some((prefix) => error.startsWith(prefix))) return false;
  return !(error.startsWith('Manifest') && error.includes('certificate'));
}

/**
 * The heading of a failed detection: "updates" only where something is installed to be
 * updated (the marker was read and there is none: `nothingInstalled`).
 */
export function detectionFailureHeading(nothingInstalled: boolean): string {
  return nothingInstalled ? 'Could not find the release to install' : 'Could not check for updates';
}

/**
 * At launch without a provider key: "ask" offers "Set API key" (the key step); "without-key"
 * ends with Studio installed but not started (a key was declined on purpose); "fail" ends the
 * run.
 */
export type MissingKeyRoad = 'ask' | 'without-key' | 'fail';

export function onMissingKey(canAsk: boolean, skipKey: boolean): MissingKeyRoad {
  if (skipKey) return 'without-key';
  return canAsk ? 'ask' : 'fail';
}

/**
 * An update to the version that was rolled back here before: "go" takes the ordinary road (no
 * such note, another version offered, or the version taken anyway); "ask" offers it with the
 * note and lets the person decide; "skip" leaves the installation as it is, since an
 * unattended run would otherwise stop Studio, install the version and go back again on every
 * run until a newer release comes. The window always asks: its Welcome shows the note.
 */
export type RolledBackRoad = 'go' | 'ask' | 'skip';

export function rolledBackRoad(
  mode: Mode,
  offered: string,
  rolledBackFrom: string | null,
  canAsk: boolean,
  takeAnyway: boolean,
): RolledBackRoad {
  if (mode !== 'update' || rolledBackFrom === null || rolledBackFrom !== offered) return 'go';
  if (takeAnyway) return 'go';
  return canAsk ? 'ask' : 'skip';
}

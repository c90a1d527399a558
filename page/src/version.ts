export type Mode = 'fresh' | 'update' | 'current';

/**
 * Major, minor and patch of a version text; a piece without leading digits is NaN.
 * Anything after the first "-" (pre-release, build) is ignored.
 */
export function parseVersion(v: string): [number, number, number] {
  const dash = v.indexOf('-');
  const pieces = (dash === -1 ? v : v.slice(0, dash)).split('.');
  const read = (i: number) => (i < pieces.length ? parseInt(pieces[i], 10) : 0);
  return [read(0), read(1), read(2)];
}

/** Negative, zero or positive like a - b; NaN when either side does not parse at the deciding piece. */
export function compareVersions(a: string, b: string): number {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  for (let i = 0; i < 3; i++) {
    // NaN never equals anything, so an unreadable piece decides the result as NaN.
    if (pa[i] !== pb[i]) return pa[i] - pb[i];
  }
  return 0;
}

/**
 * No marker: fresh. A marker without the launcher it stands for: an installation to repair
 * (update). Otherwise current unless the installed version is older or unreadable.
 */
export function decideMode(installedVersion: string | null, availableVersion: string, launcherInstalled: boolean): Mode {
  if (installedVersion === null) return 'fresh';
  if (!launcherInstalled) return 'update';
  return compareVersions(installedVersion, availableVersion) >= 0 ? 'current' : 'update';
}

/**
 * An installation up to date although the server offers an older release: said, never
 * presented as "the latest version".
 */
export function olderOffered(installed: string | null, available: string): boolean {
  return installed !== null && compareVersions(installed, available) > 0;
}

export function olderOfferedText(installed: string, available: string): string {
  return `The server offers version ${available}, older than the installed version ${installed}.`;
}

/**
 * What the download step does with the manifest it fetched again: go on; refuse a version
 * older than the one the user was shown at the start (the server answered differently in
 * between, as a replayed or rolled-back manifest would); refuse one older than the installed
 * version. A version that does not compare goes on: its manifest is checked by signature.
 */
export type Refetch = 'go' | 'older-than-shown' | 'older-than-installed';

export function refetchDecision(installed: string | null, shown: string, fetched: string): Refetch {
  if (shown !== '' && compareVersions(fetched, shown) < 0) return 'older-than-shown';
  if (installed !== null && compareVersions(fetched, installed) < 0) return 'older-than-installed';
  return 'go';
}

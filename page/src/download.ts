import type { Manifest, PlatformEntry } from './records';
import type { Mode } from './version';

export type { DownloadEvent } from './records';

const EXTENSIONS = ['.zip', '.tar.zst', '.tzst', '.tgz'] as const;
const HEX12 = /^[0-9a-fA-F]{12}/;

/**
 * The manifest's digest is part of the file name, so a digest that does not begin with
 * twelve hexadecimal digits could name a file outside the temporary directory
 * ("../../x") or no file at all. Such a release cannot be downloaded.
 */
export class InvalidDigestError extends Error {
  constructor(platform: string) {
    super(`The release manifest has an invalid checksum for platform: ${platform}`);
    this.name = 'InvalidDigestError';
  }
}

/** The archive's extension, from the end of its URL; anything unknown is taken as ".tar.gz". */
export function archiveExtension(url: string): string {
  return EXTENSIONS.find((ext) => url.endsWith(ext)) ?? '.tar.gz';
}

/**
 * Where the archive of `platform` is downloaded. The same release always lands on the
 * same path, which lets an interrupted download resume.
 */
export function downloadTargetPath(
  tempDir: string,
  platform: string,
  url: string,
  digest: unknown,
): string {
  if (typeof digest !== 'string' || !HEX12.test(digest)) throw new InvalidDigestError(platform);
  return `${tempDir}/velmar-studio-${platform}-${digest.slice(0, 12)}${archiveExtension(url)}`;
}

/** The download error as shown: the innermost reason, without the transfer's own prefixes. */
export function cleanDownloadError(text: string | null | undefined): string {
  if (!text) return '';
  let s = text.replace(/^Download failed after\s*\d+\s*attempts:\s*/, '');
  s = s.replace(/^HTTP request failed:\s*/, '');
  return s === 'builder error' ? 'Could not connect to the download server.' : s;
}

/** The manifest's entry for `platform`; only the manifest's own members count. */
export function platformEntry(manifest: Manifest, platform: string): PlatformEntry | null {
  const platforms = manifest?.platforms;
  if (typeof platforms !== 'object' || platforms === null) return null;
  return Object.hasOwn(platforms, platform) ? platforms[platform] : null;
}

/**
 * Whether the download step fetches only the files that changed: on the update road, when the
 * entry names a file index and a pack. Otherwise, and whenever that road gives up, the archive.
 */
export function fetchesChangedFiles(mode: Mode, entry: PlatformEntry): boolean {
  return mode === 'update' && entry.index !== undefined && entry.pack !== undefined;
}

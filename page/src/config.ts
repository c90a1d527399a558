export const DEFAULT_MANIFEST_URL = 'https://download.velmar.studio/studio/manifest.json';

/** The release manifest to fetch: the host's override when it injected a non-empty one. */
export function manifestUrl(): string {
  const override = window.__velmarConfig?.manifestUrl;
  return typeof override === 'string' && override !== '' ? override : DEFAULT_MANIFEST_URL;
}

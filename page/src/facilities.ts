// The facility wrappers are separate modules that are loaded on first use, not at start-up.

async function openUrl(url: string): Promise<void> {
  const opener = await import('./facilities/opener');
  return opener.openUrl(url);
}

async function openPath(path: string): Promise<void> {
  const opener = await import('./facilities/opener');
  return opener.openPath(path);
}

async function tempDir(): Promise<string> {
  const temp = await import('./facilities/tempdir');
  return temp.tempDir();
}

// One object rather than separate exports: the bundler keeps every member, so both
// on-demand modules are always built, whichever of them the screens use at the moment.
export const facilities = { openUrl, openPath, tempDir };

import { invoke } from '../bridge';

/** Opens a web address in the default browser. */
export async function openUrl(url: string): Promise<void> {
  await invoke<null>('opener.open_url', { url });
}

/** Opens a path with its default handler (a folder in the file manager). */
export async function openPath(path: string): Promise<void> {
  await invoke<null>('opener.open_path', { path });
}

import { invoke } from '../bridge';

/** The user's temporary directory, as an absolute path. */
export function tempDir(): Promise<string> {
  return invoke<string>('path.temp_dir');
}

/** The text shown for a failure: strings as they are, an Error's message, anything else as text. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

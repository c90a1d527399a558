// The web view must not be reloaded or closed from the keyboard, nor show its own menu.
const BLOCKED_WITH_MODIFIER = new Set(['r', 'R', 'w', 'W']);

export function isBlockedKey(e: KeyboardEvent): boolean {
  if (e.key === 'F5') return true;
  return (e.metaKey || e.ctrlKey) && BLOCKED_WITH_MODIFIER.has(e.key);
}

export function installInputGuards(target: Window): void {
  target.addEventListener('contextmenu', (e) => e.preventDefault(), { capture: true });
  target.addEventListener(
    'keydown',
    (e) => {
      if (isBlockedKey(e)) e.preventDefault();
    },
    { capture: true },
  );
}

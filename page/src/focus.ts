// Keyboard focus follows the wizard: whenever a view is shown, the focus moves to its primary
// action (or its heading when it has no enabled action), so Enter works without a Tab first
// and a screen reader starts reading at the new view.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

function focusable(el: HTMLElement): boolean {
  if (!el.isConnected) return false;
  return !(el as HTMLButtonElement).disabled;
}

function focusHeading(): void {
  const heading = document.querySelector<HTMLElement>('#app h1, .screen h1');
  if (!heading) return;
  if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  heading.focus({ preventScroll: true });
}

/** True while nothing on the page has the focus (it was on an element that went away). */
function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/**
 * Svelte action for the element a view should start on. A heading (or any element that is
 * not focusable by itself) is made focusable from script only; a disabled control hands the
 * focus to the heading instead.
 */
export function focusOnShow(el: HTMLElement, when: boolean = true): void {
  if (!when) return;
  if (!el.matches(FOCUSABLE)) el.tabIndex = -1;
  queueMicrotask(() => {
    if (focusable(el)) el.focus({ preventScroll: true });
    else if (focusLost()) focusHeading();
  });
}

/**
 * When the focused element goes away (a button that hid itself, a view that was replaced
 * by one with nothing to press), the heading takes the focus rather than leaving it nowhere.
 */
export function keepFocusOnPage(root: HTMLElement): () => void {
  let queued = false;
  const check = () => {
    if (queued) return;
    queued = true;
    // After the view's own focusOnShow, which runs in a microtask.
    setTimeout(() => {
      queued = false;
      if (focusLost()) focusHeading();
    }, 0);
  };
  // Removing the focused element sends no focus event, so watch the page change instead.
  const observer = new MutationObserver(check);
  observer.observe(root, { childList: true, subtree: true });
  return () => observer.disconnect();
}

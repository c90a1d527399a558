import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { START_SCRIPT } from '../vite.config';

describe('index.html starts the page script', () => {
  let frames: FrameRequestCallback[] = [];
  const nextFrame = () => {
    const due = frames;
    frames = [];
    for (const f of due) f(performance.now());
  };
  const started = () => document.head.querySelectorAll('script[src="./main.js"]').length;

  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    // A window of its own, so no test's load listener outlives it.
    const win = new EventTarget();
    const run = new Function('addEventListener', 'requestAnimationFrame', START_SCRIPT);
    run(win.addEventListener.bind(win), (f: FrameRequestCallback) => frames.push(f));
    win.dispatchEvent(new Event('load'));
  });

  afterEach(() => {
    document.head.querySelectorAll('script[src="./main.js"]').forEach((s) => s.remove());
    vi.useRealTimers();
  });

  test('two frames after load, once, so the first frame is the static markup', () => {
    expect(started()).toBe(0);
    nextFrame();
    expect(started()).toBe(0);
    nextFrame();
    expect(started()).toBe(1);
    expect(document.head.querySelector('script[src="./main.js"]')?.getAttribute('type')).toBe(
      'module',
    );
    vi.advanceTimersByTime(1000);
    expect(started()).toBe(1);
  });

  test('in a window that draws no frames, after half a second', () => {
    vi.advanceTimersByTime(499);
    expect(started()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(started()).toBe(1);
    nextFrame();
    nextFrame();
    expect(started()).toBe(1);
  });
});

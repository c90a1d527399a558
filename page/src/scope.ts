import { Channel, listen, type HostEvent } from './bridge';

/**
 * The lifetime of one shown screen. Everything a screen starts goes through its scope,
 * so that once the screen has been replaced nothing it started can reach the store:
 * awaited calls stop settling, channel records and events are dropped, and listeners
 * are removed.
 */
export class ScreenScope {
  #alive = true;
  #cleanups: Array<() => void> = [];

  get alive(): boolean {
    return this.#alive;
  }

  /**
   * Settles as `promise` does while the screen is shown. Once it has been left the
   * returned promise never settles, so the rest of the screen's work simply does not run.
   */
  wait<T>(promise: Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      promise.then(
        (value) => {
          if (this.#alive) resolve(value);
        },
        (reason: unknown) => {
          if (this.#alive) reject(reason);
        },
      );
    });
  }

  /** A progress channel whose records are handled only while the screen is shown. */
  channel<T>(onmessage: (record: T) => void): Channel<T> {
    const channel = new Channel<T>((record) => {
      if (this.#alive) onmessage(record);
    });
    this.#cleanups.push(() => {
      channel.onmessage = () => {};
    });
    return channel;
  }

  /**
   * Listens to a host event until the screen is left. Registration failures are reported
   * to the console: a screen never depends on an event to finish its work.
   */
  async listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<void> {
    try {
      const unlisten = await listen<T>(event, (e) => {
        if (this.#alive) handler(e);
      });
      if (this.#alive) this.#cleanups.push(unlisten);
      else unlisten();
    } catch (err) {
      console.warn(`velmar: could not listen to ${event}:`, err);
    }
  }

  /** Ends the scope; called when the screen is replaced. */
  dispose(): void {
    this.#alive = false;
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
  }
}

/** Resolves once the current state has been drawn (after the next two animation frames). */
export function nextPaint(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  });
}

/** Resolves just after the next frame has been drawn. */
export function afterFirstFrame(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

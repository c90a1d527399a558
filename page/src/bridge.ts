// The page's only way to the native host.
//
// Page → host: one JSON text per call, {id, cmd, args}, posted to the "velmar"
// script message handler. Host → page: the host evaluates window.__velmar.receive(msg)
// with one of
//   {reply, ok} | {reply, err}                 the settlement of call `reply`
//   {channel, seq, record} | {channel, end}    progress records, then the count sent
//   {event, payload}                           a broadcast event
import { errorText } from './errors';

/** Sends one serialised call to the host. */
export type Transport = (message: string) => void;

export interface HostEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void;

type HostMessage =
  | { reply: number; ok?: unknown; err?: unknown }
  | { channel: number; seq: number; record: unknown }
  | { channel: number; end: number }
  | { event: string; payload?: unknown };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: string) => void;
}

interface ChannelSink {
  _record(seq: number, record: unknown): void;
  _end(total: number): void;
}

// A lone surrogate: in a `u` pattern a proper pair is one code point and does not match.
const LONE_SURROGATE = /[\uD800-\uDFFF]/u;

/**
 * Which string in the arguments is not well-formed Unicode (a lone surrogate, as a stray
 * paste can carry), e.g. "argument anthropicKey" or "argument paths[1]"; null when none is.
 * The host could not read such a call, so it is refused before it is sent.
 */
function illFormedAt(value: unknown, path: string): string | null {
  if (typeof value === 'string') return LONE_SURROGATE.test(value) ? `argument ${path}` : null;
  if (value instanceof Channel || typeof value !== 'object' || value === null) return null;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const at = illFormedAt(value[i], `${path}[${i}]`);
      if (at !== null) return at;
    }
    return null;
  }
  for (const [key, item] of Object.entries(value)) {
    const at = LONE_SURROGATE.test(key)
      ? path
        ? `a key in argument ${path}`
        : 'an argument name'
      : illFormedAt(item, path ? `${path}.${key}` : key);
    if (at !== null) return at;
  }
  return null;
}

function channelsIn(value: unknown, found: Channel<unknown>[] = []): Channel<unknown>[] {
  if (value instanceof Channel) found.push(value);
  else if (typeof value === 'object' && value !== null)
    for (const item of Object.values(value)) channelsIn(item, found);
  return found;
}

let nextCallId = 1;
let nextChannelId = 1;
const pending = new Map<number, Pending>();
const channels = new Map<number, ChannelSink>();

let transport: Transport | null = null;

function webkitTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.velmar;
  if (!handler) throw new Error('Native bridge is not available');
  return (message) => handler.postMessage(message);
}

/** Replaces the way calls reach the host (tests use a fake host); null restores the web view's. */
export function setTransport(fn: Transport | null): void {
  transport = fn;
}

/**
 * Calls a host command; rejects with the host's error string. A call whose strings are
 * not well-formed Unicode is rejected at once, without reaching the host. Channels passed
 * with a rejected call are released.
 */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const channels = channelsIn(args);
    const refuse = (reason: string) => {
      for (const channel of channels) channel._release();
      reject(reason);
    };
    const bad = illFormedAt(args, '');
    if (bad !== null) {
      refuse(`Cannot call ${cmd}: ${bad} is not valid text (it holds a lone surrogate character)`);
      return;
    }
    const id = nextCallId++;
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject: refuse });
    try {
      (transport ?? webkitTransport())(JSON.stringify({ id, cmd, args }));
    } catch (err) {
      pending.delete(id);
      refuse(errorText(err));
    }
  });
}

/**
 * A progress channel passed to a command as an argument. Records are handed to
 * `onmessage` in the host's send order, whatever order they arrive in.
 */
export class Channel<T> implements ChannelSink {
  readonly id: number;
  onmessage: (record: T) => void;
  #next = 0;
  #held = new Map<number, T>();
  #total: number | null = null;

  constructor(onmessage: (record: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }

  /** @internal */
  _record(seq: number, record: unknown): void {
    if (seq < this.#next || this.#held.has(seq)) return;
    this.#held.set(seq, record as T);
    while (this.#held.has(this.#next)) {
      const r = this.#held.get(this.#next) as T;
      this.#held.delete(this.#next);
      this.#next++;
      // A throwing handler must not stall the records already held behind it.
      try {
        this.onmessage(r);
      } catch (err) {
        console.error('velmar: channel handler failed', err);
      }
    }
    this.#releaseIfDone();
  }

  /** @internal */
  _end(total: number): void {
    this.#total = total;
    this.#releaseIfDone();
  }

  /** @internal The call carrying this channel was rejected: no record is awaited. */
  _release(): void {
    channels.delete(this.id);
    this.#held.clear();
  }

  #releaseIfDone(): void {
    if (this.#total !== null && this.#next >= this.#total) channels.delete(this.id);
  }
}

// Local handlers per event name; the host is told only about the first and the last.
interface EventEntry {
  handlers: Set<EventHandler<never>>;
  ready: Promise<unknown>;
}
const listeners = new Map<string, EventEntry>();

/** Registers a handler for a host event; resolves to the function that removes it. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let entry = listeners.get(event);
  if (!entry) {
    entry = { handlers: new Set(), ready: invoke('event.listen', { event }) };
    listeners.set(event, entry);
  }
  const own = entry;
  // Wrapped so that registering the same function twice gives two independent registrations.
  const registration: EventHandler<never> = (e) => handler(e as HostEvent<T>);
  own.handlers.add(registration);

  const remove = (): boolean => {
    own.handlers.delete(registration);
    if (own.handlers.size > 0 || listeners.get(event) !== own) return false;
    listeners.delete(event);
    return true;
  };

  try {
    await own.ready;
  } catch (err) {
    remove();
    throw err;
  }

  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    if (remove()) {
      invoke('event.unlisten', { event }).catch((err) =>
        console.warn(`velmar: could not stop listening to ${event}:`, err),
      );
    }
  };
}

function isObject(x: unknown): x is Record<string, unknown> {
  return typeof x === 'object' && x !== null;
}

/** Entry point for everything the host sends to the page. */
export function receive(message: HostMessage | string): void {
  const msg: unknown = typeof message === 'string' ? JSON.parse(message) : message;
  if (!isObject(msg)) return;

  if (typeof msg.reply === 'number') {
    const call = pending.get(msg.reply);
    if (!call) return;
    pending.delete(msg.reply);
    if ('err' in msg) call.reject(errorText(msg.err));
    else call.resolve(msg.ok ?? null);
    return;
  }

  if (typeof msg.channel === 'number') {
    const channel = channels.get(msg.channel);
    if (!channel) return;
    if (typeof msg.end === 'number') channel._end(msg.end);
    else if (typeof msg.seq === 'number') channel._record(msg.seq, msg.record);
    return;
  }

  if (typeof msg.event === 'string') {
    const entry = listeners.get(msg.event);
    if (!entry) return;
    const event = { event: msg.event, payload: msg.payload as never };
    // Handlers registered at arrival time; one added by a handler waits for the next event.
    for (const handler of [...entry.handlers]) {
      if (!entry.handlers.has(handler)) continue;
      try {
        handler(event);
      } catch (err) {
        console.error(`velmar: handler of ${msg.event} failed`, err);
      }
    }
  }
}

window.__velmar = { receive };

import { afterEach, expect } from 'vitest';
import { receive, setTransport } from '../src/bridge';
import contract from '../src/contract.json';

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/** What a scripted command does: answer a value, or fail by throwing the error string. */
export type Script = (args: Record<string, unknown>) => unknown;

type Kind = 'string' | 'optional_string' | 'string_list' | 'any' | 'channel';

/** The argument kinds of every command, as the native command table declares them. */
export const CONTRACT: ReadonlyMap<string, Readonly<Record<string, Kind>>> = new Map(
  contract.commands.map((c) => [c.name, c.args as Record<string, Kind>]),
);

function fitsKind(value: unknown, kind: Kind): boolean {
  switch (kind) {
    case 'string':
      return typeof value === 'string';
    case 'optional_string':
      return value === undefined || value === null || typeof value === 'string';
    case 'string_list':
      return Array.isArray(value) && value.every((v) => typeof v === 'string');
    case 'any':
      return true;
    case 'channel':
      return typeof (value as { __channel?: unknown } | null)?.__channel === 'number';
  }
}

/**
 * Why a call does not fit the command contract, or null when it does. Facility calls
 * (`opener.*`, `path.*`, `event.*`, …) are the bridge's own and not part of it.
 */
export function contractViolation(call: Pick<Call, 'cmd' | 'args'>): string | null {
  if (call.cmd.includes('.')) return null;
  const declared = CONTRACT.get(call.cmd);
  if (!declared) return `${call.cmd} is not a command of the contract`;
  for (const key of Object.keys(call.args)) {
    if (!Object.hasOwn(declared, key)) return `${call.cmd} passes undeclared argument ${key}`;
  }
  for (const [key, kind] of Object.entries(declared)) {
    if (!fitsKind(call.args[key], kind)) return `${call.cmd}: argument ${key} is not ${kind}`;
  }
  return null;
}

const violations: string[] = [];
// Every test that talks to a fake host also checks that the page kept to the contract.
afterEach(() => {
  const seen = violations.splice(0);
  expect(seen, 'calls outside the command contract').toEqual([]);
});

/**
 * A stand-in for the native host behind the bridge's transport. Commands with a
 * script are answered on a later microtask; the others stay pending until the
 * test settles them with `reply` or `fail`.
 */
export class FakeHost {
  readonly calls: Call[] = [];
  protected checksContract = true;
  private readonly scripts = new Map<string, Script>();
  private readonly sent = new Map<number, number>();

  constructor(scripts: Record<string, Script> = {}) {
    // Answers of a plain machine unless a test says otherwise: no other installer holds the
    // lock, nothing is left half-done, and the launcher is in place.
    this.scripts.set('claim_install_lock', () => null);
    // Nothing left half-done by a killed run.
    this.scripts.set('settle_installation', () => []);
    this.scripts.set('launcher_installed', () => true);
    // Nothing kept to go back to, unless a test says otherwise.
    this.scripts.set('read_rollback', () => ({ previous: null, rolled_back_from: null }));
    for (const [cmd, script] of Object.entries(scripts)) this.scripts.set(cmd, script);
    setTransport((message) => this.accept(JSON.parse(message) as Call));
  }

  script(cmd: string, script: Script): void {
    this.scripts.set(cmd, script);
  }

  /** From now on `cmd` stays pending until the test settles it. */
  pending(cmd: string): void {
    this.scripts.delete(cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** The latest call of `cmd`; fails the test if there was none. */
  last(cmd: string): Call {
    const call = this.calls.findLast((c) => c.cmd === cmd);
    if (!call) throw new Error(`no call of ${cmd}; calls: ${this.commands().join(', ')}`);
    return call;
  }

  reply(cmd: string, ok: unknown): void {
    receive({ reply: this.last(cmd).id, ok });
  }

  fail(cmd: string, err: string): void {
    receive({ reply: this.last(cmd).id, err });
  }

  /** The channel passed as `arg` of a call. */
  static channelId(call: Call, arg: string): number {
    const channel = call.args[arg] as { __channel?: unknown } | undefined;
    if (typeof channel?.__channel !== 'number')
      throw new Error(`${call.cmd} has no channel ${arg}`);
    return channel.__channel;
  }

  /** Sends records, in order, on the channel `arg` of the latest `cmd` call (or of `call`). */
  send(target: string | Call, arg: string, ...records: unknown[]): void {
    const call = typeof target === 'string' ? this.last(target) : target;
    const channel = FakeHost.channelId(call, arg);
    for (const record of records) {
      const seq = this.sent.get(channel) ?? 0;
      this.sent.set(channel, seq + 1);
      receive({ channel, seq, record });
    }
  }

  /** The end notice of that channel, with the number of records sent on it. */
  end(target: string | Call, arg: string): void {
    const call = typeof target === 'string' ? this.last(target) : target;
    const channel = FakeHost.channelId(call, arg);
    receive({ channel, end: this.sent.get(channel) ?? 0 });
  }

  /** A broadcast event, as the host emits it. */
  emit(event: string, payload: unknown): void {
    receive({ event, payload });
  }

  private accept(call: Call): void {
    this.calls.push(call);
    const violation = this.checksContract ? contractViolation(call) : null;
    if (violation !== null) violations.push(violation);
    const script = this.scripts.get(call.cmd);
    if (!script) return;
    queueMicrotask(() => {
      try {
        receive({ reply: call.id, ok: script(call.args) ?? null });
      } catch (err) {
        receive({ reply: call.id, err: String(err) });
      }
    });
  }
}

/** Lets every queued reply and the promise chains behind it run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/** A fake host for the bridge's own tests, which call made-up commands on purpose. */
export class WireHost extends FakeHost {
  protected override checksContract = false;
}

import { receive, setTransport } from '../src/bridge';

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/** What a scripted command does: answer a value, or fail by throwing the error string. */
export type Script = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the native host behind the bridge's transport. Commands with a
 * script are answered on a later microtask; the others stay pending until the
 * test settles them with `reply` or `fail`.
 */
export class FakeHost {
  readonly calls: Call[] = [];
  private readonly scripts = new Map<string, Script>();
  private readonly sent = new Map<number, number>();

  constructor(scripts: Record<string, Script> = {}) {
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

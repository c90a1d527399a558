// A scripted stand-in for the native host inside the real window, for tests and screenshots
// of screens whose native results a test machine cannot produce (a running product, a
// launcher's health stream, a failing download).
//
// It takes over the page's message handler, so from then on nothing reaches the native
// host, and runs the page's entry module once more: the new instance starts from detection
// and talks only to the script. The facility modules loaded on demand stay bound to the
// first instance of the bridge, so their calls are answered there.

/** In-page source; run once per window through WebDriver's execute/async. */
function install() {
  if (window.__scripted) return;
  const handler = window.webkit.messageHandlers.velmar;
  const host = {
    // Held so that the handler's wrapper, and with it the override below, is never collected.
    handler,
    firstReceive: window.__velmar.receive,
    runs: 0,
    script: {},
    calls: [],
    sent: new Map(),
    deliver(cmd, message) {
      const receive = /^(opener|path)\./.test(cmd) ? host.firstReceive : window.__velmar.receive;
      setTimeout(() => receive(message), 0);
    },
    last(cmd) {
      const call = host.calls.findLast((c) => c.cmd === cmd);
      if (!call) throw new Error(`no call of ${cmd}`);
      return call;
    },
    channelOf(call) {
      const arg = Object.values(call.args).find((v) => v && typeof v.__channel === "number");
      if (!arg) throw new Error(`${call.cmd} has no channel`);
      return arg.__channel;
    },
    reply(cmd, ok) {
      const call = host.last(cmd);
      host.deliver(cmd, { reply: call.id, ok });
    },
    fail(cmd, err) {
      const call = host.last(cmd);
      host.deliver(cmd, { reply: call.id, err });
    },
    send(cmd, records) {
      const channel = host.channelOf(host.last(cmd));
      for (const record of records) {
        const seq = host.sent.get(channel) ?? 0;
        host.sent.set(channel, seq + 1);
        host.deliver(cmd, { channel, seq, record });
      }
    },
    emit(event, payload) {
      host.deliver("", { event, payload });
    },
    accept(message) {
      const call = JSON.parse(message);
      host.calls.push(call);
      // Unscripted commands stay pending, as a slow host would leave them.
      const spec = host.script[call.cmd];
      if (!spec) return;
      if (spec.records) host.send(call.cmd, spec.records);
      if ("err" in spec) host.deliver(call.cmd, { reply: call.id, err: spec.err });
      else if ("ok" in spec) host.deliver(call.cmd, { reply: call.id, ok: spec.ok });
    },
  };
  handler.postMessage = (message) => host.accept(message);
  window.__scripted = host;
}

/** In-page source: a fresh page instance on the given script; resolves once it is mounted. */
async function restart(script) {
  const host = window.__scripted;
  host.script = script;
  host.calls = [];
  host.sent = new Map(); // each instance numbers its channels from 1 again
  host.runs += 1;
  const fresh = document.createElement("div");
  fresh.id = "app";
  document.getElementById("app").replaceWith(fresh);
  await import(`/main.js?run=${host.runs}`);
}

export class ScriptedHost {
  constructor(session) {
    this.s = session;
  }

  async #async(fn, args = []) {
    const result = await this.s.cmd("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        (${fn})(...Array.from(arguments).slice(0, -1)).then(() => done({ ok: true }), (e) => done({ failed: String(e) }));`,
      args,
    });
    if (result?.failed) throw new Error(result.failed);
  }

  /** Takes over the window and starts the page afresh, answering commands from `script`. */
  async start(script) {
    await this.s.script(`(${install})()`);
    await this.#async(restart, [script]);
  }

  /** How `cmd` is answered from now on: { ok }, { err }, { records, ok }; {} leaves it pending. */
  set(cmd, spec) {
    return this.s.script("window.__scripted.script[arguments[0]] = arguments[1]", [cmd, spec]);
  }

  reply(cmd, ok) {
    return this.s.script("window.__scripted.reply(arguments[0], arguments[1])", [cmd, ok]);
  }

  fail(cmd, err) {
    return this.s.script("window.__scripted.fail(arguments[0], arguments[1])", [cmd, err]);
  }

  send(cmd, records) {
    return this.s.script("window.__scripted.send(arguments[0], arguments[1])", [cmd, records]);
  }

  emit(event, payload) {
    return this.s.script("window.__scripted.emit(arguments[0], arguments[1])", [event, payload]);
  }

  commands() {
    return this.s.script("return window.__scripted.calls.map((c) => c.cmd)");
  }

  async waitForCall(cmd, { timeoutMs = 10000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    while (!(await this.commands()).includes(cmd)) {
      if (Date.now() > deadline) throw new Error(`${cmd} was never called`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

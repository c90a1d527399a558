// A minimal W3C WebDriver client for WebKitWebDriver driving the installer's own window.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { existsSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Session {
  /** `home`: the HOME to run in, left in place at the end; without it a fresh one is made and removed. */
  static async start({ env = {}, timeoutMs = 30000, home = null } = {}) {
    const binary = process.env.VELMAR_INSTALLER_BIN;
    if (!binary) throw new Error("VELMAR_INSTALLER_BIN is not set");
    const ownsHome = home === null;
    home ??= mkdtempSync(join(tmpdir(), "velmar-e2e-home-"));
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, HOME: home, ...env },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let driverLog = "";
    driver.stderr.on("data", (d) => (driverLog += d));
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok && (await r.json()).value?.ready) break;
      } catch {}
      if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start: ${driverLog}`);
      await sleep(100);
    }
    const created = await request(base, "POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } },
      },
    });
    return new Session(base, created.sessionId, driver, home, () => driverLog, ownsHome);
  }

  constructor(base, id, driver, home, log, ownsHome = true) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.home = home;
    this.ownsHome = ownsHome;
    // What the driver and the installer (which inherits the driver's stderr) wrote there.
    this.log = log;
    this.nextCallId = 1_000_000;
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  title() {
    return this.cmd("GET", "/title");
  }

  script(source, args = []) {
    return this.cmd("POST", "/execute/sync", { script: source, args });
  }

  async find(css, { timeoutMs = 20000 } = {}) {
    return this.#waitFor(() => this.#elements("css selector", css), css, timeoutMs);
  }

  async findByText(tag, text, { timeoutMs = 20000 } = {}) {
    const xpath = `//${tag}[normalize-space()=${JSON.stringify(text)}]`;
    return this.#waitFor(() => this.#elements("xpath", xpath), xpath, timeoutMs);
  }

  // The driver refuses a whole search when a node it matched is removed before it hands the
  // node out (the page re-renders while it is asked): nothing that matched is there any more.
  async #elements(using, value) {
    try {
      return await this.cmd("POST", "/elements", { using, value });
    } catch (e) {
      if (String(e.message).includes("stale element reference")) return [];
      throw e;
    }
  }

  async #waitFor(query, what, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = await query();
      if (found.length) return found[0][ELEMENT];
      if (Date.now() > deadline) throw new Error(`not found: ${what}`);
      await sleep(100);
    }
  }

  text(el) {
    return this.cmd("GET", `/element/${el}/text`);
  }

  click(el) {
    return this.cmd("POST", `/element/${el}/click`, {});
  }

  /** Types `text` into the element as the keyboard would. */
  type(el, text) {
    return this.cmd("POST", `/element/${el}/value`, { text });
  }

  enabled(el) {
    return this.cmd("GET", `/element/${el}/enabled`);
  }

  /** The elements matching `css` now, without waiting. */
  findAll(css) {
    return this.#elements("css selector", css).then((found) => found.map((f) => f[ELEMENT]));
  }

  /** Saves what the window shows now as a PNG at `path`. */
  async screenshotTo(path) {
    const png = await this.cmd("GET", "/screenshot");
    writeFileSync(path, Buffer.from(png, "base64"));
  }

  async screenshot(name) {
    const dir = process.env.VELMAR_SCREENSHOT_DIR;
    if (!dir) return;
    const png = await this.cmd("GET", "/screenshot");
    writeFileSync(join(dir, `${name}.png`), Buffer.from(png, "base64"));
  }

  /** The installer's process id: the driver's child running the installer binary. */
  installerPid() {
    const binary = realpathSync(process.env.VELMAR_INSTALLER_BIN);
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        if (ppid === this.driver.pid && realpathSync(`/proc/${entry}/exe`) === binary) return Number(entry);
      } catch {}
    }
    throw new Error("the installer process was not found");
  }

  /** Resolves true once `pid` has ended (or is a zombie), false after `timeoutMs`. */
  async waitForExit(pid, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      let alive = false;
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        alive = stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
      } catch {}
      if (!alive) return true;
      if (Date.now() > deadline) return false;
      await sleep(100);
    }
  }

  /** Closes the window the way WebDriver's Close Window does. */
  closeWindow() {
    return this.cmd("DELETE", "/window");
  }

  /**
   * Posts one raw message to the host's message handler, as the page's bridge does.
   * Everything the host sends back from then on is recorded (see hostMessages); messages
   * for which `throwWhen` (a JS expression over `m`) holds make the page's receive throw
   * after being recorded.
   */
  hostPost(message, { throwWhen = "false" } = {}) {
    return this.script(
      `const text = arguments[0];
       if (!window.__e2e) {
         const seen = [];
         const receive = window.__velmar.receive;
         window.__e2e = { seen, throwWhen: () => false };
         window.__velmar.receive = (raw) => {
           const m = typeof raw === "string" ? JSON.parse(raw) : raw;
           seen.push(m);
           if (window.__e2e.throwWhen(m)) throw new Error("e2e: receive failed on purpose");
           return receive(raw);
         };
       }
       window.__e2e.throwWhen = (m) => (${throwWhen});
       window.webkit.messageHandlers.velmar.postMessage(text);`,
      [typeof message === "string" ? message : JSON.stringify(message)],
    );
  }

  hostMessages() {
    return this.script("return window.__e2e ? window.__e2e.seen : []");
  }

  /** Waits for the first recorded host message that `match` accepts. */
  async hostMessage(match, { timeoutMs = 20000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = (await this.hostMessages()).find(match);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no such host message; got ${JSON.stringify(await this.hostMessages())}`);
      await sleep(50);
    }
  }

  /** Calls a command or facility through the host's message handler; resolves to its reply. */
  async hostCall(cmd, args = {}) {
    const id = this.nextCallId++;
    await this.hostPost({ id, cmd, args });
    return this.hostMessage((m) => m.reply === id);
  }

  async close() {
    // Known before the session goes: an installer that does not end is ended here, so that
    // a failing test leaves nothing running.
    let pid = null;
    try {
      pid = this.installerPid();
    } catch {}
    try {
      await request(this.base, "DELETE", `/session/${this.id}`, undefined, 10000);
    } catch {}
    this.driver.kill();
    if (pid !== null && !(await this.waitForExit(pid, 5000))) process.kill(pid, "SIGKILL");
    if (this.ownsHome && existsSync(this.home)) rmSync(this.home, { recursive: true, force: true });
  }
}

async function request(base, method, path, body, timeoutMs = 120000) {
  const r = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// A minimal W3C WebDriver client for WebKitWebDriver driving the installer's own window.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

function freePort() {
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
  static async start({ env = {}, timeoutMs = 30000 } = {}) {
    const binary = process.env.VELMAR_INSTALLER_BIN;
    if (!binary) throw new Error("VELMAR_INSTALLER_BIN is not set");
    const home = mkdtempSync(join(tmpdir(), "velmar-e2e-home-"));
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
    return new Session(base, created.sessionId, driver, home);
  }

  constructor(base, id, driver, home) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.home = home;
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
    return this.#waitFor(() => this.cmd("POST", "/elements", { using: "css selector", value: css }), css, timeoutMs);
  }

  async findByText(tag, text, { timeoutMs = 20000 } = {}) {
    const xpath = `//${tag}[normalize-space()=${JSON.stringify(text)}]`;
    return this.#waitFor(() => this.cmd("POST", "/elements", { using: "xpath", value: xpath }), xpath, timeoutMs);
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

  async screenshot(name) {
    const dir = process.env.VELMAR_SCREENSHOT_DIR;
    if (!dir) return;
    const png = await this.cmd("GET", "/screenshot");
    writeFileSync(join(dir, `${name}.png`), Buffer.from(png, "base64"));
  }

  async close() {
    try {
      await request(this.base, "DELETE", `/session/${this.id}`);
    } catch {}
    this.driver.kill();
    rmSync(this.home, { recursive: true, force: true });
  }
}

async function request(base, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// The road of a real installation in the real window: a sandbox HOME and TMPDIR per test,
// the demo release on a loopback release server, the installer driven through WebDriver,
// and whatever launcher it started stopped afterwards. A test that fails leaves a
// screenshot whose path its error names.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { test as nodeTest } from "node:test";
import { startReleaseServer } from "./release_server.mjs";
import { Session, freePort } from "./webdriver.mjs";

export { freePort };

export const CONTRACT_PORT = 5199;
// A made-up key of the OpenAI form; it must never show up in any output.
export const OPENAI_KEY = `sk-proj-e2e${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`;
export const MISMATCH = "Downloaded file does not match the checksum in the release manifest: either the release or its manifest on the server is wrong, or the file was damaged on its way. Downloading again helps only in the last case.";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function releaseDir() {
  const dir = process.env.VELMAR_DEMO_RELEASE;
  if (!dir) throw new Error("VELMAR_DEMO_RELEASE is not set (build the demo-release target)");
  return dir;
}

// ---- what this build can be tested with ---------------------------------------------------

let signingMode = null;

/**
 * How this build's installer checks release manifests, which decides what its tests can do:
 * "demo" (it trusts the key the demo release is signed with, as the dev, ci and demo presets
 * build it), "unsigned" (it checks no signature: a Release build with VELMAR_ALLOW_UNSIGNED)
 * or "release" (it trusts only release keys, whose secret halves no test holds).
 */
export function signing() {
  if (signingMode) return signingMode;
  const index = JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8"));
  if (index.signing_key) return (signingMode = "demo");
  const version = spawnSync(process.env.VELMAR_INSTALLER_BIN, ["--version"], { encoding: "utf8" });
  return (signingMode = /\nRelease manifests: unsigned/.test(version.stdout ?? "") ? "unsigned" : "release");
}

/** Why this build cannot install the demo release, or false when it can. */
export function roadSkip() {
  return signing() === "release"
    ? "this installer trusts only its release keys, whose secret halves the tests do not hold: it accepts no manifest of the demo release"
    : false;
}

/** Why this build cannot show a manifest's signature being checked, or false when it can. */
export function signatureSkip() {
  if (signing() === "unsigned") return "this installer is built without release keys and checks no signature";
  return roadSkip();
}

/**
 * node:test's `test`, skipped with its reason in a build that cannot install the demo release.
 * A test that takes no road says so with `{ skip: false }`.
 */
export function test(name, options, fn) {
  if (typeof options === "function") return nodeTest(name, { skip: roadSkip() }, options);
  return nodeTest(name, { skip: roadSkip(), ...options }, fn);
}

/**
 * A release of 1.0.0 and 2.0.0 in which 2.0.0's launcher never becomes healthy, or with
 * `how` "failed" one of its services reports failed (built once per test process for each,
 * signed with the demo release's key): an update to go back from.
 */
const broken = {};
export function brokenRelease(how = "never-healthy") {
  if (broken[how]) return broken[how];
  const index = JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8"));
  const out = mkdtempSync(join(tmpdir(), "velmar-broken-release-"));
  const args = [
    process.env.VELMAR_DEMO_RELEASE_TOOL,
    "--launcher", process.env.VELMAR_SAMPLE_LAUNCHER,
    "--installer", process.env.VELMAR_INSTALLER_BIN,
    "--out", join(out, "release"),
    "--versions", "1.0.0,2.0.0",
    "--formats", "tar.gz",
    `--${how}`, "2.0.0",
  ];
  if (index.signing_key) args.push(`--sign-key=${index.signing_key}`);
  const r = spawnSync("python3", args, { stdio: ["ignore", "ignore", "pipe"], timeout: 120000 });
  if (r.status !== 0) throw new Error(`demo_release failed: ${r.stderr?.toString() ?? r.error}`);
  process.on("exit", () => rmSync(out, { recursive: true, force: true }));
  broken[how] = join(out, "release");
  return broken[how];
}

export function redact(text) {
  return String(text).split(OPENAI_KEY).join("[key]");
}

/** A fresh sandbox: HOME, TMPDIR, a runtime folder, and a folder of stub programs put first on PATH. */
export function makeSandbox(name) {
  const root = mkdtempSync(join(tmpdir(), `velmar-e2e-${name}-`));
  const sb = {
    root,
    home: join(root, "home"),
    tmp: join(root, "tmp"),
    runtime: join(root, "runtime"),
    stubs: join(root, "stubs"),
  };
  sb.installDir = join(sb.home, ".velmar", "local");
  for (const dir of [sb.home, sb.tmp, sb.stubs]) mkdirSync(dir);
  mkdirSync(sb.runtime, { mode: 0o700 });
  // Claude Code is found on PATH, so no vendor script is fetched from the network.
  writeFileSync(join(sb.stubs, "claude"), '#!/bin/sh\necho "0.0.0 (Claude Code, e2e stub)"\n', { mode: 0o755 });
  return sb;
}

// The harness's own variables, which tell the tests where the build is.
const HARNESS = new Set([
  "VELMAR_INSTALLER_BIN",
  "VELMAR_RELEASE_BIN",
  "VELMAR_BUILD_DIR",
  "VELMAR_DEMO_RELEASE",
  "VELMAR_DEMO_RELEASE_TOOL",
  "VELMAR_SAMPLE_LAUNCHER",
  "VELMAR_E2E_ARTIFACTS",
  "VELMAR_SCREENSHOT_DIR",
]);
const PROXY = new Set(["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]);

/**
 * The runner's environment with what would change a result unset (undefined, so that it
 * also unsets where it is spread over process.env): its XDG folders, proxies, locale and
 * settings of the installer or the launcher. The sandbox sets its own.
 */
function runnerEnv() {
  const cleared = (name) =>
    name.startsWith("XDG_") ||
    name.startsWith("LC_") ||
    name === "LANGUAGE" ||
    PROXY.has(name) ||
    (name.startsWith("VELMAR_") && !HARNESS.has(name));
  return Object.fromEntries(Object.entries(process.env).map(([name, value]) => [name, cleared(name) ? undefined : value]));
}

/**
 * The environment of everything run for the sandbox; `extra` values of undefined unset. The
 * XDG folders other than the runtime one are left to follow HOME, so nothing of the run is
 * outside the sandbox.
 */
export function sandboxEnv(sb, extra = {}) {
  return {
    ...runnerEnv(),
    HOME: sb.home,
    TMPDIR: sb.tmp,
    XDG_RUNTIME_DIR: sb.runtime,
    LANG: "C.UTF-8",
    PATH: `${sb.stubs}:${process.env.PATH}`,
    // The sample launcher, quick about it.
    VELMAR_LAUNCHER_HEALTHY_AFTER: "1",
    VELMAR_LAUNCHER_SNAPSHOT_INTERVAL: "0.25",
    VELMAR_LAUNCHER_EXIT_DELAY: "0.2",
    ...extra,
  };
}

export function portAccepts(port, timeoutMs = 300) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.on("connect", () => done(true));
    socket.on("error", () => done(false));
  });
}

/**
 * The launcher's fixed port must be free: the installer's detection and stop request go
 * there whatever the test sets up.
 */
export async function contractPortFree(timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (await portAccepts(CONTRACT_PORT)) {
    if (Date.now() > deadline) {
      throw new Error(`something listens on 127.0.0.1:${CONTRACT_PORT}: stop that launcher before the real-window tests`);
    }
    await sleep(250);
  }
}

/**
 * Runs one command through `velmar-installer --invoke` in the sandbox; resolves to its
 * answer, with the installer's standard error. Errors never repeat the arguments (a key
 * may be among them).
 */
export function invoke(sb, cmd, args = {}, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.VELMAR_INSTALLER_BIN, ["--invoke", cmd, JSON.stringify(args)], {
      env: sandboxEnv(sb, env),
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => {
      const lines = out.trim().split("\n").filter(Boolean);
      let reply = null;
      try {
        reply = JSON.parse(lines.at(-1));
      } catch {}
      if (code !== 0 || !reply || "err" in reply) {
        reject(new Error(redact(`--invoke ${cmd} ended with ${code}: ${reply?.err ?? out} ${err}`)));
      } else {
        resolve({ ok: reply.ok, stderr: err });
      }
    });
  });
}

/** The pids the installer says it started the launcher as. */
export function spawnedLaunchers(stderr) {
  return [...stderr.matchAll(/spawned velmar-launcher pid=(\d+)/g)].map((m) => Number(m[1]));
}

/**
 * Puts a release version in place the way a finished installation leaves it: extracted,
 * marked installed, with a stored OpenAI key.
 */
export async function preinstall(sb, server, version, format = "tar.gz") {
  const archive = join(releaseDir(), server.index.versions[version][format].path);
  await invoke(sb, "extract_archive", { src: archive, dest: sb.installDir, onProgress: { __channel: 1 } });
  await invoke(sb, "write_installed", { version });
  await invoke(sb, "write_env_file", { openaiKey: OPENAI_KEY });
}

export function launcherPidFile(sb) {
  return join(sb.installDir, "pids", "launcher.pid");
}

export function readLauncherPid(sb) {
  try {
    const pid = Number(readFileSync(launcherPidFile(sb), "utf8").trim().split(/\s+/)[0]);
    return pid > 0 ? pid : null;
  } catch {
    return null;
  }
}

/** Whether `pid` is a live (not zombie) velmar-launcher. */
export function isLauncher(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    if (stat.slice(stat.lastIndexOf(")") + 2)[0] === "Z") return false;
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("velmar-launcher");
  } catch {
    return false;
  }
}

export async function gone(pid, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (isLauncher(pid)) {
    if (Date.now() > deadline) return false;
    await sleep(50);
  }
  return true;
}

/** Ends a launcher the way a user's session would (SIGTERM), SIGKILL if it lingers. */
export async function stopLauncher(pid) {
  if (!isLauncher(pid)) return;
  try {
    process.kill(pid, "SIGTERM");
  } catch {}
  if (!(await gone(pid, 5000))) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
    await gone(pid, 5000);
  }
}

/** Every path under `root`, relative and sorted. */
export function tree(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      out.push(relative(root, path));
      if (statSync(path, { throwIfNoEntry: false })?.isDirectory()) walk(path);
    }
  };
  walk(root);
  return out.sort();
}

// ---- the page ---------------------------------------------------------------------------

/**
 * In-page: records every change of what the wizard shows (screen, launch stage, heading,
 * download texts, errors) with its time, so that short-lived states are never missed
 * between two polls.
 */
function watchSource() {
  if (window.__road) return;
  const marks = [];
  const last = {};
  const text = (css) => document.querySelector(css)?.textContent.trim() ?? null;
  const probes = {
    step: () => document.querySelector("section.screen")?.dataset.step ?? null,
    stage: () => document.querySelector('[data-step="launch"]')?.dataset.stage ?? null,
    heading: () => text("section.screen h1"),
    subtitle: () => text('[data-testid="download-subtitle"]'),
    status: () => text('[data-testid="download-status"]'),
    error: () => text(".error-box"),
    toolError: () => [...document.querySelectorAll(".row-error")].map((e) => e.textContent.trim()).join(" | ") || null,
  };
  const look = () => {
    const t = performance.timeOrigin + performance.now();
    for (const [what, probe] of Object.entries(probes)) {
      const now = probe();
      if (now === last[what]) continue;
      last[what] = now;
      if (now !== null) marks.push({ t, what, text: now });
    }
  };
  new MutationObserver(look).observe(document.body, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
  });
  look();
  window.__road = { marks };
}

export async function watchPage(s) {
  await s.find("section.screen");
  await s.script(`(${watchSource})()`);
}

export function marks(s) {
  return s.script("return window.__road ? window.__road.marks : []");
}

/** The values one probe took, in order. */
export function seen(all, what) {
  return all.filter((m) => m.what === what).map((m) => m.text);
}

/**
 * Whether the last download was checked and passed: "Verifying checksum…" was shown, and the
 * wizard then went on to the Install screen with no error in between (the screen moves on
 * only when the digest matches).
 */
export function verifiedThenInstalled(all) {
  const verifying = all.findLastIndex((m) => m.what === "status" && m.text === "Verifying checksum…");
  if (verifying < 0) return false;
  const rest = all.slice(verifying + 1);
  const installing = rest.findIndex((m) => m.what === "step" && m.text === "extract");
  return installing >= 0 && !rest.slice(0, installing).some((m) => m.what === "error");
}

export async function clickButton(s, text, { timeoutMs = 20000 } = {}) {
  const button = await s.findByText("button", text, { timeoutMs });
  const deadline = Date.now() + timeoutMs;
  while (!(await s.enabled(button))) {
    if (Date.now() > deadline) throw new Error(`button "${text}" stays disabled`);
    await sleep(50);
  }
  await s.click(button);
}

/** Waits for the launch screen to reach `stage`. */
export function launchStage(s, stage, timeoutMs = 60000) {
  return s.find(`[data-step="launch"][data-stage="${stage}"]`, { timeoutMs });
}

/** Welcome → agreement (read to its end) → API key (OpenAI) → the Download screen. */
export async function freshToDownload(s) {
  const welcome = await s.find('[data-step="welcome"]');
  if (!/Welcome to Velmar Studio/.test(await s.text(welcome))) throw new Error("not a fresh install");
  await clickButton(s, "Install");

  await s.find('[data-step="license"]');
  const accept = await s.findByText("button", "Accept & Continue");
  if (await s.enabled(accept)) throw new Error("the agreement can be accepted unread");
  await s.script(`const el = document.querySelector('[data-step="license"] .text'); el.scrollTop = el.scrollHeight;`);
  await clickButton(s, "Accept & Continue");

  await s.find('[data-step="api-keys"]');
  await s.click(await s.find('#provider option[value="openai"]'));
  if ((await s.script("return document.getElementById('provider').value")) !== "openai") {
    throw new Error("OpenAI could not be chosen");
  }
  await s.type(await s.find("#api-key"), OPENAI_KEY);
  await clickButton(s, "Continue");
  await s.find('[data-step="download"]');
}

// ---- one test ---------------------------------------------------------------------------

function artifactDir() {
  const dir = process.env.VELMAR_E2E_ARTIFACTS ?? join(tmpdir(), "velmar-e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Runs `body(ctx)` with a sandbox and a release server (`serverOptions` as for
 * startReleaseServer). `ctx.open(env, { contractPort })` starts the installer window; its
 * launcher listens on a free port unless `contractPort` is set. Whatever launcher was
 * started is stopped at the end, and on failure the window's screenshot is saved.
 */
export async function road(name, serverOptions, body) {
  const root = releaseDir();
  await contractPortFree();
  const sb = makeSandbox(name);
  let server;
  try {
    server = await startReleaseServer({ root, ...serverOptions });
  } catch (err) {
    rmSync(sb.root, { recursive: true, force: true });
    throw err;
  }
  const ctx = {
    sb,
    server,
    session: null,
    launchers: new Set(),
    async open(env = {}, { contractPort = false } = {}) {
      const launcher = {};
      if (!contractPort) {
        const port = await freePort();
        launcher.VELMAR_LAUNCHER_PORT = String(port);
        launcher.VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE = `http://127.0.0.1:${port}/api/launcher-health/stream`;
      }
      const full = sandboxEnv(sb, { VELMAR_MANIFEST_URL_OVERRIDE: server.manifestUrl, ...launcher, ...env });
      ctx.session = await Session.start({ env: full, home: sb.home });
      await watchPage(ctx.session);
      return ctx.session;
    },
  };
  try {
    await body(ctx);
  } catch (err) {
    const notes = [];
    if (ctx.session) {
      const path = join(artifactDir(), `${name}.png`);
      try {
        await ctx.session.screenshotTo(path);
        notes.push(`screenshot: ${path}`);
        console.error(`${name}: screenshot of the failure: ${path}`);
      } catch (e) {
        notes.push(`no screenshot: ${e.message}`);
      }
      try {
        notes.push(`screens seen: ${JSON.stringify((await marks(ctx.session)).map((m) => `${m.what}: ${m.text}`))}`);
      } catch {}
      notes.push(`installer stderr (tail): ${ctx.session.log().slice(-2000)}`);
    }
    err.message = redact(`${err.message}\n${notes.join("\n")}`);
    throw err;
  } finally {
    if (ctx.session) {
      for (const pid of spawnedLaunchers(ctx.session.log())) ctx.launchers.add(pid);
      await ctx.session.close();
    }
    const pid = readLauncherPid(sb);
    if (pid) ctx.launchers.add(pid);
    for (const pid of ctx.launchers) await stopLauncher(pid);
    await server.stop();
    rmSync(sb.root, { recursive: true, force: true });
  }
}

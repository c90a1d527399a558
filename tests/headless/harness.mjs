// What the terminal front end's tests share: a sandbox HOME with the demo release on a
// loopback server, the installer run as a process or on a pseudo-terminal, and readers of
// what it leaves behind.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { startReleaseServer } from "../e2e/release_server.mjs";
import {
  OPENAI_KEY,
  contractPortFree,
  freePort,
  makeSandbox,
  readLauncherPid,
  releaseDir,
  sandboxEnv,
  stopLauncher,
} from "../e2e/road.mjs";

export const INSTALLER = process.env.VELMAR_INSTALLER_BIN;
export const USER_FILES = [".env", "velmar.yml"];

/** The sandbox's environment for the terminal installer: no display, the loopback release. */
export function headlessEnv(ctx, extra = {}) {
  return sandboxEnv(ctx.sb, {
    DISPLAY: undefined,
    WAYLAND_DISPLAY: undefined,
    NO_COLOR: undefined,
    VELMAR_API_KEY: undefined,
    VELMAR_MANIFEST_URL_OVERRIDE: ctx.server.manifestUrl,
    // The installer writes ASCII where the locale is not UTF-8; these tests read its glyphs.
    LC_ALL: "C.UTF-8",
    ...ctx.launcherEnv,
    ...extra,
  });
}

/**
 * Runs the installer with `args`; resolves to { code, signal, out, err }. `onOut` sees the
 * standard output as it comes (to act at a moment of the run), `onErr` the standard error
 * (where the messages go with --json).
 */
export function run(ctx, args, { env = {}, onOut, onErr } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(INSTALLER, args, { env: headlessEnv(ctx, env), stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => {
      out += d;
      onOut?.(out, child);
    });
    child.stderr.on("data", (d) => {
      err += d;
      onErr?.(err, child);
    });
    child.on("error", reject);
    child.on("close", (code, signal) => resolve({ code, signal, out, err }));
  });
}

export function installerLog(ctx) {
  try {
    return readFileSync(join(ctx.sb.installDir, "logs", "installer.log"), "utf8");
  } catch {
    return "";
  }
}

/** A sandbox and a release server around `body`; every launcher started is stopped after. */
export async function withRelease(name, serverOptions, body, { contractPort = false, root = releaseDir() } = {}) {
  await contractPortFree();
  const sb = makeSandbox(`headless-${name}`);
  const server = await startReleaseServer({ root, ...serverOptions });
  const ctx = { sb, server, launcherEnv: {} };
  if (!contractPort) {
    const port = await freePort();
    ctx.launcherEnv = {
      VELMAR_LAUNCHER_PORT: String(port),
      VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE: `http://127.0.0.1:${port}/api/launcher-health/stream`,
    };
  }
  const launchers = new Set();
  ctx.launchers = launchers;
  try {
    await body(ctx);
  } finally {
    const pid = readLauncherPid(sb);
    if (pid) launchers.add(pid);
    for (const p of launchers) await stopLauncher(p);
    await server.stop();
    rmSync(sb.root, { recursive: true, force: true });
  }
}

/**
 * Runs the installer on a pseudo-terminal, typing each answer of `script` ([expected text,
 * answer] pairs) once its text has appeared; resolves to { status, screen, answered }.
 */
export function drive(ctx, script, args, env = {}, columns = 80) {
  // Asynchronously: the release server answers from this process.
  return new Promise((resolve, reject) => {
    const child = spawn("python3", [join(import.meta.dirname, "pty_drive.py"), JSON.stringify(script), String(columns), "--", INSTALLER, ...args], {
      env: headlessEnv(ctx, { PAGER: "cat", TERM: "xterm", ...env }),
      stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", reject);
    child.on("close", () => resolve(JSON.parse(out)));
  });
}

/** The names of the commands the installer's log holds, in order. */
export function loggedCalls(ctx) {
  return installerLog(ctx)
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ")[1]);
}

export function noKeyIn(...texts) {
  for (const t of texts) assert.ok(!String(t).includes(OPENAI_KEY), "the key shows up nowhere");
}

/** The installer's private download folder in the sandbox. */
export function downloadDir(sb) {
  return join(sb.tmp, `velmar-installer-${process.getuid()}`);
}

/** The downloaded archives (whole or partial) in the private folder: name -> size. */
export function downloads(sb) {
  const dir = downloadDir(sb);
  if (!existsSync(dir)) return {};
  return Object.fromEntries(
    readdirSync(dir)
      .filter((n) => n.startsWith("velmar-studio-"))
      .map((n) => [n, statSync(join(dir, n)).size]),
  );
}

/**
 * A release of many small files (both versions), so that the extraction and the removal of
 * the previous installation last long enough to be interrupted. Built once for this file.
 */
let padded;
export function paddedRelease() {
  if (padded) return padded;
  const root = mkdtempSync(join(process.env.TMPDIR ?? "/tmp", "velmar-padded-"));
  process.on("exit", () => rmSync(root, { recursive: true, force: true }));
  execFileSync("python3", [
    process.env.VELMAR_DEMO_RELEASE_TOOL, "--launcher", process.env.VELMAR_SAMPLE_LAUNCHER,
    "--installer", INSTALLER, "--out", join(root, "release"), "--formats", "tar.gz",
    "--pad-files", "30000", "--pad-bytes", "3000000",
    // Signed as the demo release is, when the installer trusts the build's demo key.
    `--sign-key=${JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8")).signing_key ?? ""}`,
  ]);
  padded = join(root, "release");
  return padded;
}

/** The installed marker's version; null without one. */
export function markerVersion(sb) {
  try {
    return JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version;
  } catch {
    return null;
  }
}

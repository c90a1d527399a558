// The terminal front end (--headless, --uninstall) against the demo release on a loopback
// server, each test in a sandbox HOME with no display at all.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  appendFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { startReleaseServer } from "../e2e/release_server.mjs";
import {
  brokenRelease,
  CONTRACT_PORT,
  MISMATCH,
  OPENAI_KEY,
  contractPortFree,
  freePort,
  invoke,
  isLauncher,
  makeSandbox,
  portAccepts,
  preinstall,
  readLauncherPid,
  releaseDir,
  sandboxEnv,
  spawnedLaunchers,
  stopLauncher,
  tree,
} from "../e2e/road.mjs";

const INSTALLER = process.env.VELMAR_INSTALLER_BIN;
/** The download screen's texts and its "Try Again", shared with the page's tests. */
const table = JSON.parse(readFileSync(join(import.meta.dirname, "../../page/tests/decisions.cases.json"), "utf8")).downloadFailure;
const USER_FILES = [".env", "velmar.yml"];

/** The sandbox's environment for the terminal installer: no display, the loopback release. */
function headlessEnv(ctx, extra = {}) {
  return sandboxEnv(ctx.sb, {
    DISPLAY: undefined,
    WAYLAND_DISPLAY: undefined,
    NO_COLOR: undefined,
    VELMAR_API_KEY: undefined,
    VELMAR_MANIFEST_URL_OVERRIDE: ctx.server.manifestUrl,
    ...ctx.launcherEnv,
    ...extra,
  });
}

/**
 * Runs the installer with `args`; resolves to { code, signal, out, err }. `onOut` sees the
 * standard output as it comes (to act at a moment of the run).
 */
function run(ctx, args, { env = {}, onOut } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(INSTALLER, args, { env: headlessEnv(ctx, env), stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => {
      out += d;
      onOut?.(out, child);
    });
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code, signal) => resolve({ code, signal, out, err }));
  });
}

function installerLog(ctx) {
  try {
    return readFileSync(join(ctx.sb.installDir, "logs", "installer.log"), "utf8");
  } catch {
    return "";
  }
}

/** A sandbox and a release server around `body`; every launcher started is stopped after. */
async function withRelease(name, serverOptions, body, { contractPort = false, root = releaseDir() } = {}) {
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
function drive(ctx, script, args, env = {}) {
  // Asynchronously: the release server answers from this process.
  return new Promise((resolve, reject) => {
    const child = spawn("python3", [join(import.meta.dirname, "pty_drive.py"), JSON.stringify(script), "--", INSTALLER, ...args], {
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
function loggedCalls(ctx) {
  return installerLog(ctx)
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ")[1]);
}

function noKeyIn(...texts) {
  for (const t of texts) assert.ok(!String(t).includes(OPENAI_KEY), "the key shows up nowhere");
}

test("an unattended fresh install ends with the release installed, the key stored and Studio running", async () => {
  await withRelease("fresh", { version: "2.0.0", format: "tar.zst" }, async (ctx) => {
    const r = await run(ctx, ["--headless", "--yes", "--provider", "openai"], { env: { VELMAR_API_KEY: OPENAI_KEY } });
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /Velmar Studio is ready\nOpen http:\/\/localhost:15200\n/);
    assert.ok(!r.out.includes("\r") && !r.out.includes("\x1b"), "plain lines when not a terminal");
    assert.equal(ctx.server.archiveRequests().length, 1);

    const { sb } = ctx;
    const env = readFileSync(join(sb.installDir, ".env"), "utf8");
    assert.equal(statSync(join(sb.installDir, ".env")).mode & 0o777, 0o600);
    assert.ok(env.split("\n").includes(`OPENAI_API_KEY=${OPENAI_KEY}`));
    assert.match(readFileSync(join(sb.installDir, "velmar.yml"), "utf8"), /openai:/);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid), "the launcher runs and is left running");
    assert.ok(existsSync(join(sb.home, ".local/share/applications/velmar-studio.desktop")));

    const log = installerLog(ctx);
    for (const call of ["extract_archive", "create_desktop_entry", "write_installed", "launch_studio", "wait_for_services"])
      assert.match(log, new RegExp(` ${call} \\d+ ms ok`), `${call} is logged`);
    noKeyIn(r.out, r.err, log);
  });
});

test("without a terminal and without --yes the run stops before any network call", async () => {
  await withRelease("no-yes", { version: "2.0.0" }, async (ctx) => {
    const r = await run(ctx, ["--headless", "--provider", "openai"], { env: { VELMAR_API_KEY: OPENAI_KEY } });
    assert.equal(r.code, 2);
    assert.match(r.err, /needs --yes/);
    assert.deepEqual(ctx.server.requests, [], "nothing was fetched");
    assert.ok(!existsSync(ctx.sb.installDir));
  });
});

test("an update over a running 1.0.0 with a stored key stops it, updates and keeps the user's files", async () => {
  await withRelease(
    "update",
    { version: "2.0.0", format: "tar.gz" },
    async (ctx) => {
      const { sb, server } = ctx;
      await preinstall(sb, server, "1.0.0", "tar.zst");
      writeFileSync(join(sb.installDir, "velmar.yml"), readFileSync(join(sb.installDir, "velmar.yml"), "utf8") + "team: blue\n");
      const before = Object.fromEntries(USER_FILES.map((f) => [f, readFileSync(join(sb.installDir, f))]));
      const started = await invoke(sb, "launch_studio", { installDir: sb.installDir });
      const [v1] = spawnedLaunchers(started.stderr);
      ctx.launchers.add(v1);
      assert.ok(await portAccepts(CONTRACT_PORT, 2000), "version 1 listens");

      const r = await run(ctx, ["--headless", "--yes"]);
      assert.equal(r.code, 0, r.err);
      assert.match(r.out, /Update available: v1\.0\.0 → v2\.0\.0/);
      assert.match(r.out, /Stopping Studio/);
      assert.ok(!r.out.includes("Licence agreement"), "an update shows no agreement");
      assert.match(r.out, /Velmar Studio is ready/);
      assert.ok(!isLauncher(v1), "version 1 was stopped");
      for (const f of USER_FILES) assert.ok(readFileSync(join(sb.installDir, f)).equals(before[f]), `${f} byte for byte`);
      assert.ok(existsSync(join(sb.installDir, "share", "release-notes-2.0.0.txt")));
      assert.ok(!existsSync(join(sb.installDir, "share", "release-notes-1.0.0.txt")));
    },
    { contractPort: true },
  );
});

test("an installation that is up to date is only launched", async () => {
  await withRelease("current", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    await preinstall(ctx.sb, ctx.server, "2.0.0", "tar.gz");
    const r = await run(ctx, ["--headless", "--yes"]);
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /You're up to date: v2\.0\.0/);
    assert.match(r.out, /Velmar Studio is ready/);
    assert.equal(ctx.server.archiveRequests().length, 0, "nothing downloaded");

    const again = await run(ctx, ["--headless", "--yes", "--no-launch"]);
    assert.equal(again.code, 0);
    const notInstalled = await run({ ...ctx, sb: makeSandbox("headless-update-only") }, ["--headless", "--yes", "--update-only"]);
    assert.equal(notInstalled.code, 0);
    assert.match(notInstalled.out, /not installed: nothing to update/);
  });
});

test("a download cut off twice completes; a corrupted archive fails with the page's text and leaves the installation", async () => {
  await withRelease("faults", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    const { size } = server.entry();
    server.addFaults({ drop: Math.floor(size / 3) }, { drop: Math.floor(size / 4) });
    const r = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"]);
    assert.equal(r.code, 0, r.err);
    assert.equal((r.out.match(/^Attempt \d of \d failed — retrying in \d+s$/gm) ?? []).length, 2, r.out);
    assert.equal(server.archiveRequests().length, 3);
    const installed = tree(sb.installDir);

    server.select({ version: "1.0.0" });
    await invoke(sb, "write_installed", { version: "0.9.0" });
    server.corrupt = true;
    const bad = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"]);
    assert.equal(bad.code, 1);
    assert.ok(bad.err.includes(`Download failed: ${MISMATCH}`), bad.err);
    assert.ok(!/try again\?/i.test(bad.out + bad.err), "an unattended run asks nothing");
    assert.deepEqual(tree(sb.installDir), installed, "the installation is untouched");
    assert.deepEqual(downloads(sb), {}, "the corrupted archive is thrown away, so the next run starts afresh");
  });
});

/** The installer's private download folder in the sandbox. */
function downloadDir(sb) {
  return join(sb.tmp, `velmar-installer-${process.getuid()}`);
}

/** The downloaded archives (whole or partial) in the private folder: name -> size. */
function downloads(sb) {
  const dir = downloadDir(sb);
  if (!existsSync(dir)) return {};
  return Object.fromEntries(
    readdirSync(dir)
      .filter((n) => n.startsWith("velmar-studio-"))
      .map((n) => [n, statSync(join(dir, n)).size]),
  );
}

test("Ctrl-C during the download keeps the partial file, ends with 130, and the next run resumes it", async () => {
  await withRelease("ctrl-c-download", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    const { size } = server.entry();
    const cut = Math.floor(size / 3);
    // The first answer sends a third of the archive, then nothing: the download is under way
    // and holds still until it is interrupted.
    server.addFaults({ stall: cut });
    let sent = false;
    let watch;
    const r = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"], {
      onOut: (out, child) => {
        if (watch || !/^Downloading Velmar Studio/m.test(out)) return;
        // Interrupted once bytes of the archive are on disk, whenever that is.
        watch = setInterval(() => {
          if (sent || !Object.values(downloads(sb)).some((n) => n > 0)) return;
          sent = true;
          clearInterval(watch);
          child.kill("SIGINT");
        }, 10);
      },
    });
    clearInterval(watch);
    assert.ok(sent, `the download was seen under way: ${r.out}${r.err}`);
    assert.equal(r.code, 130, r.out + r.err);
    assert.match(r.err, /Stopped\./);
    // What had arrived stays where it was (the signal may land between two chunks).
    const [kept, ...others] = Object.values(downloads(sb));
    assert.ok(kept > 0 && kept <= cut && others.length === 0, `the partial file stays: ${JSON.stringify(downloads(sb))}`);
    assert.ok(!existsSync(join(sb.installDir, ".installed")), "nothing installed");

    const again = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"]);
    assert.equal(again.code, 0, again.out + again.err);
    const archives = server.archiveRequests();
    assert.equal(archives.length, 2);
    assert.equal(archives[1].range, `bytes=${kept}-`, "the second run resumes where the first stopped");
    assert.equal(archives[1].status, 206);
    assert.equal(archives[1].sent, size - kept);
    assert.match(again.out, /Verified ✓/);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
  });
});

test("uninstall stops Studio, removes it and keeps the user's settings; --purge removes them; links are not followed", async () => {
  await withRelease("uninstall", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb } = ctx;
    const r = await run(ctx, ["--headless", "--yes", "--provider", "openai"], { env: { VELMAR_API_KEY: OPENAI_KEY } });
    assert.equal(r.code, 0, r.err);
    const pid = readLauncherPid(sb);
    const kept = Object.fromEntries(USER_FILES.map((f) => [f, readFileSync(join(sb.installDir, f))]));
    // A link inside the install directory to a file of the user's elsewhere.
    const outside = join(sb.root, "precious.txt");
    writeFileSync(outside, "mine\n");
    symlinkSync(outside, join(sb.installDir, "share", "link-out"));
    symlinkSync(sb.root, join(sb.installDir, "dir-out"));

    const noYes = await run(ctx, ["--uninstall"]);
    assert.equal(noYes.code, 2, "no terminal and no --yes");
    assert.ok(existsSync(sb.installDir));

    const u = await run(ctx, ["--uninstall", "--yes"]);
    assert.equal(u.code, 0, u.err + u.out);
    assert.ok(pid && !isLauncher(pid), "Studio was stopped");
    assert.ok(!existsSync(sb.installDir), "install directory removed");
    assert.ok(!existsSync(join(sb.home, ".local/share/applications/velmar-studio.desktop")));
    assert.ok(!existsSync(join(sb.home, ".local/share/icons/hicolor/scalable/apps/velmar-studio.svg")));
    assert.deepEqual(readdirSync(sb.tmp).filter((n) => n.startsWith("velmar-studio-")), []);
    assert.equal(readFileSync(outside, "utf8"), "mine\n", "the link's target is untouched");
    assert.ok(existsSync(join(sb.root, "home")), "a linked folder's target is untouched");
    const keptDir = u.out.match(/Kept your settings in (.+)$/m)?.[1];
    assert.ok(keptDir && keptDir.startsWith(join(sb.home, ".velmar", "kept-")), u.out);
    for (const f of USER_FILES) assert.ok(readFileSync(join(keptDir, f)).equals(kept[f]), `${f} kept byte for byte`);
    assert.equal(statSync(join(keptDir, ".env")).mode & 0o777, 0o600, "mode kept");
    noKeyIn(u.out, u.err);
    if (pid) ctx.launchers.add(pid);

    const r2 = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"]);
    assert.equal(r2.code, 0, r2.err);
    writeFileSync(join(sb.installDir, "velmar.yml.bak.1"), "x: 1\n");
    const purge = await run(ctx, ["--uninstall", "--yes", "--purge"]);
    assert.equal(purge.code, 0, purge.err);
    assert.ok(!existsSync(sb.installDir));
    assert.ok(!purge.out.includes("Kept your settings"));
  }, { contractPort: true });
});

test("Ctrl-C during the extraction of an update puts the previous installation back and ends with 130", async () => {
  // A release of many small files, so that the extraction lasts long enough to be interrupted.
  const root = mkdtempSync(join(process.env.TMPDIR ?? "/tmp", "velmar-padded-"));
  try {
    execFileSync("python3", [
      process.env.VELMAR_DEMO_RELEASE_TOOL, "--launcher", process.env.VELMAR_SAMPLE_LAUNCHER,
      "--installer", INSTALLER, "--out", join(root, "release"), "--formats", "tar.gz",
      "--pad-files", "30000", "--pad-bytes", "3000000",
      // Signed as the demo release is, when the installer trusts the build's demo key.
      `--sign-key=${JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8")).signing_key ?? ""}`,
    ]);
    await withRelease("ctrl-c", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
      const { sb, server } = ctx;
      await preinstall(sb, server, "1.0.0", "tar.gz");
      writeFileSync(join(sb.installDir, ".env"), "OPENAI_API_KEY=sk-test\n", { mode: 0o600 });
      const before = tree(sb.installDir);
      let sent = false;
      const r = await run(ctx, ["--headless", "--yes", "--no-launch"], {
        onOut: (out, child) => {
          if (!sent && /^Unpacking… \d+ files$/m.test(out)) {
            sent = true;
            child.kill("SIGINT");
          }
        },
      });
      assert.ok(sent, `the extraction was seen under way: ${r.out}`);
      assert.equal(r.code, 130, r.out + r.err);
      assert.match(r.err, /previous installation has been restored/);
      assert.deepEqual(tree(sb.installDir).filter((n) => !n.startsWith("logs")), before.filter((n) => !n.startsWith("logs")));
      assert.equal(readFileSync(join(sb.installDir, ".env"), "utf8"), "OPENAI_API_KEY=sk-test\n");
      assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "1.0.0");
    }, { root: join(root, "release") });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("help, version and unknown options need no display", async () => {
  const env = { ...process.env, DISPLAY: undefined, WAYLAND_DISPLAY: undefined };
  const help = await new Promise((resolve) => {
    const c = spawn(INSTALLER, ["--help"], { env });
    let out = "";
    c.stdout.on("data", (d) => (out += d));
    c.on("close", (code) => resolve({ code, out }));
  });
  assert.equal(help.code, 0);
  assert.match(help.out, /--headless/);
  assert.match(help.out, /VELMAR_API_KEY/);
  const bad = await new Promise((resolve) => {
    const c = spawn(INSTALLER, ["--frobnicate"], { env });
    let err = "";
    c.stderr.on("data", (d) => (err += d));
    c.on("close", (code) => resolve({ code, err }));
  });
  assert.equal(bad.code, 2);
  assert.match(bad.err, /unknown option: --frobnicate[\s\S]*Usage:/);
  const window = await new Promise((resolve) => {
    const c = spawn(INSTALLER, [], { env: { ...env, VELMAR_MANIFEST_URL_OVERRIDE: undefined } });
    let err = "";
    c.stderr.on("data", (d) => (err += d));
    c.on("close", (code) => resolve({ code, err }));
  });
  assert.equal(window.code, 1);
  assert.match(window.err, /cannot open display\n.*graphical session.*\n.*--headless/);
});

test("the interactive road on a terminal: agreement accepted, provider chosen, key typed without echo", async () => {
  await withRelease("interactive", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const script = [
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
      ["Choose 1-4 [1]:", "2\n"],
      ["OpenAI API key (hidden", `${OPENAI_KEY}\n`],
    ];
    const driven = await drive(ctx, script, ["--headless"]);
    noKeyIn(driven.screen);
    assert.equal(driven.answered, script.length, driven.screen.slice(-3000));
    assert.equal(driven.status, 0, driven.screen.slice(-3000));
    assert.match(driven.screen, /LICENSE|License|Licence/i, "the agreement was shown");
    assert.match(driven.screen, /OpenAI {2}\(Experimental\)/);
    assert.match(driven.screen, /\r\[[#-]+\] \d+%/, "the bar is redrawn in place on a terminal");
    assert.match(driven.screen, /Velmar Studio is ready/);
    const env2 = readFileSync(join(ctx.sb.installDir, ".env"), "utf8");
    assert.ok(env2.split("\n").includes(`OPENAI_API_KEY=${OPENAI_KEY}`));
  });
});

test("on a terminal a failed download or check is offered again; Try Again throws the file away and downloads afresh", async () => {
  await withRelease("try-again", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    // First the server announces more than any disk holds; then it sends the archive with a
    // byte changed; then as it should.
    server.addFaults({ length: 2 ** 52 }, { corrupt: true });
    const script = [
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
      ["Try again? [Y/n]", "\n"],
      ["Try again? [Y/n]", "yes\n"],
    ];
    const driven = await drive(ctx, script, ["--headless", "--skip-key", "--no-launch"]);
    const screen = driven.screen.replace(/\r\n/g, "\n");
    assert.equal(driven.answered, script.length, screen.slice(-3000));
    assert.equal(driven.status, 0, screen.slice(-3000));
    assert.match(screen, new RegExp(`${table.texts.failed}: Not enough disk space in [^\n]*\nTry again\\? \\[Y/n\\]`));
    assert.ok(screen.includes(`${table.texts.failed}: ${table.texts.mismatch}\nTry again? [Y/n]`), screen.slice(-3000));
    assert.match(screen, /Verified ✓[\s\S]*Velmar Studio 2\.0\.0 is installed\./);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");

    // Each Try Again threw away what was downloaded: no answer was asked to resume.
    assert.deepEqual(server.archiveRequests().map((r) => r.range), [null, null, null]);
    const { calls } = table.tryAgain.find((c) => c.downloadStarted);
    const road = loggedCalls(ctx).filter((c) => ["delete_partial", "fetch_manifest", "download_file", "verify_sha256"].includes(c));
    assert.deepEqual(road, [
      "fetch_manifest", "download_file",
      ...calls, "verify_sha256",
      ...calls, "verify_sha256",
    ]);
  });
});

test("on a terminal, declining to try again after a corrupted archive ends with 1 and leaves nothing behind", async () => {
  await withRelease("try-again-no", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    server.addFaults({ corrupt: true });
    const script = [
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
      ["Try again? [Y/n]", "n\n"],
    ];
    const driven = await drive(ctx, script, ["--headless", "--skip-key", "--no-launch"]);
    const screen = driven.screen.replace(/\r\n/g, "\n");
    assert.equal(driven.answered, script.length, screen.slice(-3000));
    assert.equal(driven.status, 1, screen.slice(-3000));
    assert.ok(screen.includes(`${table.texts.failed}: ${table.texts.mismatch}\nTry again? [Y/n]`), screen.slice(-3000));
    assert.equal(server.archiveRequests().length, 1);
    assert.ok(!existsSync(join(sb.installDir, ".installed")), "nothing installed");
    assert.deepEqual(downloads(sb), {}, "the corrupted archive is thrown away");
  });
});

/** The installer's marker version and the release notes present, as a whole version shows. */
function installedVersion(sb) {
  return {
    marker: JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version,
    notes: readdirSync(join(sb.installDir, "share")),
  };
}

const NEVER_HEALTHY_FAST = { VELMAR_AUTOMATION_HEALTH_DEADLINES_MS: "1000,3000" };

test("--rollback-on-failure: an update that never becomes healthy goes back to 1.0.0 by itself, keeps the changed key and exits 1", async () => {
  await withRelease("rollback-on-failure", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    let changed = false;
    const r = await run(ctx, ["--headless", "--yes", "--rollback-on-failure", "--automation"], {
      env: NEVER_HEALTHY_FAST,
      onOut: (out) => {
        // 2.0.0 is in place and starting: the user changes a key meanwhile.
        if (!changed && out.includes("Starting Velmar Studio")) {
          changed = true;
          appendFileSync(join(sb.installDir, ".env"), "AFTER_UPDATE=kept\n");
        }
      },
    });
    assert.equal(r.code, 1, r.out + r.err);
    assert.ok(changed);
    assert.match(r.out, /Velmar Studio 2\.0\.0 did not become healthy: going back to 1\.0\.0/);
    assert.match(r.out, /Went back from 2\.0\.0 to 1\.0\.0\./);
    assert.match(r.out, /Velmar Studio is ready/, "1.0.0 became healthy");
    assert.match(r.err, /The update to 2\.0\.0 failed: went back from 2\.0\.0 to 1\.0\.0, which is running\./);
    assert.deepEqual(installedVersion(sb), { marker: "1.0.0", notes: ["release-notes-1.0.0.txt"] });
    assert.match(readFileSync(join(sb.installDir, ".env"), "utf8"), /^AFTER_UPDATE=kept$/m);
    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid), "1.0.0's launcher runs");
    assert.ok(!existsSync(join(sb.home, ".velmar", "previous")));
    assert.match(installerLog(ctx), / rollback \d+ ms ok; Rolled back from 2\.0\.0 to 1\.0\.0/);
  }, { root: brokenRelease() });
});

test("--rollback: nothing kept says so; after a failed update it goes back keeping the changed key; --uninstall removes a kept version", async () => {
  await withRelease("rollback", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    const none = await run(ctx, ["--rollback", "--yes"]);
    assert.equal(none.code, 1);
    assert.match(none.err, /No previous version is kept: nothing to go back to\./);
    assert.equal((await run(ctx, ["--rollback"])).code, 2, "no terminal and no --yes");

    const failed = await run(ctx, ["--headless", "--yes", "--automation"], { env: NEVER_HEALTHY_FAST });
    assert.equal(failed.code, 1, failed.out + failed.err);
    assert.deepEqual(installedVersion(sb).marker, "2.0.0");
    const broken = readLauncherPid(sb);
    if (broken) ctx.launchers.add(broken);
    appendFileSync(join(sb.installDir, ".env"), "AFTER_UPDATE=kept\n");

    const back = await run(ctx, ["--rollback", "--yes"]);
    assert.equal(back.code, 0, back.out + back.err);
    assert.match(back.out, /Went back from 2\.0\.0 to 1\.0\.0\./);
    assert.match(back.out, /Velmar Studio is ready/);
    assert.ok(!broken || !isLauncher(broken), "2.0.0's launcher was stopped");
    assert.deepEqual(installedVersion(sb), { marker: "1.0.0", notes: ["release-notes-1.0.0.txt"] });
    assert.match(readFileSync(join(sb.installDir, ".env"), "utf8"), /^AFTER_UPDATE=kept$/m);
    const again = await run(ctx, ["--headless", "--yes", "--no-launch"]);
    assert.equal(again.code, 0, again.out + again.err);
    assert.match(again.out, /Version 2\.0\.0 was rolled back here before\./);

    assert.ok(existsSync(join(sb.home, ".velmar", "previous", "velmar-launcher")), "1.0.0 kept again");
    const u = await run(ctx, ["--uninstall", "--yes", "--purge"]);
    assert.equal(u.code, 0, u.out + u.err);
    assert.match(u.out, /Removed .*\.velmar\/previous$/m);
    assert.ok(!existsSync(join(sb.home, ".velmar", "previous")), "the kept version is removed too");
  }, { root: brokenRelease() });
});

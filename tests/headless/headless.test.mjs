// The terminal front end (--headless, --uninstall) against the demo release on a loopback
// server, each test in a sandbox HOME with no display at all.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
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
import { createServer } from "node:http";
import { join } from "node:path";
import {
  CONTRACT_PORT,
  MISMATCH,
  OPENAI_KEY,
  brokenRelease,
  freePort,
  invoke,
  isLauncher,
  makeSandbox,
  portAccepts,
  preinstall,
  readLauncherPid,
  releaseDir,
  signing,
  spawnedLaunchers,
  stopLauncher,
  test,
  tree,
} from "../e2e/road.mjs";
import {
  INSTALLER,
  USER_FILES,
  downloads,
  drive,
  installerLog,
  loggedCalls,
  noKeyIn,
  paddedRelease,
  run,
  withRelease,
} from "./harness.mjs";
import { bytesSent, nginxRelease } from "../e2e/nginx.mjs";

const ARCHIVE = /\.(tar\.zst|tar\.gz|zip)$/;

/** The wizard's decisions, shared with the page's tests. */
const decisions = JSON.parse(readFileSync(join(import.meta.dirname, "../../page/tests/decisions.cases.json"), "utf8"));
/** The download screen's texts and its "Try Again". */
const table = decisions.downloadFailure;
/** What the terminal asks after a checksum mismatch. */
const DOWNLOAD_AGAIN = "Download it again? [y/N]";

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

test("an update from a release served by nginx fetches only the changed files, not the archive", async () => {
  await withRelease("delta", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.zst");
    const before = Object.fromEntries(USER_FILES.map((f) => [f, readFileSync(join(sb.installDir, f))]));
    const nginx = await nginxRelease(sb.root, server, ["1.0.0", "2.0.0"]);
    try {
      const r = await run(ctx, ["--headless", "--yes"], { env: { VELMAR_MANIFEST_URL_OVERRIDE: nginx.manifestUrl } });
      assert.equal(r.code, 0, r.err);
      assert.equal(r.out.match(/of changes instead of/g)?.length, 1, r.out);
      assert.ok(!r.out.includes("Downloading the full release instead"), r.out);
      // The tree is moved into place: nothing is unpacked, and the previous version is kept.
      assert.match(r.out, /^Installing…\nThe new files are in place\.\n/m);
      assert.ok(!/Unpack|Removing the previous/.test(r.out), r.out);
      const sent = nginx.sent();
      assert.deepEqual(sent.filter(({ uri }) => ARCHIVE.test(uri)), [], "no archive is fetched");
      const pack = bytesSent(sent, /\.pack$/);
      const archive = statSync(join(nginx.out, "studio", "2.0.0", `velmar-studio-${server.index.platform}-2.0.0.tar.zst`)).size;
      assert.ok(pack > 0 && pack < archive / 4, `only the changed files: ${pack} of ${archive} bytes`);
      assert.ok(existsSync(join(sb.installDir, "share", "release-notes-2.0.0.txt")));
      assert.ok(!existsSync(join(sb.installDir, "share", "release-notes-1.0.0.txt")));
      assert.match(readFileSync(join(sb.installDir, "README.md"), "utf8"), /2\.0\.0/);
      for (const f of USER_FILES) assert.ok(readFileSync(join(sb.installDir, f)).equals(before[f]), `${f} byte for byte`);
      assert.deepEqual(readdirSync(join(sb.home, ".velmar")).sort(), ["installer.lock", "local", "previous"], "no staging or backup left");
      // The road of changed files keeps the replaced version too, to go back to.
      assert.equal(JSON.parse(readFileSync(join(sb.home, ".velmar", "previous", ".installed"), "utf8")).version, "1.0.0");
      assert.match(installerLog(ctx), / delta_update \d+ ms ok; \d+ files to fetch/, "the plan is logged");
    } finally {
      await nginx.stop();
    }
  });
});

test("Ctrl-C while the changed files are fetched keeps them for the next run and starts no full download", async () => {
  await withRelease("delta-stop", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.zst");
    const staging = `${sb.installDir}.next`;
    // The pack trickles out: the fetch is under way once the new tree's folder is there.
    const slow = await nginxRelease(sb.root, server, ["1.0.0", "2.0.0"], { extra: "location ~ \\.pack$ { limit_rate 64; }" });
    let sent = false;
    let watch;
    try {
      const r = await run(ctx, ["--headless", "--yes"], {
        env: { VELMAR_MANIFEST_URL_OVERRIDE: slow.manifestUrl },
        onOut: (out, child) => {
          if (watch || !/^Downloading the changes in Velmar Studio 2\.0\.0…$/m.test(out)) return;
          watch = setInterval(() => {
            if (sent || !existsSync(staging)) return;
            sent = true;
            clearInterval(watch);
            child.kill("SIGINT");
          }, 5);
        },
      });
      clearInterval(watch);
      assert.ok(sent, `the fetch was seen under way: ${r.out}${r.err}`);
      assert.equal(r.code, 130, r.out + r.err);
      assert.ok(r.err.includes(`Stopped. The changed files fetched so far are kept in ${staging}; the next run takes them up again.\n`), r.err);
      assert.ok(!/Downloading Velmar Studio|Downloading the full release/.test(r.out), r.out);
      assert.deepEqual(slow.sent().filter(({ uri }) => ARCHIVE.test(uri)), [], "no archive is fetched");
      assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "1.0.0");
    } finally {
      await slow.stop();
    }
    const fast = await nginxRelease(sb.root, server, ["1.0.0", "2.0.0"]);
    try {
      const again = await run(ctx, ["--headless", "--yes", "--no-launch"], { env: { VELMAR_MANIFEST_URL_OVERRIDE: fast.manifestUrl } });
      assert.equal(again.code, 0, again.out + again.err);
      assert.match(again.out, /of changes instead of/);
      assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
    } finally {
      await fast.stop();
    }
  });
});

test("on a terminal an update of changed files says its figures once and its bar never moves back", async () => {
  await withRelease("delta-tty", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.zst");
    const nginx = await nginxRelease(sb.root, server, ["1.0.0", "2.0.0"]);
    try {
      const driven = await drive(ctx, [], ["--headless", "--yes", "--no-launch"], { VELMAR_MANIFEST_URL_OVERRIDE: nginx.manifestUrl });
      assert.equal(driven.status, 0, driven.screen.slice(-3000));
      // Each line as it stays on the screen: what its last redraw left.
      const lines = driven.screen.split(/\r?\n/).map((l) => l.split(/\r(?!\n)/).at(-1).split("\x1b[K")[0]);
      assert.equal(lines.filter((l) => l.includes("of changes instead of")).length, 1, lines.join("\n"));
      const percents = driven.screen.split(/\r(?!\n)/).map((d) => /^\[[#-]+\] (\d+)%/.exec(d)?.[1]).filter(Boolean).map(Number);
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), `the bar never moves back: ${percents}`);
      assert.ok(lines.includes("The new files are in place."), lines.join("\n"));
      assert.ok(!lines.some((l) => /Unpack|Removing the previous/.test(l)), lines.join("\n"));
    } finally {
      await nginx.stop();
    }
  });
});

test("a server that ignores ranges ends in the full archive: one plain line to the user, the reason in the log", async () => {
  await withRelease("delta-no-ranges", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.zst");
    const nginx = await nginxRelease(sb.root, server, ["1.0.0", "2.0.0"], { extra: "max_ranges 0;" });
    try {
      const r = await run(ctx, ["--headless", "--yes"], { env: { VELMAR_MANIFEST_URL_OVERRIDE: nginx.manifestUrl } });
      assert.equal(r.code, 0, r.err);
      assert.match(r.out, /\nDownloading the full release instead\.\n/);
      assert.ok(!/Taking the full archive|the whole pack/.test(r.out + r.err), "the reason stays out of the terminal");
      const logged = installerLog(ctx).split("\n").filter((l) => / delta_update \d+ ms ok/.test(l));
      assert.equal(logged.length, 1, installerLog(ctx));
      assert.match(logged[0], /; Taking the full archive: the server answered a range request with the whole pack/);
      assert.equal(nginx.sent().filter(({ uri, status }) => ARCHIVE.test(uri) && status === "200").length, 1, "the archive was fetched");
      assert.match(readFileSync(join(sb.installDir, "README.md"), "utf8"), /2\.0\.0/);
      assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
    } finally {
      await nginx.stop();
    }
  });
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
    assert.equal((r.out.match(/^Retry \d of 5 in \d+ s$/gm) ?? []).length, 2, r.out);
    assert.equal(server.archiveRequests().length, 3);
    const installed = tree(sb.installDir);

    server.select({ version: "1.0.0" });
    await invoke(sb, "write_installed", { version: "0.9.0" });
    server.corrupt = true;
    const bad = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"]);
    assert.equal(bad.code, 1);
    assert.ok(bad.err.includes(`Download failed: ${MISMATCH}\n`), bad.err);
    assert.ok(!/try again\?/i.test(bad.out + bad.err), "an unattended run asks nothing");
    assert.deepEqual(tree(sb.installDir), installed, "the installation is untouched");
    assert.deepEqual(downloads(sb), {}, "the corrupted archive is thrown away, so the next run starts afresh");
  });
});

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
    assert.match(r.err, /^Stopped\. The partial download \(\d+(\.\d)? [KM]?B\) is kept in \S+\/velmar-studio-[\w-]+\.tar\.gz; the next run resumes it\.$/m);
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
    assert.match(r.err, /^Stopped\. The previous installation \(v1\.0\.0\) has been put back\.$/m);
    // Besides the log, the run leaves only the signing time of the manifest it accepted.
    const kept = (n) => !n.startsWith("logs") && n !== ".manifest-timestamp";
    assert.deepEqual(tree(sb.installDir).filter(kept), before.filter(kept));
    assert.equal(readFileSync(join(sb.installDir, ".env"), "utf8"), "OPENAI_API_KEY=sk-test\n");
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "1.0.0");
  }, { root: paddedRelease() });
});

// Takes no road: runs in every build.
test("help, version and unknown options need no display", { skip: false }, async () => {
  const env = { ...process.env, DISPLAY: undefined, WAYLAND_DISPLAY: undefined };
  const help = await new Promise((resolve) => {
    const c = spawn(INSTALLER, ["--help"], { env });
    let out = "";
    c.stdout.on("data", (d) => (out += d));
    c.on("close", (code) => resolve({ code, out }));
  });
  assert.equal(help.code, 0);
  assert.match(help.out, /--headless/);
  for (const named of ["VELMAR_API_KEY", "VELMAR_EXTRA_CA_CERTS", "--check", "--json"]) assert.ok(help.out.includes(named), named);
  // --version names the keys the build trusts as minisign does: its demo key alone in a
  // development build; a build without keys says that it checks nothing.
  const version = execFileSync(INSTALLER, ["--version"], { env, encoding: "utf8" });
  const trusted = {
    demo: () => {
      const pub = readFileSync(JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8")).signing_key.replace(/\.key$/, ".pub"), "utf8");
      return `signed by ${pub.match(/^untrusted comment: minisign public key ([0-9A-F]+)$/m)[1]}`;
    },
    unsigned: () => "unsigned \\(no signature is checked\\)",
    release: () => "signed by [0-9A-F]{16}(, [0-9A-F]{16})*",
  }[signing()]();
  assert.match(version, new RegExp(`^velmar-installer \\d+\\.\\d+\\.\\d+\nRelease manifests: ${trusted}\n$`));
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
      ["Choose 1-4 [1]:", "7\n"],
      // An answer that names no provider is told why it is asked again.
      ["Please type a number from 1 to 4, or a provider's name: anthropic, openai, gemini or groq.\r\nChoose 1-4 [1]:", "2\n"],
      ["OpenAI API key (hidden", `${OPENAI_KEY}\n`],
    ];
    const driven = await drive(ctx, script, ["--headless"]);
    noKeyIn(driven.screen);
    assert.equal(driven.answered, script.length, driven.screen.slice(-3000));
    assert.equal(driven.status, 0, driven.screen.slice(-3000));
    // The agreement is paged as written: line by line, no escaped line breaks.
    assert.match(driven.screen, /VELMAR STUDIO TERMS OF USE\r?\n\r?\nPlease read these terms carefully/, "the agreement was shown");
    assert.ok(!driven.screen.includes("\\n"), driven.screen.slice(0, 2000));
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
      [DOWNLOAD_AGAIN, "yes\n"],
    ];
    const driven = await drive(ctx, script, ["--headless", "--skip-key", "--no-launch"]);
    const screen = driven.screen.replace(/\r\n/g, "\n");
    assert.equal(driven.answered, script.length, screen.slice(-3000));
    assert.equal(driven.status, 0, screen.slice(-3000));
    assert.match(screen, new RegExp(`${table.texts.failed}: Not enough disk space in [^\n]*\nTry again\\? \\[Y/n\\]`));
    assert.ok(screen.includes(`${table.texts.failed}: ${table.texts.mismatch}\n${DOWNLOAD_AGAIN}`), screen.slice(-3000));
    assert.match(screen, /Verified ✓[\s\S]*Velmar Studio 2\.0\.0 is installed\./);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");

    // Each Try Again threw away what was downloaded: no answer was asked to resume.
    assert.deepEqual(server.archiveRequests().map((r) => r.range), [null, null, null]);
    const { calls } = table.tryAgain.find((c) => c.downloadStarted);
    const road = loggedCalls(ctx).filter((c) => ["delete_partial", "fetch_manifest", "download_file", "verify_sha256"].includes(c));
    // Detection's manifest, then the download step's own, as the window fetches it again.
    const firstTry = table.firstTry.calls.filter((c) => c !== "current_platform");
    assert.deepEqual(road, [
      "fetch_manifest", ...firstTry, "download_file",
      ...calls, "verify_sha256",
      ...calls, "verify_sha256",
    ]);
  });
});

test("on a terminal, a release without a build for this machine ends the road with its error, asking nothing", async () => {
  await withRelease("no-entry", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    server.select({ platform: "amiga-m68k" });
    const script = [
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
    ];
    const driven = await drive(ctx, script, ["--headless", "--skip-key", "--no-launch"]);
    const screen = driven.screen.replace(/\r\n/g, "\n");
    assert.equal(driven.answered, script.length, screen.slice(-3000));
    assert.equal(driven.status, 1, screen.slice(-3000));
    const noEntry = table.texts.noEntry.replace("{platform}", server.platform);
    assert.ok(screen.includes(`${table.texts.unresolved}: ${noEntry}`), screen.slice(-3000));
    assert.deepEqual(table.noTryAgainAfter, ["unsupported", "noEntry"]);
    assert.ok(!screen.includes("Try again?"), "no Try Again after it");
    assert.equal(server.archiveRequests().length, 0);
    assert.ok(!existsSync(join(sb.installDir, ".installed")), "nothing installed");
  });
});

test("on a terminal, declining to try again after a corrupted archive ends with 1 and leaves nothing behind", async () => {
  await withRelease("try-again-no", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    server.addFaults({ corrupt: true });
    const script = [
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
      // After a mismatch, downloading again is not the default.
      [DOWNLOAD_AGAIN, "\n"],
    ];
    const driven = await drive(ctx, script, ["--headless", "--skip-key", "--no-launch"]);
    const screen = driven.screen.replace(/\r\n/g, "\n");
    assert.equal(driven.answered, script.length, screen.slice(-3000));
    assert.equal(driven.status, 1, screen.slice(-3000));
    assert.ok(screen.includes(`${table.texts.failed}: ${table.texts.mismatch}\n${DOWNLOAD_AGAIN}`), screen.slice(-3000));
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

test("--rollback-on-failure: an update that never becomes healthy goes back to 1.0.0 by itself, keeps the changed key, exits 1 and says so in --json; later unattended runs skip 2.0.0", async () => {
  await withRelease("rollback-on-failure", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    let changed = false;
    const r = await run(ctx, ["--headless", "--yes", "--rollback-on-failure", "--automation", "--json"], {
      env: NEVER_HEALTHY_FAST,
      onErr: (err) => {
        // 2.0.0 is in place and starting: the user changes a key meanwhile.
        if (!changed && err.includes("Starting Velmar Studio")) {
          changed = true;
          appendFileSync(join(sb.installDir, ".env"), "AFTER_UPDATE=kept\n");
        }
      },
    });
    assert.equal(r.code, 1, r.out + r.err);
    assert.ok(changed);
    // With --json everything said goes to standard error.
    assert.match(r.err, /Velmar Studio 2\.0\.0 did not become healthy: going back to 1\.0\.0/);
    assert.match(r.err, /Went back from 2\.0\.0 to 1\.0\.0\./);
    assert.match(r.err, /Velmar Studio is ready/, "1.0.0 became healthy");
    assert.match(r.err, /The update to 2\.0\.0 failed: went back from 2\.0\.0 to 1\.0\.0, which is running\./);
    // What ran, what failed and why: never the update's success.
    const { result, installed_version, version, failed_version, rolled_back_from, studio_running, error, exit_status } = JSON.parse(r.out);
    assert.deepEqual(
      { result, installed_version, version, failed_version, rolled_back_from, studio_running, error, exit_status },
      {
        result: "rolled-back", installed_version: "1.0.0", version: "1.0.0", failed_version: "2.0.0", rolled_back_from: "2.0.0",
        studio_running: true, error: "Could not start Studio: services did not become healthy in time", exit_status: 1,
      },
    );
    assert.deepEqual(installedVersion(sb), { marker: "1.0.0", notes: ["release-notes-1.0.0.txt"] });
    assert.match(readFileSync(join(sb.installDir, ".env"), "utf8"), /^AFTER_UPDATE=kept$/m);
    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid), "1.0.0's launcher runs");
    assert.ok(!existsSync(join(sb.home, ".velmar", "previous")));
    assert.match(installerLog(ctx), / rollback \d+ ms ok; Rolled back from 2\.0\.0 to 1\.0\.0/);

    // What a fleet's script reads next: nothing to do until a newer release comes.
    const check = await run(ctx, ["--check", "--json"]);
    assert.equal(check.code, 0, check.err);
    assert.deepEqual(JSON.parse(check.out), {
      installed_version: "1.0.0", available_version: "2.0.0", mode: "update", studio_running: true,
      update_available: false, skipped_version: "2.0.0", result: "skipped-rolled-back", error: null, exit_status: 0,
    });
    assert.match(check.err, /^Version 2\.0\.0 was rolled back here before\. Runs without questions skip it/m);
    const archives = server.archiveRequests().length;
    const skipped = await run(ctx, ["--headless", "--yes", "--rollback-on-failure", "--json"]);
    assert.equal(skipped.code, 0, skipped.err);
    const skippedReport = JSON.parse(skipped.out);
    assert.equal(skippedReport.result, "skipped-rolled-back");
    assert.equal(skippedReport.skipped_version, "2.0.0");
    assert.equal(skippedReport.version, "1.0.0");
    assert.equal(skippedReport.error, null);
    assert.match(skipped.err, /^Version 2\.0\.0 was rolled back here before\.\nRuns without questions skip it until a newer release comes/m);
    assert.ok(!/Stopping Studio/.test(skipped.err), "the running 1.0.0 is left alone");
    assert.equal(readLauncherPid(sb), pid);
    assert.ok(isLauncher(pid));
    assert.equal(server.archiveRequests().length, archives, "nothing was downloaded");
    assert.equal(installedVersion(sb).marker, "1.0.0");

    // Taken anyway: the note goes with the installation it was left in.
    const taken = await run(ctx, ["--headless", "--yes", "--reinstall", "--no-launch", "--json"]);
    assert.equal(taken.code, 0, taken.err);
    assert.equal(JSON.parse(taken.out).result, "updated");
    assert.equal(installedVersion(sb).marker, "2.0.0");
    assert.ok(!existsSync(join(sb.installDir, ".rolled-back")), "the note is gone with 1.0.0");
  }, { root: brokenRelease() });
});

test("--rollback-on-failure: a service that reports failed and does not recover counts as the failure at once, not after the whole time-out", async () => {
  await withRelease("failed-service", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    // Deadlines far beyond the grace: only the grace can end the wait on 2.0.0.
    const r = await run(ctx, ["--headless", "--yes", "--rollback-on-failure", "--automation", "--json"], {
      env: { VELMAR_AUTOMATION_HEALTH_DEADLINES_MS: "60000,120000", VELMAR_AUTOMATION_FAILED_GRACE_MS: "300" },
    });
    assert.equal(r.code, 1, r.err);
    assert.match(r.err, /^Webhook tunnel reported failed; waiting up to 1 s for it to recover\.$/m);
    assert.ok(!/Some services are still starting|Still starting up/.test(r.err), "no deadline was reached");
    assert.match(r.err, /Velmar Studio 2\.0\.0 did not become healthy: going back to 1\.0\.0/);
    const report = JSON.parse(r.out);
    assert.equal(report.result, "rolled-back");
    assert.equal(report.failed_version, "2.0.0");
    assert.equal(report.installed_version, "1.0.0");
    assert.equal(report.error, "Could not start Studio: Webhook tunnel failed and did not recover within 1 s; see ~/.velmar/local/logs");
    assert.equal(installedVersion(sb).marker, "1.0.0");
    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid), "1.0.0's launcher runs");
  }, { root: brokenRelease("failed") });
});

test("--rollback: nothing kept says so; after a failed update it goes back keeping the changed key; a terminal offers 2.0.0 again with the note; --uninstall removes a kept version", async () => {
  await withRelease("rollback", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    const none = await run(ctx, ["--rollback", "--yes", "--json"]);
    assert.equal(none.code, 1);
    assert.match(none.err, /No previous version is kept: nothing to go back to\./);
    assert.deepEqual(JSON.parse(none.out), {
      installed_version: "1.0.0", result: "failed", error: "No previous version is kept: nothing to go back to.", exit_status: 1,
    });
    assert.equal((await run(ctx, ["--rollback"])).code, 2, "no terminal and no --yes");
    // Something there that is no whole kept version is named with why, not taken for none.
    const kept = join(sb.home, ".velmar", "previous");
    mkdirSync(kept);
    const refused = await run(ctx, ["--rollback", "--yes"]);
    assert.equal(refused.code, 1);
    assert.ok(refused.err.includes(`Nothing to go back to: the kept version in ${kept} is refused: its version record is missing or unreadable.`), refused.err);
    rmSync(kept, { recursive: true });

    const failed = await run(ctx, ["--headless", "--yes", "--automation"], { env: NEVER_HEALTHY_FAST });
    assert.equal(failed.code, 1, failed.out + failed.err);
    assert.deepEqual(installedVersion(sb).marker, "2.0.0");
    const broken = readLauncherPid(sb);
    if (broken) ctx.launchers.add(broken);
    appendFileSync(join(sb.installDir, ".env"), "AFTER_UPDATE=kept\n");

    const back = await run(ctx, ["--rollback", "--yes", "--json"]);
    assert.equal(back.code, 0, back.out + back.err);
    assert.match(back.err, /Went back from 2\.0\.0 to 1\.0\.0\./);
    assert.match(back.err, /Velmar Studio is ready/);
    const { result, installed_version, rolled_back_from, studio_running, error } = JSON.parse(back.out);
    assert.deepEqual(
      { result, installed_version, rolled_back_from, studio_running, error },
      { result: "rolled-back", installed_version: "1.0.0", rolled_back_from: "2.0.0", studio_running: true, error: null },
    );
    assert.ok(!broken || !isLauncher(broken), "2.0.0's launcher was stopped");
    assert.deepEqual(installedVersion(sb), { marker: "1.0.0", notes: ["release-notes-1.0.0.txt"] });
    assert.match(readFileSync(join(sb.installDir, ".env"), "utf8"), /^AFTER_UPDATE=kept$/m);
    // A person is asked, with the note; the answer takes it.
    const again = await drive(ctx, [["Update Studio? [Y/n]", "y\n"]], ["--headless", "--no-launch"]);
    assert.equal(again.answered, 1, again.screen.slice(-3000));
    assert.equal(again.status, 0, again.screen.slice(-3000));
    assert.match(again.screen, /Version 2\.0\.0 was rolled back here before\.\r\n/);
    assert.equal(installedVersion(sb).marker, "2.0.0");

    assert.ok(existsSync(join(sb.home, ".velmar", "previous", "velmar-launcher")), "1.0.0 kept again");
    const u = await run(ctx, ["--uninstall", "--yes", "--purge"]);
    assert.equal(u.code, 0, u.out + u.err);
    assert.match(u.out, /Removed .*\.velmar\/previous$/m);
    assert.ok(!existsSync(join(sb.home, ".velmar", "previous")), "the kept version is removed too");
  }, { root: brokenRelease() });
});

/** Every file and folder under `dir` (relative), or [] when it does not exist. */
function everything(dir) {
  return existsSync(dir) ? tree(dir) : [];
}

test("with nothing installed, uninstall says so, makes nothing and ends with 0", async () => {
  await withRelease("uninstall-nothing", { version: "2.0.0" }, async (ctx) => {
    const { sb } = ctx;
    for (const args of [["--uninstall", "--yes"], ["--uninstall", "--yes", "--purge"], ["--uninstall"]]) {
      const r = await run(ctx, args);
      assert.equal(r.code, 0, `${args}: ${r.err}`);
      assert.equal(r.out, `Velmar Studio is not installed (there is no ${sb.installDir}): nothing to remove.\n`, args.join(" "));
      assert.deepEqual(everything(sb.home), [], "nothing made in the home folder");
      assert.deepEqual(everything(sb.tmp), [], "no download folder made");
    }
    const json = await run(ctx, ["--uninstall", "--yes", "--json"]);
    assert.equal(json.code, 0);
    assert.deepEqual(JSON.parse(json.out), { result: "not-installed", earlier_kept: [], error: null, exit_status: 0 });
    assert.match(json.err, /is not installed/);
    assert.deepEqual(ctx.server.requests, [], "nothing was fetched");
  });
});

test("uninstall names what earlier uninstalls kept and the tools' stores; --purge removes the kept folders and says which", async () => {
  await withRelease("uninstall-kept", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb } = ctx;
    const velmar = join(sb.home, ".velmar");
    const install = () => run(ctx, ["--headless", "--yes", "--provider", "openai", "--no-launch"], { env: { VELMAR_API_KEY: OPENAI_KEY } });
    assert.equal((await install()).code, 0);
    const first = await run(ctx, ["--uninstall", "--yes"]);
    assert.equal(first.code, 0, first.err);
    const kept1 = first.out.match(/^Kept your settings in (.+)$/m)[1];
    // The agent-browser stub fills its store under the home folder: named, left in place.
    assert.ok(existsSync(join(sb.home, ".agent-browser")));
    assert.ok(
      first.out.includes(
        "Left in place, as other programs may use them (--purge leaves them too: this installer cannot tell whether it installed them):\n" +
          `  agent-browser's browser downloads: ${join(sb.home, ".agent-browser")}  (remove with: rm -rf ${join(sb.home, ".agent-browser")})\n`,
      ),
      first.out,
    );

    assert.equal((await install()).code, 0);
    const second = await run(ctx, ["--uninstall", "--yes", "--json"]);
    assert.equal(second.code, 0, second.err);
    const report = JSON.parse(second.out);
    assert.equal(report.result, "removed");
    assert.deepEqual(report.earlier_kept, [kept1]);
    assert.match(second.err, new RegExp(`^Settings kept by earlier uninstalls, API keys included, are still in ${kept1}; velmar-installer --uninstall --purge removes them\\.$`, "m"));
    const kept2 = report.kept;
    assert.ok(kept2 && kept2 !== kept1 && existsSync(join(kept2, ".env")));
    assert.ok(existsSync(join(sb.home, ".agent-browser")), "the tools' store stays");

    assert.equal((await install()).code, 0);
    const purge = await run(ctx, ["--uninstall", "--yes", "--purge"]);
    assert.equal(purge.code, 0, purge.err);
    for (const k of [kept1, kept2]) {
      assert.match(purge.out, new RegExp(`^Removed ${k} \\(settings an earlier uninstall kept\\)$`, "m"));
      assert.ok(!existsSync(k));
    }
    assert.ok(!existsSync(velmar), "nothing of Studio's is left in ~/.velmar");
    assert.ok(existsSync(join(sb.home, ".agent-browser")), "--purge leaves the tools' store too");
    noKeyIn(first.out, second.out, second.err, purge.out);
  });
});

test("--check changes nothing and answers 10 for an update or no installation, 0 when up to date, 1 when it cannot tell", async () => {
  await withRelease("check", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    const check = () => run(ctx, ["--check", "--json"]);
    const none = await check();
    assert.equal(none.code, 10, none.err);
    assert.deepEqual(JSON.parse(none.out), {
      installed_version: null, available_version: "2.0.0", mode: "fresh", studio_running: false,
      update_available: true, result: "not-installed", error: null, exit_status: 10,
    });
    assert.equal(none.err, "Installed: none\nAvailable: v2.0.0\nVelmar Studio is not installed.\nStudio running: no\n");
    assert.deepEqual(everything(sb.home), [], "a check makes nothing, not even the log");

    await preinstall(sb, server, "1.0.0", "tar.gz");
    const update = await run(ctx, ["--check"]);
    assert.equal(update.code, 10);
    assert.equal(update.out, "Installed: v1.0.0\nAvailable: v2.0.0\nUpdate available: v1.0.0 → v2.0.0\nStudio running: no\n");

    await invoke(sb, "write_installed", { version: "2.0.0" });
    const before = tree(sb.installDir).map((n) => [n, lstatSync(join(sb.installDir, n)).mtimeMs]);
    const current = await check();
    assert.equal(current.code, 0);
    assert.equal(JSON.parse(current.out).result, "up-to-date");
    assert.equal(JSON.parse(current.out).update_available, false);

    const failed = await run(ctx, ["--check", "--json"], { env: { VELMAR_MANIFEST_URL_OVERRIDE: `${server.manifestUrl}.gone` } });
    assert.equal(failed.code, 1);
    const report = JSON.parse(failed.out);
    assert.equal(report.result, "failed");
    assert.equal(report.installed_version, "2.0.0");
    assert.match(report.error, /^Could not check for updates: /);
    assert.deepEqual(tree(sb.installDir).map((n) => [n, lstatSync(join(sb.installDir, n)).mtimeMs]), before, "nothing changed, the log neither");

    // Newer than what the server offers: up to date, and said why.
    await invoke(sb, "write_installed", { version: "3.0.0" });
    const newer = await run(ctx, ["--check"]);
    assert.equal(newer.code, 0, newer.err);
    const olderText = decisions.olderOffered.text.replace("{available}", "2.0.0").replace("{installed}", "3.0.0");
    assert.ok(newer.out.includes(`\nUp to date. ${olderText}\n`), newer.out);
  });
});

test("--json prints the run's result as one object on standard output, every message on standard error", async () => {
  await withRelease("json", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const r = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch", "--json"]);
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out.split("\n").filter(Boolean).length, 1, r.out);
    assert.deepEqual(JSON.parse(r.out), {
      installed_version: null, available_version: "2.0.0", mode: "fresh", studio_running: false,
      failed_tools: [], result: "installed", version: "2.0.0", error: null, exit_status: 0,
    });
    assert.match(r.err, /^Velmar Studio 2\.0\.0 is installed\.$/m);
  });
});

test("the installer's own lines only: what the tools print stays in the log", async () => {
  await withRelease("tool-lines", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const r = await run(ctx, ["--headless", "--yes", "--provider", "openai"], { env: { VELMAR_API_KEY: OPENAI_KEY } });
    assert.equal(r.code, 0, r.err);
    for (const foreign of ["Chromium is ready", "agent-browser 0.0.0-demo", "studio-installer: spawned"]) {
      assert.ok(!(r.out + r.err).includes(foreign), `${foreign} is not on the terminal`);
      assert.ok(installerLog(ctx).includes(foreign), `${foreign} is in the log`);
    }
  });
});

test("options are checked before any network call; a proxy that does not answer is named", async () => {
  await withRelease("early", { version: "2.0.0" }, async (ctx) => {
    const noKey = await run(ctx, ["--headless", "--yes", "--provider", "openai", "--json"]);
    assert.equal(noKey.code, 2);
    assert.equal(noKey.err, "--provider needs the key in the environment variable VELMAR_API_KEY\n");
    assert.equal(JSON.parse(noKey.out).error, "--provider needs the key in the environment variable VELMAR_API_KEY");
    assert.deepEqual(ctx.server.requests, [], "nothing was fetched");
    assert.ok(!existsSync(ctx.sb.installDir));

    const port = await freePort();
    const proxied = await run(ctx, ["--headless", "--yes", "--skip-key"], {
      env: { http_proxy: `http://someone:pw@127.0.0.1:${port}`, no_proxy: "", NO_PROXY: "" },
    });
    assert.equal(proxied.code, 1);
    assert.match(proxied.err, /^Could not find the release to install: /m);
    assert.ok(proxied.err.includes(`The proxy http://127.0.0.1:${port} (from http_proxy) is not answering: start it, or correct or unset http_proxy.`), proxied.err);
    assert.ok(!proxied.err.includes(":pw@"), "the proxy's password is not repeated");
  });
});

test("every run with --json prints one object with its result and error, a refused one (exit 2) too", async () => {
  await withRelease("json-refused", { version: "2.0.0" }, async (ctx) => {
    const refused = [
      [["--json"], "--json belongs to --check, --headless, --uninstall or --rollback"],
      [["--bogus", "--json"], "unknown option: --bogus"],
      [["--check", "--json", "--headless"], "--check changes nothing: it cannot be used with --headless, --uninstall or --rollback"],
      [["--headless", "--json"], /^--headless without a terminal needs --yes/],
      [["--rollback", "--json"], "--rollback without a terminal needs --yes"],
      [["--headless", "--yes", "--provider", "openai", "--json"], "--provider needs the key in the environment variable VELMAR_API_KEY"],
      // Found out after the release was looked at: a fresh install with no key to write.
      [["--headless", "--yes", "--json"], "An API key is needed: give --provider NAME with VELMAR_API_KEY set, or --skip-key"],
    ];
    for (const [args, error] of refused) {
      const r = await run(ctx, args);
      assert.equal(r.code, 2, `${args.join(" ")}: ${r.err}`);
      assert.equal(r.out.split("\n").filter(Boolean).length, 1, `${args.join(" ")}: ${r.out}`);
      const report = JSON.parse(r.out);
      assert.equal(report.result, "failed", args.join(" "));
      assert.equal(report.exit_status, 2, args.join(" "));
      if (typeof error === "string") assert.equal(report.error, error, args.join(" "));
      else assert.match(report.error, error, args.join(" "));
    }
    // Ctrl-C at a question ends the run at once, its report too.
    const stopped = await drive(ctx, [["Install? [Y/n]", "\u0003"]], ["--headless", "--json"]);
    assert.equal(stopped.status, 130, stopped.screen);
    assert.match(stopped.screen, /^\{"result":"interrupted","error":"Stopped\.[^"]*","exit_status":130\}\r?$/m);
  });
});

test("where the locale is not UTF-8 every line is ASCII; on a narrow terminal the bar never wraps", async () => {
  await withRelease("ascii", { version: "2.0.0", format: "tar.gz", paceSecs: 2 }, async (ctx) => {
    const r = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"], { env: { LC_ALL: "C" } });
    assert.equal(r.code, 0, r.err);
    assert.ok(/^[\x00-\x7f]*$/.test(r.out + r.err), r.out);
    assert.match(r.out, /^Installed: none - Available: v2\.0\.0 - Studio running: no$/m);
    assert.match(r.out, /^Verified ok$/m);
    assert.match(r.out, /^Installing\.\.\.\nUnpacked \d+ files\.$/m, "no count of the first file alone");
  });
  await withRelease("narrow", { version: "2.0.0", format: "tar.gz", paceSecs: 2 }, async (ctx) => {
    const driven = await drive(ctx, [], ["--headless", "--yes", "--skip-key", "--no-launch"], {}, 40);
    assert.equal(driven.status, 0, driven.screen.slice(-3000));
    // Each redraw of the bar: what follows a carriage return up to the next.
    const draws = driven.screen.split(/\r(?!\n)/).map((d) => d.split("\x1b[K")[0]).filter((d) => /^\[[#-]+\] \d+%/.test(d));
    assert.ok(draws.length > 0, driven.screen.slice(-3000));
    for (const d of draws) assert.ok([...d].length <= 39, `"${d}" fits in 39 columns`);
  });
});

// Takes no road: runs in every build.
test("the demo release tool says what is wrong with a signing key instead of a traceback", { skip: false }, () => {
  const work = mkdtempSync(join(process.env.TMPDIR ?? "/tmp", "velmar-signkey-"));
  try {
    // A key with a password, which the tool cannot type.
    const made = spawnSync("minisign", ["-G", "-p", join(work, "pw.pub"), "-s", join(work, "pw.key")], { input: "pw\npw\n" });
    assert.equal(made.status, 0, String(made.stderr));
    for (const [key, says] of [
      [join(work, "missing.key"), `--sign-key ${join(work, "missing.key")}: no such file`],
      [join(work, "pw.key"), `minisign could not sign with ${join(work, "pw.key")}`],
    ]) {
      const r = spawnSync("python3", [
        process.env.VELMAR_DEMO_RELEASE_TOOL, "--launcher", process.env.VELMAR_SAMPLE_LAUNCHER, "--platform", "linux-x64",
        "--formats", "tar.gz", "--out", join(work, "release"), "--sign-key", key,
      ], { encoding: "utf8" });
      assert.equal(r.status, 1, r.stderr);
      assert.ok(r.stderr.includes(says), r.stderr);
      assert.match(r.stderr, /minisign -G -W -p KEY\.pub -s KEY\.key/);
      assert.ok(!r.stderr.includes("Traceback"), r.stderr);
      assert.ok(!existsSync(join(work, "release")), "no release folder left");
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test("Ctrl-C during the wait for the services stops the waiting, leaves Studio running and says so", async () => {
  await withRelease("ctrl-c-wait", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    let sent = false;
    const r = await run(ctx, ["--headless", "--yes", "--provider", "openai"], {
      env: { VELMAR_API_KEY: OPENAI_KEY, VELMAR_LAUNCHER_HEALTHY_AFTER: "60" },
      onOut: (out, child) => {
        if (!sent && /^Services: /m.test(out)) {
          sent = true;
          child.kill("SIGINT");
        }
      },
    });
    assert.ok(sent, `the wait was seen under way: ${r.out}${r.err}`);
    assert.equal(r.code, 130, r.out + r.err);
    assert.match(r.err, /^Stopped\. Velmar Studio was left running and may still be starting; it will be at http:\/\/localhost:15200\.$/m);
    const pid = readLauncherPid(ctx.sb);
    assert.ok(pid && isLauncher(pid), "Studio still runs");
    noKeyIn(r.out, r.err);
  });
});

test("up to date with no key: unattended it ends with 1 naming what would do, --provider with the key stores it and starts Studio, a terminal asks Set API key", async () => {
  await withRelease("current-no-key", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    const { texts } = decisions.missingKey;
    const envFile = join(sb.installDir, ".env");
    await preinstall(sb, server, "2.0.0", "tar.gz");
    writeFileSync(envFile, "", { mode: 0o600 });

    const bare = await run(ctx, ["--headless", "--yes"]);
    assert.equal(bare.code, 1, bare.err);
    assert.ok(bare.out.includes(`${texts.heading}: ${texts.text}`), bare.out);
    assert.match(bare.err, /--provider NAME and VELMAR_API_KEY set/);
    assert.ok(!(bare.out + bare.err).includes("Run velmar-installer --headless"), "not told to run what was just run");
    assert.ok(!loggedCalls(ctx).includes("launch_studio"), "nothing started");

    const given = await run(ctx, ["--headless", "--yes", "--provider", "openai"], { env: { VELMAR_API_KEY: OPENAI_KEY } });
    assert.equal(given.code, 0, given.err);
    assert.match(given.out, /API key saved for OpenAI\.\n[\s\S]*Velmar Studio is ready\n/);
    assert.ok(readFileSync(envFile, "utf8").split("\n").includes(`OPENAI_API_KEY=${OPENAI_KEY}`));
    assert.equal(server.archiveRequests().length, 0, "nothing downloaded");
    noKeyIn(given.out, given.err, installerLog(ctx));

    // On a terminal: the key step, then a new download and installation and the start, as
    // the window's "Set API key".
    await stopLauncher(readLauncherPid(sb));
    writeFileSync(envFile, "", { mode: 0o600 });
    const script = [
      ["Reinstall it? (no: start it) [y/N]", "\n"],
      [`Set API key? [Y/n]`, "\n"],
      ["Choose 1-4 [1]:", "2\n"],
      ["OpenAI API key (hidden", `${OPENAI_KEY}\n`],
    ];
    const driven = await drive(ctx, script, ["--headless"]);
    noKeyIn(driven.screen);
    assert.equal(driven.answered, script.length, driven.screen.slice(-3000));
    assert.equal(driven.status, 0, driven.screen.slice(-3000));
    assert.match(driven.screen, /Velmar Studio is ready/);
    assert.ok(readFileSync(envFile, "utf8").split("\n").includes(`OPENAI_API_KEY=${OPENAI_KEY}`));
    assert.equal(server.archiveRequests().length, 1, "installed again");
  });
});

test("--provider with a stored key: an update writes it for that provider; --reinstall installs an up-to-date Studio again", async () => {
  await withRelease("given-key", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    const anthropicKey = `sk-ant-e2e${Date.now().toString(36)}`;
    const update = await run(ctx, ["--headless", "--yes", "--provider", "anthropic", "--no-launch", "--json"], {
      env: { VELMAR_API_KEY: anthropicKey },
    });
    assert.equal(update.code, 0, update.err);
    assert.equal(JSON.parse(update.out).result, "updated");
    assert.match(update.err, /API key saved for Anthropic\./);
    const env = readFileSync(join(sb.installDir, ".env"), "utf8").split("\n");
    assert.ok(env.includes(`ANTHROPIC_API_KEY=${anthropicKey}`), "the given key is stored");
    assert.ok(env.includes(`OPENAI_API_KEY=${OPENAI_KEY}`), "the other provider's key is left");
    assert.ok(!(update.out + update.err + installerLog(ctx)).includes(anthropicKey));
    assert.equal(server.archiveRequests().length, 1);

    const again = await run(ctx, ["--headless", "--yes", "--reinstall", "--no-launch", "--json"]);
    assert.equal(again.code, 0, again.err);
    const report = JSON.parse(again.out);
    assert.equal(report.mode, "current");
    assert.equal(report.result, "reinstalled");
    assert.equal(report.version, "2.0.0");
    assert.equal(server.archiveRequests().length, 2, "downloaded again");
    assert.ok(readFileSync(join(sb.installDir, ".env"), "utf8").split("\n").includes(`ANTHROPIC_API_KEY=${anthropicKey}`), "the user's files are kept");
  });
});

test("up to date with something else on Studio's port: never called ready; --reinstall says it cannot stop it", async () => {
  await withRelease(
    "current-other",
    { version: "2.0.0", format: "tar.gz" },
    async (ctx) => {
      const { sb, server } = ctx;
      await preinstall(sb, server, "2.0.0", "tar.gz");
      const other = createServer((req, res) => res.writeHead(404, { connection: "close" }).end("not a launcher\n"));
      await new Promise((ok) => other.listen(CONTRACT_PORT, "127.0.0.1", ok));
      try {
        const r = await run(ctx, ["--headless", "--yes", "--json"]);
        assert.equal(r.code, 0, r.err);
        const report = JSON.parse(r.out);
        assert.equal(report.result, "up-to-date");
        assert.equal(report.studio_running, true);
        assert.ok(!r.err.includes("is ready"), r.err);
        assert.match(r.err, /was already running, so it was not started or checked: open http:\/\/localhost:15200/);
        assert.ok(!loggedCalls(ctx).includes("launch_studio"), "nothing started");

        const reinstall = await run(ctx, ["--headless", "--yes", "--reinstall"]);
        assert.equal(reinstall.code, 1, reinstall.err);
        assert.match(reinstall.err, /^Could not stop the running Studio: /m);
        assert.ok(!reinstall.out.includes("is ready"));
        assert.equal(server.archiveRequests().length, 0, "nothing downloaded");
      } finally {
        other.closeAllConnections();
        await new Promise((ok) => other.close(ok));
      }
    },
    { contractPort: true },
  );
});

test("a release server whose answer cannot be trusted: --continue-anyway is neither named nor taken, and nothing is written", async (t) => {
  await withRelease("detect-untrusted", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    if (!server.signingKey) return t.skip("this build checks no signature");
    server.signature = "bad";
    const args = ["--headless", "--yes", "--skip-key", "--no-launch"];
    for (const extra of [[], ["--continue-anyway"]]) {
      const r = await run(ctx, [...args, ...extra]);
      assert.equal(r.code, 1, r.out + r.err);
      assert.match(r.err, /^Could not find the release to install: Manifest signature invalid: /m);
      assert.ok(r.err.includes(decisions.detectionFailure.texts.cannotContinue), r.err);
      assert.ok(!r.err.includes("--continue-anyway"), r.err);
      assert.ok(!/Continuing with a fresh installation/.test(r.out), r.out);
      assert.ok(!existsSync(join(sb.installDir, ".env")), "no key file is left behind");
      assert.equal(server.archiveRequests().length, 0);
    }
  });
});

test("--continue-anyway over an installed 2.0.0 refuses the older release the server offers next", async () => {
  await withRelease("anyway-older", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "2.0.0", "tar.gz");
    server.select({ version: "1.0.0" });
    server.failManifest(1);
    const r = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch", "--continue-anyway"]);
    assert.equal(r.code, 1, r.out + r.err);
    const refusal = table.texts.olderThanInstalled.replace("{fetched}", "1.0.0").replace("{installed}", "2.0.0");
    assert.ok(r.err.includes(`${table.texts.older}: ${refusal}`), r.err);
    assert.equal(server.archiveRequests().length, 0, "nothing downloaded");
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
    assert.match(readFileSync(join(sb.installDir, "README.md"), "utf8"), /2\.0\.0/);
  });
});

test("a failed check ends an unattended run naming --continue-anyway, which goes on afresh; a terminal asks", async () => {
  await withRelease("detect-fail", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    const args = ["--headless", "--yes", "--skip-key", "--no-launch"];
    server.failManifest(1);
    const stopped = await run(ctx, args);
    assert.equal(stopped.code, 1, stopped.err);
    assert.match(stopped.err, /^Could not find the release to install: /m);
    assert.ok(stopped.err.includes(`${decisions.detectionFailure.texts.line} To do so without a question, give --continue-anyway.`), stopped.err);
    assert.ok(!existsSync(join(sb.installDir, ".installed")));

    server.failManifest(1);
    const anyway = await run(ctx, [...args, "--continue-anyway"]);
    assert.equal(anyway.code, 0, anyway.err);
    assert.match(anyway.out, /Continuing with a fresh installation\.\nInstalled: none · Available: unknown/);
    assert.match(anyway.out, /Velmar Studio 2\.0\.0 is installed\./);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");

    // Installed now: the check of updates fails, and the terminal asks.
    server.failManifest(1);
    const script = [
      ["Continue with a fresh installation? [Y/n]", "\n"],
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
    ];
    const driven = await drive(ctx, script, ["--headless", "--skip-key", "--no-launch"]);
    const screen = driven.screen.replace(/\r\n/g, "\n");
    assert.equal(driven.answered, script.length, screen.slice(-3000));
    assert.equal(driven.status, 0, screen.slice(-3000));
    assert.match(screen, new RegExp(`^${decisions.detectionFailure.texts.heading}: `, "m"));
    assert.match(screen, /Velmar Studio 2\.0\.0 is installed\./);
  });
});

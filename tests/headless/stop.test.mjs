// The terminal front end stopped by a signal at each phase of its road, one installer at a
// time, output nobody reads, text from outside, and an uninstall through a link: each run
// in a sandbox HOME against the demo release on a loopback server, with no display.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { OPENAI_KEY, invoke, preinstall, releaseDir, test, tree } from "../e2e/road.mjs";
import {
  INSTALLER,
  USER_FILES,
  downloads,
  drive,
  headlessEnv,
  installerLog,
  markerVersion,
  noKeyIn,
  paddedRelease,
  run,
  withRelease,
} from "./harness.mjs";

/** The installation's files, less the log and the signing time of the last manifest accepted. */
const ownFiles = (n) => !n.startsWith("logs") && n !== ".manifest-timestamp";

test("uninstall of an install folder linked to another disk removes the product there, then the link, and says where", async () => {
  await withRelease("uninstall-linked", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb } = ctx;
    const disk = join(sb.root, "disk");
    const target = join(disk, "velmar-local");
    mkdirSync(target, { recursive: true });
    mkdirSync(join(sb.home, ".velmar"));
    symlinkSync(target, sb.installDir);
    const r = await run(ctx, ["--headless", "--yes", "--skip-key", "--no-launch"]);
    assert.equal(r.code, 0, r.out + r.err);
    assert.ok(existsSync(join(target, "velmar-launcher")), "the update went into the linked folder");
    const outside = join(disk, "other-files.txt");
    writeFileSync(outside, "mine\n");
    symlinkSync(outside, join(target, "share", "link-out"));

    const u = await run(ctx, ["--uninstall", "--yes", "--purge"]);
    assert.equal(u.code, 0, u.out + u.err);
    assert.ok(u.out.includes(`Removed ${target} (where ${sb.installDir} led)`), u.out);
    assert.ok(u.out.includes(`Removed ${sb.installDir}\n`), u.out);
    assert.ok(!existsSync(target), "the product's files on the other disk are gone");
    assert.ok(!existsSync(sb.installDir) && !lstatExists(sb.installDir), "the link is gone");
    assert.equal(readFileSync(outside, "utf8"), "mine\n", "nothing is followed out of the folder");
  });
});

function lstatExists(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

// A signal at each phase of the road ends it as closing the window does: exit 128 + the
// signal's number, a last line saying what was kept, and an installation that the next run
// takes the right road from (the previous one in place, or the new one's files with the
// user's own under the new one's marker: never a marker that names another tree).
const UNPACKED =
  /^Stopped\. Velmar Studio 2\.0\.0 is installed, but its agent tools are not all set up: velmar-installer --headless --reinstall sets them up\.$/m;
const SIGNAL_PHASES = [
  {
    phase: "the download", signal: "SIGTERM", code: 143, update: true,
    faults: (size) => [{ stall: Math.floor(size / 3) }],
    at: (out, sb) => /^Downloading Velmar Studio/m.test(out) && Object.values(downloads(sb)).some((n) => n > 0),
    kept: /^Stopped\. The partial download \([\d.]+ [KM]?B\) is kept in .*velmar-studio-[^ ]+; the next run resumes it\.$/m,
    marker: "1.0.0", sameTree: true,
  },
  {
    phase: "the extraction", signal: "SIGHUP", code: 129, update: true, padded: true,
    at: (out) => /^Unpacking… \d+ files$/m.test(out),
    kept: /^Stopped\. The previous installation \(v1\.0\.0\) has been put back\.$/m,
    marker: "1.0.0", sameTree: true,
  },
  {
    // The removal of the padded 1.0.0: the new files are complete, and so is their marker.
    phase: "the removal of the previous installation", signal: "SIGINT", code: 130, update: true, padded: true,
    at: (out) => /^Unpacked \d+ files\.$/m.test(out),
    kept: UNPACKED,
    marker: "2.0.0", newFiles: true,
  },
  {
    phase: "the agent tools", signal: "SIGTERM", code: 143, update: true,
    at: (out) => /^Setting up tools…$/m.test(out),
    kept: UNPACKED,
    marker: "2.0.0", newFiles: true,
  },
  {
    phase: "the health wait", signal: "SIGINT", code: 130, update: false, launch: true,
    env: { VELMAR_LAUNCHER_HEALTHY_AFTER: "60" },
    at: (out) => /^Waiting for services to report healthy\.$/m.test(out),
    kept: /^Stopped\. Velmar Studio was left running and may still be starting; it will be at http:\/\/localhost:15200\.$/m,
    marker: "2.0.0", newFiles: true,
  },
];

for (const row of SIGNAL_PHASES) {
  test(`${row.signal} during ${row.phase} stops in order with ${row.code} and says what was kept`, async () => {
    await withRelease(`signal-${row.code}`, { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
      const { sb, server } = ctx;
      if (row.update) {
        await preinstall(sb, server, "1.0.0", "tar.gz");
        writeFileSync(join(sb.installDir, "velmar.yml"), readFileSync(join(sb.installDir, "velmar.yml"), "utf8") + "team: blue\n");
      }
      const userFiles = row.update ? Object.fromEntries(USER_FILES.map((f) => [f, readFileSync(join(sb.installDir, f))])) : {};
      const before = row.update ? tree(sb.installDir).filter(ownFiles) : [];
      if (row.faults) server.addFaults(...row.faults(server.entry().size));
      const args = ["--headless", "--yes", ...(row.launch ? ["--provider", "openai"] : ["--no-launch"])];
      let sent = false;
      let watch;
      let shown = "";
      const r = await run(ctx, args, {
        env: { VELMAR_API_KEY: OPENAI_KEY, ...row.env },
        onOut: (out, child) => {
          shown = out;
          if (watch) return;
          watch = setInterval(() => {
            if (sent || !row.at(shown, sb)) return;
            sent = true;
            clearInterval(watch);
            child.kill(row.signal);
          }, 5);
        },
      });
      clearInterval(watch);
      assert.ok(sent, `${row.phase} was seen under way: ${r.out}${r.err}`);
      assert.equal(r.signal, null, "ended by itself, not by the signal's default action");
      assert.equal(r.code, row.code, r.out + r.err);
      assert.match(r.err, row.kept);
      assert.equal(markerVersion(sb), row.marker);
      if (row.sameTree) {
        assert.deepEqual(tree(sb.installDir).filter(ownFiles), before);
        assert.ok(!existsSync(sb.installDir + ".bak"), "no backup left beside the installation");
      }
      if (row.newFiles) {
        assert.ok(existsSync(join(sb.installDir, "share", "release-notes-2.0.0.txt")), "the new release's files are whole");
        assert.ok(existsSync(join(sb.installDir, "velmar-launcher")));
      }
      for (const [f, bytes] of Object.entries(userFiles)) assert.ok(readFileSync(join(sb.installDir, f)).equals(bytes), `${f} byte for byte`);
      noKeyIn(r.out, r.err, installerLog(ctx));
    }, { root: row.padded ? paddedRelease() : releaseDir() });
  });
}

test("Ctrl-C at the hidden key prompt of a terminal puts the echo back and ends with 130, nothing changed", async () => {
  await withRelease("ctrl-c-key", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const script = [
      ["Install? [Y/n]", "\n"],
      ["Do you accept the licence agreement? [y/N]", "y\n"],
      ["Choose 1-4 [1]:", "2\n"],
      ["OpenAI API key (hidden", "sk-half-typed\u0003"],
    ];
    const driven = await drive(ctx, script, ["--headless"]);
    assert.equal(driven.answered, script.length, driven.screen.slice(-3000));
    assert.equal(driven.status, 130, driven.screen.slice(-3000));
    assert.ok(driven.echo, "the terminal echoes again");
    assert.match(driven.screen, /Stopped\. Nothing was changed\./);
    assert.ok(!driven.screen.includes("sk-half-typed"), "what was typed was never shown");
    assert.ok(!existsSync(join(ctx.sb.installDir, ".env")));
  });
});

test("output nobody reads any more never stops the work: | head ends nothing half-way", async () => {
  await withRelease("sigpipe", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb } = ctx;
    const r = await new Promise((resolve, reject) => {
      const child = spawn(INSTALLER, ["--headless", "--yes", "--skip-key", "--no-launch"], {
        env: headlessEnv(ctx),
        stdio: ["ignore", "pipe", "pipe"],
      });
      let first = "";
      // As `head -1`: the first line read, then the pipe closed.
      child.stdout.once("data", (d) => {
        first = String(d);
        child.stdout.destroy();
      });
      child.stderr.on("data", () => {});
      child.on("error", reject);
      child.on("close", (code, signal) => resolve({ code, signal, first }));
    });
    assert.equal(r.signal, null, "not ended by SIGPIPE");
    assert.equal(r.code, 0);
    assert.match(r.first, /^Installed: none/);
    assert.equal(markerVersion(sb), "2.0.0");
    assert.match(installerLog(ctx), / write_installed \d+ ms ok/);
  });
});

test("one installer at a time: a second run names the first one's pid, unattended ends with 1, on a terminal waits", async () => {
  await withRelease("lock", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    const before = tree(sb.installDir).filter(ownFiles);
    // The first run holds still in its download (every try of it) until it is stopped.
    server.addFaults({ stall: Math.floor(server.entry().size / 3), times: 6 });
    let first;
    let firstDone;
    const holding = new Promise((ok) => {
      firstDone = run(ctx, ["--headless", "--yes", "--no-launch"], {
        onOut: (out, child) => {
          if (!first && /^Downloading Velmar Studio/m.test(out)) {
            first = child;
            ok();
          }
        },
      });
    });
    await holding;
    const busy = `Another installer is working (pid ${first.pid})`;

    const cases = [
      ["--uninstall", "--yes"],
      ["--headless", "--yes", "--no-launch"],
    ];
    for (const args of cases) {
      const r = await run(ctx, args);
      assert.equal(r.code, 1, `${args.join(" ")}: ${r.out}${r.err}`);
      assert.ok(r.err.includes(`${busy}. Run this again once it has finished.`), r.err);
    }
    const archive = join(releaseDir(), server.index.versions["2.0.0"]["tar.gz"].path);
    await assert.rejects(
      invoke(sb, "extract_archive", { src: archive, dest: sb.installDir, onProgress: { __channel: 1 } }),
      (e) => e.message.includes(busy),
    );
    await assert.rejects(invoke(sb, "write_installed", { version: "9.9.9" }), (e) => e.message.includes(busy));
    assert.deepEqual(tree(sb.installDir).filter(ownFiles), before, "nobody else changed the installation");

    // On a terminal the second run waits, and goes on once the first has ended.
    const script = [
      ["waiting for it to finish", ""],
      ["Update Studio? [Y/n]", "\n"],
    ];
    const watched = join(sb.root, "second-screen");
    const driven = drive(ctx, script, ["--headless", "--no-launch"], { PTY_DRIVE_SCREEN: watched });
    for (let i = 0; i < 600 && !(existsSync(watched) && readFileSync(watched, "utf8").includes("waiting for it to finish")); i++)
      await new Promise((ok) => setTimeout(ok, 100));
    server.clearFaults();
    first.kill("SIGTERM");
    const firstRun = await firstDone;
    assert.equal(firstRun.code, 143, firstRun.err);
    const second = await driven;
    assert.equal(second.answered, script.length, second.screen.slice(-3000));
    assert.equal(second.status, 0, second.screen.slice(-3000));
    assert.ok(second.screen.includes(`${busy}; waiting for it to finish`), second.screen.slice(-3000));
    assert.equal(markerVersion(sb), "2.0.0");
  });
});

test("a marker without its launcher is repaired by the update road, never taken as up to date", async () => {
  await withRelease("no-launcher", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "2.0.0", "tar.gz");
    rmSync(join(sb.installDir, "velmar-launcher"));
    const env = readFileSync(join(sb.installDir, ".env"));
    const r = await run(ctx, ["--headless", "--yes", "--no-launch"]);
    assert.equal(r.code, 0, r.out + r.err);
    assert.ok(!r.out.includes("up to date"), r.out);
    assert.match(r.out, /is incomplete \(velmar-launcher is missing\)/);
    assert.ok(!r.out.includes("Licence agreement"), "the update road: no agreement, no key asked");
    assert.ok(existsSync(join(sb.installDir, "velmar-launcher")));
    assert.ok(readFileSync(join(sb.installDir, ".env")).equals(env), ".env kept byte for byte");
  });
});

test("text from outside reaches the terminal with its control characters escaped", async () => {
  await withRelease("escape", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    await invoke(sb, "write_installed", { version: "1.0.0\u001b]0;pwned\u0007\u001b[2J\u009b" });
    const r = await run(ctx, ["--headless", "--yes", "--no-launch"]);
    assert.ok(!/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/.test(r.out + r.err), JSON.stringify(r.out + r.err));
    assert.ok(r.out.includes("Installed: v1.0.0\\x1b]0;pwned\\x07\\x1b[2J\\u009b"), r.out);
  });
});


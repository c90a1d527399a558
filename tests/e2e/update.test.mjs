// An installed product meets a newer release (update) and the same release (up to date),
// in the real window against the demo release.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { appendFileSync, lstatSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { bytesSent, indexFiles, nginxRelease } from "./nginx.mjs";
import {
  CONTRACT_PORT,
  clickButton,
  gone,
  invoke,
  isLauncher,
  launchStage,
  marks,
  portAccepts,
  preinstall,
  readLauncherPid,
  road,
  seen,
  spawnedLaunchers,
  stopLauncher,
  test,
  tree,
  verifiedThenInstalled,
} from "./road.mjs";

const USER_FILES = [".env", "velmar.yml", "velmar.yml.bak.1700000000"];

test("Update Studio stops the running version 1, skips agreement and key, and installs version 2 keeping the user's files", async () => {
  await road("update", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.zst");
    // The user's own settings and an older copy of them, as a product run leaves them.
    writeFileSync(join(sb.installDir, "velmar.yml"), readFileSync(join(sb.installDir, "velmar.yml"), "utf8") + "# mine\nteam: blue\n");
    writeFileSync(join(sb.installDir, "velmar.yml.bak.1700000000"), "version: '0.9'\nteam: red\n");
    const before = Object.fromEntries(USER_FILES.map((f) => [f, readFileSync(join(sb.installDir, f))]));
    assert.ok(readdirSync(join(sb.installDir, "share")).includes("release-notes-1.0.0.txt"));
    // The installer's log of an earlier run, and the rotated one before it.
    const logs = join(sb.installDir, "logs");
    mkdirSync(logs, { recursive: true });
    appendFileSync(join(logs, "installer.log"), "2024-01-01T00:00:00.000Z earlier_run 1 ms ok\n");
    writeFileSync(join(logs, "installer.log.1"), "2023-12-31T00:00:00.000Z oldest_run 1 ms ok\n");

    // Version 1 runs on the launcher's own port, as the product would.
    const started = await invoke(sb, "launch_studio", { installDir: sb.installDir });
    const [v1] = spawnedLaunchers(started.stderr);
    ctx.launchers.add(v1);
    assert.ok(isLauncher(v1));
    assert.ok(await portAccepts(CONTRACT_PORT, 2000), "version 1 listens");

    const s = await ctx.open({}, { contractPort: true });
    const welcome = await s.find('[data-step="welcome"]');
    assert.match(await s.text(welcome), /Update Available/);
    assert.equal(await s.text(await s.find('[data-testid="version-badge"]')), "v1.0.0 → v2.0.0");
    assert.match(
      await s.text(await s.find('[data-testid="running-warning"]')),
      /Velmar Studio is currently running\. The update will stop it briefly\.$/,
    );
    await clickButton(s, "Update Studio");

    await launchStage(s, "ready");
    assert.ok(await gone(v1, 1000), "version 1 was stopped");
    const all = await marks(s);
    assert.deepEqual([...new Set(seen(all, "step"))], ["welcome", "download", "extract", "launch"]);
    assert.ok(verifiedThenInstalled(all), "the checksum was verified");
    assert.deepEqual(seen(all, "toolError"), []);

    for (const f of USER_FILES) {
      assert.ok(readFileSync(join(sb.installDir, f)).equals(before[f]), `${f} is kept byte for byte`);
    }
    assert.equal(statSync(join(sb.installDir, ".env")).mode & 0o777, 0o600);
    assert.deepEqual(readdirSync(join(sb.installDir, "share")), ["release-notes-2.0.0.txt"]);
    assert.match(readFileSync(join(sb.installDir, "README.md"), "utf8"), /Velmar Studio 2\.0\.0/);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
    assert.deepEqual(readdirSync(join(sb.home, ".velmar")).sort(), ["installer.lock", "local", "previous"], "no backup is left behind");
    // 1.0.0 is kept to go back to: its release, its record, nothing of the user's.
    const kept = join(sb.home, ".velmar", "previous");
    assert.equal(JSON.parse(readFileSync(join(kept, ".installed"), "utf8")).version, "1.0.0");
    assert.deepEqual(readdirSync(join(kept, "share")), ["release-notes-1.0.0.txt"]);
    for (const f of [...USER_FILES, "logs", "pids"]) assert.ok(!readdirSync(kept).includes(f), `${f} is not kept`);

    // The log holds the earlier run, this run's calls before the extraction, and those after
    // it (written once the log was carried over), in order.
    const log = readFileSync(join(logs, "installer.log"), "utf8").split("\n");
    const at = (command) => log.findIndex((l) => l.split(" ")[1] === command);
    assert.equal(at("earlier_run"), 0, "the earlier run's lines are kept");
    assert.ok(at("fetch_manifest") > 0, "lines written before the extraction are kept");
    assert.ok(at("extract_archive") > at("fetch_manifest"), "the extraction is logged after them");
    assert.ok(at("write_installed") > at("extract_archive"), "lines after the extraction land in the same file");
    assert.match(readFileSync(join(logs, "installer.log.1"), "utf8"), /oldest_run/);

    const v2 = readLauncherPid(sb);
    assert.ok(v2 && v2 !== v1 && isLauncher(v2), "version 2's launcher runs");
    await stopLauncher(v2);
    assert.ok(await gone(v2));
  });
});

/**
 * The digests of the installation's regular files, leaving out what is the user's or the
 * launcher's (never release content): what an update may copy instead of fetching.
 */
function installedDigests(dir) {
  const own = (top) => [".env", ".installed", ".manifest-timestamp", "velmar.yml", "pids"].includes(top) || top.startsWith("velmar.yml.bak.");
  const digests = new Set();
  for (const rel of tree(dir)) {
    const path = join(dir, rel);
    if (own(rel.split("/")[0]) || !lstatSync(path).isFile()) continue;
    digests.add(createHash("sha256").update(readFileSync(path)).digest("hex"));
  }
  return digests;
}

test("Update Studio from a release served by nginx fetches only the changed files' frames and keeps the user's files", async () => {
  await road("update-delta", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.zst");
    writeFileSync(join(sb.installDir, "velmar.yml"), readFileSync(join(sb.installDir, "velmar.yml"), "utf8") + "# mine\nteam: blue\n");
    writeFileSync(join(sb.installDir, "velmar.yml.bak.1700000000"), "version: '0.9'\nteam: red\n");
    const before = Object.fromEntries(USER_FILES.map((f) => [f, readFileSync(join(sb.installDir, f))]));
    const held = installedDigests(sb.installDir);
    const nginx = await nginxRelease(sb.root, server, ["1.0.0", "2.0.0"]);
    try {
      const s = await ctx.open({ VELMAR_MANIFEST_URL_OVERRIDE: nginx.manifestUrl });
      assert.match(await s.text(await s.find('[data-step="welcome"]')), /Update Available/);
      assert.equal(await s.text(await s.find('[data-testid="version-badge"]')), "v1.0.0 → v2.0.0");
      await clickButton(s, "Update Studio");
      await launchStage(s, "ready");
      const all = await marks(s);
      assert.deepEqual([...new Set(seen(all, "step"))], ["welcome", "download", "extract", "launch"]);
      assert.deepEqual(seen(all, "error"), []);
      assert.ok(seen(all, "status").some((t) => / of changes instead of /.test(t)), JSON.stringify(seen(all, "status")));
      assert.ok(!seen(all, "status").includes("Verifying checksum…"), "no archive to verify");

      // nginx sent the index and ranges of the pack, each starting and ending on a frame of a
      // file the installation did not hold, and every such frame; never an archive.
      const sent = nginx.sent();
      assert.deepEqual(sent.filter((r) => /\.(tar\.zst|tar\.gz|zip)$/.test(r.uri)), [], "no archive is fetched");
      const needed = indexFiles(nginx.out, server.index.platform, "2.0.0").filter((f) => !held.has(f.sha256));
      assert.ok(needed.length > 0, "2.0.0 changes some files");
      const starts = new Set(needed.map((f) => f.offset));
      const ends = new Set(needed.map((f) => f.offset + f.length - 1));
      const ranges = sent
        .filter((r) => r.uri.endsWith(".pack"))
        .flatMap((r) => {
          assert.equal(r.status, "206", `a range answer: ${JSON.stringify(r)}`);
          return r.range.replace(/^bytes=/, "").split(",").map((part) => part.split("-").map(Number));
        });
      for (const [first, last] of ranges) {
        assert.ok(starts.has(first) && ends.has(last), `range ${first}-${last} lies on changed files' frames`);
      }
      for (const f of needed) {
        assert.ok(ranges.some(([first, last]) => first <= f.offset && f.offset + f.length - 1 <= last), `${f.path} was fetched`);
      }
      const archive = statSync(join(nginx.out, "studio", "2.0.0", `velmar-studio-${server.index.platform}-2.0.0.tar.zst`)).size;
      const pack = bytesSent(sent, /\.pack$/);
      assert.ok(pack < archive / 4, `${pack} bytes of the pack against an archive of ${archive}`);

      // The new version, with the user's files as they were.
      for (const f of USER_FILES) assert.ok(readFileSync(join(sb.installDir, f)).equals(before[f]), `${f} is kept byte for byte`);
      assert.equal(statSync(join(sb.installDir, ".env")).mode & 0o777, 0o600);
      assert.deepEqual(readdirSync(join(sb.installDir, "share")), ["release-notes-2.0.0.txt"]);
      assert.match(readFileSync(join(sb.installDir, "README.md"), "utf8"), /Velmar Studio 2\.0\.0/);
      assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
      assert.deepEqual(readdirSync(join(sb.home, ".velmar")).sort(), ["installer.lock", "local", "previous"], "no staging or backup left");
      const log = readFileSync(join(sb.installDir, "logs", "installer.log"), "utf8");
      assert.match(log, / delta_update \d+ ms ok; \d+ files to fetch/, "the plan is logged");
      assert.match(log, / install_staged \d+ ms ok/);
      assert.ok(!log.includes("Taking the full archive"), log);
    } finally {
      await nginx.stop();
    }
  });
});

test("when the installed version is current, Launch Studio goes straight to the launch screen and reaches ready", async () => {
  await road("up-to-date", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "2.0.0", "tar.gz");

    const s = await ctx.open();
    const welcome = await s.find('[data-step="welcome"]');
    assert.match(await s.text(welcome), /You're up to date/);
    assert.equal(await s.text(await s.find('[data-testid="version-badge"]')), "v2.0.0");
    await clickButton(s, "Launch Studio");

    await launchStage(s, "ready");
    assert.match(await s.text(await s.find('[data-step="launch"]')), /Velmar Studio is ready/);
    assert.deepEqual([...new Set(seen(await marks(s), "step"))], ["welcome", "launch"]);
    assert.equal(server.archiveRequests().length, 0, "nothing was downloaded");

    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid), "the launcher runs");
    await stopLauncher(pid);
    assert.ok(await gone(pid));
  });
});

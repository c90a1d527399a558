// A fresh installation of the demo release in the real window, from Welcome to "Velmar
// Studio is ready", and what it leaves on disk.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import {
  OPENAI_KEY,
  freshToDownload,
  gone,
  isLauncher,
  launchStage,
  launcherPidFile,
  marks,
  readLauncherPid,
  releaseDir,
  road,
  seen,
  stopLauncher,
  test,
  tree,
  verifiedThenInstalled,
} from "./road.mjs";

test("a fresh install with an OpenAI key ends with the release installed and its launcher running", async () => {
  await road("fresh-install", { version: "2.0.0", format: "tar.zst" }, async ({ sb, server, open }) => {
    const s = await open();
    await freshToDownload(s);
    await launchStage(s, "ready");
    const ready = await s.find('[data-step="launch"]');
    assert.match(await s.text(ready), /Velmar Studio is ready/);
    await s.findByText("button", "Open in Browser");

    const all = await marks(s);
    assert.deepEqual([...new Set(seen(all, "step"))], ["welcome", "license", "api-keys", "download", "extract", "launch"]);
    assert.ok(verifiedThenInstalled(all), "the checksum was verified");
    assert.deepEqual(seen(all, "toolError"), [], "every tool was set up");
    assert.equal(server.archiveRequests().length, 1);

    // The install directory holds the release exactly as the archive has it.
    const archive = join(releaseDir(), server.entry().path);
    const unpacked = mkdtempSync(join(sb.tmp, "expected-"));
    try {
      execFileSync("bsdtar", ["-xf", archive, "-C", unpacked]);
      for (const name of tree(unpacked)) {
        const want = statSync(join(unpacked, name));
        const got = statSync(join(sb.installDir, name), { throwIfNoEntry: false });
        assert.ok(got, `${name} is installed`);
        if (want.isDirectory()) continue;
        assert.ok(readFileSync(join(sb.installDir, name)).equals(readFileSync(join(unpacked, name))), `${name} as released`);
        assert.equal(got.mode & 0o777, want.mode & 0o777, `${name} keeps its mode`);
      }
    } finally {
      rmSync(unpacked, { recursive: true, force: true });
    }

    const marker = JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8"));
    assert.equal(marker.version, "2.0.0");

    const envPath = join(sb.installDir, ".env");
    assert.equal(statSync(envPath).mode & 0o777, 0o600);
    const env = readFileSync(envPath, "utf8");
    assert.ok(env.split("\n").includes(`OPENAI_API_KEY=${OPENAI_KEY}`), ".env holds the OpenAI key");
    assert.ok(!/^ANTHROPIC_API_KEY=./m.test(env), ".env holds no other provider's key");

    const yml = readFileSync(join(sb.installDir, "velmar.yml"), "utf8");
    for (const line of [
      "labels: openai:gpt-5.4-nano",
      "classifier: openai:gpt-5.4-mini",
      "planner: openai:gpt-5.5",
      "conversational: openai:gpt-5.5",
    ]) {
      assert.ok(yml.split("\n").some((l) => l.trim() === line), `velmar.yml names ${line}`);
    }

    // The launcher the installer started runs, and its pid file says so.
    const pid = readLauncherPid(sb);
    assert.ok(pid, "the launcher's pid file exists");
    assert.ok(isLauncher(pid), "the launcher runs");
    assert.equal(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0], join(sb.installDir, "velmar-launcher"));

    await stopLauncher(pid);
    assert.ok(await gone(pid));
    assert.equal(statSync(launcherPidFile(sb), { throwIfNoEntry: false }), undefined, "the launcher removed its pid file");
  });
});

test("a fresh install from the zip release keeps the launcher's mode and reaches ready", async () => {
  await road("fresh-install-zip", { version: "2.0.0", format: "zip" }, async ({ sb, open }) => {
    const s = await open();
    await freshToDownload(s);
    await launchStage(s, "ready");
    assert.match(await s.text(await s.find('[data-step="launch"]')), /Velmar Studio is ready/);
    assert.deepEqual(seen(await marks(s), "toolError"), [], "every tool was set up");
    assert.equal(statSync(join(sb.installDir, "velmar-launcher")).mode & 0o777, 0o755);
    assert.equal(statSync(join(sb.installDir, ".env")).mode & 0o777, 0o600);
    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid), "the launcher runs");
    await stopLauncher(pid);
    assert.ok(await gone(pid));
  });
});

// Closing the window while a background call runs ends the installer promptly and cleanly;
// an extraction cut short puts the previous installation back. The web engine keeps
// nothing of the run on disk.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { slowServer, tarGz } from "./fixtures.mjs";
import { tree } from "./road.mjs";
import { Session } from "./webdriver.mjs";

const unreachable = { VELMAR_MANIFEST_URL_OVERRIDE: "http://127.0.0.1:9/studio/manifest.json" };
// Everything of the run below the sandbox home: no XDG folder set elsewhere.
const sandboxed = {
  ...unreachable,
  XDG_DATA_HOME: undefined,
  XDG_CACHE_HOME: undefined,
  XDG_CONFIG_HOME: undefined,
  XDG_STATE_HOME: undefined,
};
// Generous: only a call that ignores the stop request keeps the process this long.
const EXIT_WITHIN_MS = 30000;

function sanitizerReports(log) {
  return log.split("\n").filter((l) => /AddressSanitizer|LeakSanitizer|runtime error:|terminate called/.test(l));
}

// Starts `cmd` with a progress channel, waits for its first record, stops the installer
// (closes the window unless told otherwise) and waits for it to end.
async function stopDuring(s, cmd, args, channel, stop = (session) => session.closeWindow()) {
  const pid = s.installerPid();
  await s.hostPost({ id: channel, cmd, args: { ...args, onProgress: { __channel: channel } } });
  const first = await s.hostMessage((m) => m.channel === channel || m.reply === channel, { timeoutMs: 60000 });
  assert.equal(first.reply, undefined, `the call ended before the window was closed: ${JSON.stringify(first)}`);
  await stop(s, pid);
  assert.ok(await s.waitForExit(pid, EXIT_WITHIN_MS), "the installer still runs after its window closed");
  assert.deepEqual(sanitizerReports(s.log()), []);
  return first;
}

test("closing the window mid-download ends the installer and drops the connection", async () => {
  const server = await slowServer();
  const s = await Session.start({ env: sandboxed });
  const dest = join(s.home, "velmar-studio-download.tar.gz");
  try {
    await s.find('[data-testid="detect-error"]');
    const first = await stopDuring(s, "download_file", { url: server.url, dest }, 71);
    assert.equal(first.record.type, "progress");
    await server.closed();
  } finally {
    await s.close();
    server.stop();
  }
});

// Closing the window, a logout's SIGHUP and a shutdown's SIGTERM stop the window in the same
// order: the running call is asked to stop, then the window closes.
const STOPS = [
  ["closing the window", (s) => s.closeWindow()],
  ["SIGTERM", (s, pid) => process.kill(pid, "SIGTERM")],
  ["SIGHUP", (s, pid) => process.kill(pid, "SIGHUP")],
];

for (const [how, stop] of STOPS) {
  test(`${how} mid-extraction restores the previous installation`, async () => {
    // Many small entries: long enough to be cut short, small on disk.
    const entries = [];
    for (let d = 0; d < 200; d++) {
      entries.push({ name: `d${d}`, dir: true });
      for (let f = 0; f < 1000; f++) entries.push({ name: `d${d}/f${f}`, body: "" });
    }
    const work = mkdtempSync(join(tmpdir(), "velmar-e2e-archive-"));
    const archive = join(work, "velmar-studio-linux-x64-0123456789ab.tar.gz");
    writeFileSync(archive, tarGz(entries));

    const s = await Session.start({ env: sandboxed });
    const install = join(s.home, ".velmar/local");
    const previous = {
      "bin/velmar-launcher": "#!/bin/sh\necho old\n",
      ".env": "ANTHROPIC_API_KEY=sk-ant-old\n",
      ".installed": '{"version":"1.0.0","installed_at":"2024-01-01T00:00:00Z"}\n',
    };
    for (const [name, body] of Object.entries(previous)) {
      mkdirSync(join(install, name, ".."), { recursive: true });
      writeFileSync(join(install, name), body);
    }
    try {
      await s.find('[data-testid="detect-error"]');
      const first = await stopDuring(s, "extract_archive", { src: archive, dest: install }, 72, stop);
      assert.equal(first.record.type, "progress");

      // No backup left behind; the lock file of the run stays, free.
      assert.deepEqual(readdirSync(join(s.home, ".velmar")).sort(), ["installer.lock", "local"]);
      // The previous installation, and the installer's own log of the cut-short call.
      assert.deepEqual(tree(install), [".env", ".installed", "bin", "bin/velmar-launcher", "logs", "logs/installer.log"]);
      for (const [name, body] of Object.entries(previous)) assert.equal(readFileSync(join(install, name), "utf8"), body);
      assert.match(readFileSync(join(install, "logs/installer.log"), "utf8"), / extract_archive \d+ ms /);
    } finally {
      await s.close();
      rmSync(work, { recursive: true, force: true });
    }
  });
}

test("a run leaves no web engine folders behind", async () => {
  const s = await Session.start({ env: sandboxed });
  try {
    await s.find('[data-testid="detect-error"]');
    // Give the engine every reason to write: storage, a database, a cache of the page.
    await s.cmd("POST", "/execute/async", {
      script: `const done = arguments[0];
        localStorage.setItem("k", "v");
        sessionStorage.setItem("k", "v");
        const open = indexedDB.open("e2e", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("s");
        open.onsuccess = () => done(true);
        open.onerror = () => done(false);`,
      args: [],
    });
    await s.script("location.reload()");
    await s.find('[data-testid="detect-error"]');
    const pid = s.installerPid();
    await s.closeWindow();
    assert.ok(await s.waitForExit(pid, EXIT_WITHIN_MS));

    // GLib's settings cache (dconf) is the desktop's, not the web engine's; the installer's
    // own log is what it is meant to leave.
    const left = tree(s.home).filter(
      (p) =>
        !/^\.cache(\/dconf(\/user)?)?$/.test(p) &&
        !/^\.velmar(\/installer\.lock|\/local(\/logs(\/installer\.log)?)?)?$/.test(p),
    );
    assert.deepEqual(left, []);
  } finally {
    await s.close();
  }
});

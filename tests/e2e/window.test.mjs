// The real installer window under Xvfb, driven through WebKitWebDriver.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";
import { minisignSign } from "./release_server.mjs";
import { releaseDir, roadSkip } from "./road.mjs";

// Nothing listens on the discard port, so detection fails fast and the same way every run.
const unreachable = { VELMAR_MANIFEST_URL_OVERRIDE: "http://127.0.0.1:9/studio/manifest.json" };

for (const theme of ["light", "dark"]) {
  test(`window starts on the detection failure and continues to Welcome (${theme})`, async () => {
    const env = theme === "dark" ? { ...unreachable, GTK_THEME: "Adwaita:dark" } : unreachable;
    const s = await Session.start({ env });
    try {
      assert.equal(await s.title(), "Velmar Studio Installer");
      const size = await s.script("return [window.innerWidth, window.innerHeight]");
      assert.deepEqual(size, [640, 520]);

      const failure = await s.find('[data-testid="detect-error"]');
      // A fresh home: nothing is installed, so there is no update to check for.
      assert.match(await s.text(failure), /Could not find the release to install/);
      assert.match(await s.text(failure), /You can continue with a fresh installation\./);
      await s.screenshot(`detect-error-${theme}`);

      await s.click(await s.findByText("button", "Continue Anyway"));
      const welcome = await s.find('[data-step="welcome"]');
      assert.match(await s.text(welcome), /Welcome to Velmar Studio/);
      await s.screenshot(`welcome-${theme}`);

      // The on-demand facility modules are served and reach the host.
      const facilities = await s.cmd("POST", "/execute/async", {
        script: `const done = arguments[0];
          (async () => {
            const { tempDir } = await import("/tempdir.js");
            const { openPath } = await import("/opener.js");
            const dir = await tempDir();
            const refused = await openPath("/etc").then(() => "opened", (e) => String(e));
            return { dir, refused };
          })().then(done, (e) => done({ failed: String(e) }));`,
        args: [],
      });
      // Downloads go to a folder of the user's own inside the temporary directory.
      assert.equal(facilities.dir, `${process.env.TMPDIR || "/tmp"}/velmar-installer-${process.getuid()}`);
      assert.match(facilities.refused, /^path not allowed/);

      // Only the installer's own origin is ever shown.
      await s.script("window.location.href = 'https://example.com/'");
      await new Promise((r) => setTimeout(r, 500));
      assert.match(await s.script("return location.href"), /^velmar:\/\/app\//);
    } finally {
      await s.close();
    }
  });
}

test("with a reachable manifest, detection succeeds and the wizard opens on Welcome", { skip: roadSkip() }, async () => {
  const { createServer } = await import("node:http");
  // Signed as the demo release is, when the installer trusts the build's demo key.
  const key = JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8")).signing_key;
  const text = JSON.stringify({ version: "1.0.0", platforms: {} });
  const signature = key ? minisignSign(key, text) : null;
  const server = createServer((req, res) => {
    if (req.url === "/studio/manifest.json.minisig" && signature) {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(signature);
      return;
    }
    if (req.url !== "/studio/manifest.json") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/json" });
    res.end(text);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}/studio/manifest.json`;
  const s = await Session.start({ env: { VELMAR_MANIFEST_URL_OVERRIDE: url } });
  try {
    // All four detection calls, check_running_processes among them, answer.
    const welcome = await s.find('[data-step="welcome"]');
    assert.ok(welcome);
    const failures = await s.cmd("POST", "/elements", {
      using: "css selector",
      value: '[data-testid="detect-error"]',
    });
    assert.equal(failures.length, 0);
    await s.screenshot("welcome-detected");

    // The window keeps its own log of the calls it answered, each before its reply.
    const log = readFileSync(join(s.home, ".velmar/local/logs/installer.log"), "utf8");
    for (const command of ["fetch_manifest", "check_running_processes"])
      assert.match(log, new RegExp(`^\\d{4}-\\d\\d-\\d\\dT[\\d:.]{12}Z ${command} \\d+ ms ok$`, "m"));
  } finally {
    await s.close();
    server.close();
  }
});

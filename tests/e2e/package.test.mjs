// The Debian package, built from this build tree by CPack, unpacked into a temporary root:
// lintian-clean, its metadata valid, and its binary opening the wizard on its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";
import { minisignSign } from "./release_server.mjs";
import { releaseDir, roadSkip } from "./road.mjs";

const build = process.env.VELMAR_BUILD_DIR;
const APP_ID = "com.velmar.studio.installer";

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", ...opts });
  if (r.error) throw r.error;
  return r;
}

test("the Debian package passes lintian, carries its metadata and its binary reaches Welcome", { skip: roadSkip() }, async () => {
  assert.ok(build, "VELMAR_BUILD_DIR is not set");
  const work = mkdtempSync(join(tmpdir(), "velmar-package-"));
  try {
    const made = run("cpack", ["-G", "DEB", "-B", work, "--config", join(build, "CPackConfig.cmake")]);
    assert.equal(made.status, 0, made.stdout + made.stderr);
    const debs = readdirSync(work).filter((f) => /^velmar-installer_[^_]+_[a-z0-9]+\.deb$/.test(f));
    assert.equal(debs.length, 1, `one package named name_version_arch.deb: ${readdirSync(work)}`);
    const deb = join(work, debs[0]);

    const lint = run("lintian", ["--fail-on", "error", deb]);
    assert.equal(lint.status, 0, `lintian reported errors:\n${lint.stdout}${lint.stderr}`);

    // The dependencies come from the binary's libraries, not from a written list.
    const depends = execFileSync("dpkg-deb", ["-f", deb, "Depends"], { encoding: "utf8" });
    for (const lib of ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libarchive13", "libc6"])
      assert.match(depends, new RegExp(`(^|, )${lib.replace(/[.+]/g, "\\$&")}( |,|$)`), `Depends names ${lib}: ${depends}`);

    const root = join(work, "root");
    execFileSync("dpkg-deb", ["-x", deb, root]);
    const bin = join(root, "usr/bin/velmar-installer");
    assert.equal(statSync(bin).mode & 0o777, 0o755);
    for (const path of [
      `usr/share/applications/${APP_ID}.desktop`,
      `usr/share/metainfo/${APP_ID}.metainfo.xml`,
      `usr/share/icons/hicolor/128x128/apps/${APP_ID}.png`,
      `usr/share/icons/hicolor/256x256/apps/${APP_ID}.png`,
      `usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
      "usr/share/doc/velmar-installer/copyright",
      "usr/share/doc/velmar-installer/changelog.gz",
      "usr/share/man/man1/velmar-installer.1.gz",
      "usr/share/man/man1/velmar-release.1.gz",
    ])
      assert.ok(existsSync(join(root, path)), `the package holds ${path}`);
    const desktop = run("desktop-file-validate", [join(root, `usr/share/applications/${APP_ID}.desktop`)]);
    assert.equal(desktop.status, 0, desktop.stdout + desktop.stderr);
    const meta = run("appstreamcli", ["validate", "--no-net", join(root, `usr/share/metainfo/${APP_ID}.metainfo.xml`)]);
    assert.equal(meta.status, 0, meta.stdout + meta.stderr);

    // Its removal names a Studio installation it leaves, for the user who removes it.
    const control = join(work, "control");
    execFileSync("dpkg-deb", ["-e", deb, control]);
    assert.equal(statSync(join(control, "prerm")).mode & 0o777, 0o755);
    const stubs = join(work, "stubs");
    const userHome = join(work, "home");
    mkdirSync(stubs);
    mkdirSync(join(userHome, ".velmar", "local"), { recursive: true });
    writeFileSync(join(stubs, "getent"), `#!/bin/sh\necho "ada:x:1000:1000::${userHome}:/bin/sh"\n`, { mode: 0o755 });
    for (const [arg, installed, says] of [
      ["remove", true, true],
      ["upgrade", true, false],
      ["remove", false, false],
    ]) {
      if (!installed) rmSync(join(userHome, ".velmar"), { recursive: true, force: true });
      const r = run("sh", [join(control, "prerm"), arg], { env: { ...process.env, PATH: `${stubs}:${process.env.PATH}`, SUDO_USER: "ada" } });
      assert.equal(r.status, 0, r.stderr);
      if (says) {
        assert.match(r.stdout, new RegExp(`still installed for ada in ${join(userHome, ".velmar", "local")};`));
        assert.match(r.stdout, /'velmar-installer --uninstall' as ada before removing the package/);
      } else {
        assert.equal(r.stdout, "", `${arg}, installed: ${installed}`);
      }
    }

    // Without a display: --version and --help answer and never touch GTK.
    const env = { ...process.env, DISPLAY: "", WAYLAND_DISPLAY: "" };
    const version = run(bin, ["--version"], { env });
    assert.equal(version.status, 0, version.stderr);
    assert.match(version.stdout, /\d+\.\d+\.\d+/);
    assert.match(version.stdout, /^Release manifests: (signed by [0-9A-F]+(, [0-9A-F]+)*|unsigned .*)$/m);
    const help = run(bin, ["--help"], { env });
    assert.equal(help.status, 0, help.stderr);
    assert.match(help.stdout, /--headless/);
    // The release tool comes with it, for release engineers.
    const releaseTool = join(root, "usr/bin/velmar-release");
    assert.equal(statSync(releaseTool).mode & 0o777, 0o755);
    const releaseHelp = run(releaseTool, ["--help"], { env });
    assert.equal(releaseHelp.status, 0, releaseHelp.stderr);
    assert.match(releaseHelp.stdout, /--sign-key FILE/);

    // The unpacked binary serves its own page: detection against a loopback manifest ends
    // on Welcome.
    // Signed as the demo release is, when the build trusts its demo key.
    const key = JSON.parse(readFileSync(join(releaseDir(), "releases.json"), "utf8")).signing_key;
    const text = JSON.stringify({ version: "1.0.0", platforms: {} });
    const signature = key ? minisignSign(key, text) : null;
    const server = createServer((req, res) => {
      if (req.url === "/studio/manifest.json.minisig" && signature) return res.end(signature);
      if (req.url !== "/studio/manifest.json") return res.writeHead(404).end();
      res.writeHead(200, { "content-type": "application/json" });
      res.end(text);
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const saved = process.env.VELMAR_INSTALLER_BIN;
    process.env.VELMAR_INSTALLER_BIN = bin;
    let s;
    try {
      s = await Session.start({
        env: { VELMAR_MANIFEST_URL_OVERRIDE: `http://127.0.0.1:${server.address().port}/studio/manifest.json` },
      });
      assert.match(await s.text(await s.find('[data-step="welcome"]')), /Welcome to Velmar Studio/);
    } finally {
      await s?.close();
      process.env.VELMAR_INSTALLER_BIN = saved;
      server.close();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

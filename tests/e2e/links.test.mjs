// New-window links leave the installer for the desktop's default browser; the window
// itself never navigates away. A fake browser registered through XDG records each URL.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";

function fakeBrowser() {
  const dir = mkdtempSync(join(tmpdir(), "velmar-e2e-browser-"));
  const log = join(dir, "opened.txt");
  const script = join(dir, "browser.sh");
  writeFileSync(script, `#!/bin/sh\necho "$1" >> "${log}"\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(dir, "data/applications"), { recursive: true });
  mkdirSync(join(dir, "config"), { recursive: true });
  writeFileSync(
    join(dir, "data/applications/fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${script} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n",
  );
  writeFileSync(
    join(dir, "config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n" +
      "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n",
  );
  return {
    env: { XDG_DATA_HOME: join(dir, "data"), XDG_CONFIG_HOME: join(dir, "config"), XDG_DATA_DIRS: `${join(dir, "data")}:/usr/local/share:/usr/share` },
    opened: () => (existsSync(log) ? readFileSync(log, "utf8").trim().split("\n") : []),
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  };
}

async function until(check, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

test("new-window and modified clicks open in the default browser, plain ones do nothing", async () => {
  const browser = fakeBrowser();
  const s = await Session.start({
    env: { ...browser.env, VELMAR_MANIFEST_URL_OVERRIDE: "http://127.0.0.1:9/studio/manifest.json" },
  });
  try {
    await s.find('[data-testid="detect-error"]');
    await s.script(`
      document.body.insertAdjacentHTML("beforeend",
        '<a id="blank" href="https://example.com/keys" target="_blank">a</a>' +
        '<a id="plain" href="https://example.com/plain">b</a>' +
        '<a id="js" href="javascript:void 0" target="_blank">c</a>' +
        '<a id="mail" href="mailto:support@example.com" target="_blank">d</a>' +
        // Image-map areas are links too, and so is an SVG <a>, whose attributes are not strings.
        '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" usemap="#m" width="40" height="20">' +
        '<map name="m"><area id="area" shape="rect" coords="0,0,40,20" href="https://example.com/area" target="_blank">' +
        '<area id="area-plain" shape="rect" coords="0,0,1,1" href="https://example.com/area-plain"></map>' +
        '<svg width="40" height="20"><a id="svg" href="https://example.com/svg" target="_blank">' +
        '<rect width="40" height="20"/></a></svg>' +
        // The nearest link decides: a span inside a link counts as a click on it.
        '<a href="https://example.com/inner" target="_blank"><span id="inner">e</span></a>');
    `);
    for (const id of ["blank", "plain", "js", "mail"]) await s.click(await s.find(`#${id}`));
    // Dispatched rather than clicked: areas and SVG shapes have no box WebDriver can click.
    for (const id of ["area", "area-plain", "svg", "inner"])
      await s.script(`(document.getElementById("${id}").querySelector("rect") ?? document.getElementById("${id}"))
        .dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0 }))`);
    // A Control-click on a plain link counts as a new-window request.
    await s.script(`document.getElementById("plain").dispatchEvent(
      new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ctrlKey: true }))`);

    assert.ok(await until(() => browser.opened().length >= 6), `opened: ${browser.opened()}`);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(browser.opened().sort(), [
      "https://example.com/area",
      "https://example.com/inner",
      "https://example.com/keys",
      "https://example.com/plain",
      "https://example.com/svg",
      "mailto:support@example.com",
    ]);
    assert.match(await s.script("return location.href"), /^velmar:\/\/app\//);
  } finally {
    await s.close();
    browser.cleanup();
  }
});

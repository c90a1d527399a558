// Every screen and state of the wizard in the real window, light and dark: each must fit
// the 640 × 520 window without being cut off. With VELMAR_SCREENSHOT_DIR set, each state is
// also saved as a PNG for a person to look at.
//
// The native side is scripted (scripted_host.mjs): a test machine has no running product,
// no launcher health stream and no failing download server.
//
//   VELMAR_INSTALLER_BIN=build/release/velmar-installer VELMAR_SCREENSHOT_DIR=/tmp/shots \
//     xvfb-run -a -s "-screen 0 1280x800x24" node --test tests/e2e/screens.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { Session } from "./webdriver.mjs";
import { ScriptedHost } from "./scripted_host.mjs";

const HOME = "/home/ada/.velmar/local";
const DIGEST = "3f9a1c0d2b7e" + "4c".repeat(26);
const ARCHIVE_URL = "https://download.velmar.studio/studio/1.4.2/velmar-studio-linux-x64.tar.zst";
const LONG_DOWNLOAD_ERROR =
  "Download failed after 6 attempts: HTTP request failed: error sending request for url " +
  `(${ARCHIVE_URL}): operation timed out after 30 s without data`;
const LONG_TOOL_ERROR =
  "Claude Code installer failed: curl: (6) Could not resolve host: claude.ai; the installer " +
  "exited with status 6 after 30 s. Check your network connection or proxy settings.";

function detection({ installed = null, running = false, key = false, extra = {} } = {}) {
  return {
    fetch_manifest: {
      ok: { version: "1.4.2", platforms: { "linux-x64": { url: ARCHIVE_URL, sha256: DIGEST, size: 187_654_321 } } },
    },
    read_installed: { ok: installed && { version: installed, installed_at: "2025-03-07T14:05:09Z" } },
    check_running_processes: { ok: running },
    env_file_has_provider_key: { ok: key },
    claim_install_lock: { ok: null },
    launcher_installed: { ok: installed !== null },
    settle_installation: { ok: [] },
    read_rollback: { ok: { previous: null, rolled_back_from: null } },
    current_platform: { ok: "linux-x64" },
    create_desktop_entry: { ok: "/home/ada/.local/share/applications/velmar-studio.desktop" },
    install_dir: { ok: HOME },
    "path.temp_dir": { ok: "/tmp" },
    "event.listen": { ok: null },
    "event.unlisten": { ok: null },
    ...extra,
  };
}

const svc = (name, status) => ({ name, status, since_secs: 4 });
const snapshot = (services, all_healthy = false, shutting_down = false) => ({
  kind: "snapshot",
  uptime_secs: 42,
  services,
  all_healthy,
  shutting_down,
});
const FIVE = (velmar, tunnel) => [
  svc("nats-server", "healthy"),
  svc("velmar", velmar),
  svc("link", "healthy"),
  svc("webhook-tunnel", tunnel),
  svc("playground", "healthy"),
];

/**
 * What would be cut off or need scrolling: the page scrolling, a screen whose content is
 * taller or wider than the window, or an element reaching outside the window that is not
 * inside a scrolling box of its own.
 */
function layoutProblems() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const problems = [];
  const page = document.scrollingElement;
  if (page.scrollHeight > H || page.scrollWidth > W) problems.push(`page ${page.scrollWidth}x${page.scrollHeight}`);
  const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${el.textContent.trim().slice(0, 40)}"`;
  for (const el of document.querySelectorAll(".screen")) {
    if (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1) {
      problems.push(`screen content ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
    }
  }
  const clipped = (el) => {
    for (let p = el.parentElement; p && p.id !== "app"; p = p.parentElement) {
      if (getComputedStyle(p).overflow !== "visible") return true;
    }
    return false;
  };
  for (const el of document.querySelectorAll("#app *")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || clipped(el)) continue;
    if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
      problems.push(`${name(el)} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
    // Text wider than its own box spills over its neighbours.
    const style = getComputedStyle(el);
    if (style.display !== "inline" && style.overflowX === "visible" && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) {
      problems.push(`${name(el)} overflows its box by ${el.scrollWidth - el.clientWidth}px`);
    }
  }
  return problems;
}

/**
 * What would make a row of buttons look broken: buttons of one row on two lines, a label
 * wrapped inside its button, or a label that comes within a few pixels of its button's edge.
 */
function actionRowProblems() {
  const problems = [];
  for (const row of document.querySelectorAll(".actions")) {
    const buttons = [...row.children].filter((b) => b.tagName === "BUTTON" && b.getBoundingClientRect().width > 0);
    const label = (b) => b.textContent.trim();
    const tops = new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top)));
    if (tops.size > 1) problems.push(`buttons on ${tops.size} lines: ${buttons.map(label).join(" | ")}`);
    for (const b of buttons) {
      const box = b.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(b);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1) problems.push(`"${label(b)}" wraps`);
      const text = range.getBoundingClientRect();
      if (text.left - box.left < 8 || box.right - text.right < 8) problems.push(`"${label(b)}" reaches its edge`);
    }
  }
  return problems;
}

async function waitForText(s, text, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await s.script("return document.body.innerText.replace(/\\s+/g, ' ')")).includes(text)) {
    if (Date.now() > deadline) throw new Error(`never shown: ${text}\n${await s.script("return document.body.innerText")}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitFor(s, source, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await s.script(source))) {
    if (Date.now() > deadline) throw new Error(`never true: ${source}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function button(s, label) {
  await waitForText(s, label);
  return s.findByText("button", label, { timeoutMs: 2000 });
}

async function type(s, css, text) {
  const el = await s.find(css);
  await s.cmd("POST", `/element/${el}/value`, { text });
}

for (const theme of ["light", "dark"]) {
  test(`every screen fits the window (${theme})`, { timeout: 240000 }, async () => {
    // An English system, where the count of unpacked files reads 12,345.
    const env = { VELMAR_MANIFEST_URL_OVERRIDE: "http://127.0.0.1:9/studio/manifest.json", LANG: "en_US.UTF-8" };
    if (theme === "dark") env.GTK_THEME = "Adwaita:dark";
    const s = await Session.start({ env });
    const host = new ScriptedHost(s);
    const checked = [];

    /**
     * Lets the state settle (animations of the bar take 0.3 s), saves a picture (first, so that
     * a state that fails can be looked at) and checks it.
     */
    async function shot(name, text) {
      if (text) await waitForText(s, text);
      await new Promise((r) => setTimeout(r, 450));
      await s.screenshot(`${name}-${theme}`);
      const problems = await s.script(`return [...(${layoutProblems})(), ...(${actionRowProblems})()]`);
      assert.deepEqual(problems, [], `${name} (${theme})`);
      const scheme = await s.script("return matchMedia('(prefers-color-scheme: dark)').matches");
      assert.equal(scheme, theme === "dark", `${name}: colour scheme`);
      checked.push(name);
    }

    try {
      // The window's own start against the real host, before the script takes over.
      await s.find('[data-testid="detect-error"]');
      await shot("detect-error", "Could not find the release to install");

      await host.start({});
      await shot("detecting", "Checking installation…");

      await host.start(
        detection({
          extra: {
            fetch_manifest: {
              err: "Manifest fetch failed: Failed to connect to download.velmar.studio port 443 after 10002 ms: Timeout was reached",
            },
          },
        }),
      );
      await shot("detect-error-long", "You can continue with a fresh installation.");

      // A release that cannot be trusted: no fresh installation offered, Exit or Check Again.
      await host.start(
        detection({
          installed: "1.0.0",
          extra: {
            fetch_manifest: {
              err: "Manifest signature invalid: signature does not match the signed data (key 8BC0F7337B784B1B)",
            },
          },
        }),
      );
      await shot("detect-error-untrusted", "the release server's answer cannot be trusted");

      // Welcome in every mode and running state.
      await host.start(detection());
      await shot("welcome-fresh", "Welcome to Velmar Studio");
      await host.start(detection({ installed: "1.4.2", running: true, extra: { stop_running_launcher: { err: "Failed to stop the launcher: it did not exit within 35 s" } } }));
      await s.click(await button(s, "Reinstall"));
      await shot("welcome-current-running-stop-failed", "Could not stop the running Studio");
      // A fresh installation stops a running Studio once the agreement is accepted.
      await host.start(detection({ running: true, extra: { stop_running_launcher: { err: "Failed to stop the launcher: it did not exit within 35 s" } } }));
      await s.click(await button(s, "Install"));
      await s.script(`const el = document.querySelector('[aria-label="License text"]');
        el.scrollTop = el.scrollHeight;`);
      await waitFor(s, "return !document.querySelector('.license button').disabled");
      await s.click(await button(s, "Accept & Continue"));
      await shot("license-running-stop-failed", "Could not stop the running Studio");
      await host.start(detection({ installed: "1.2.0" }));
      await shot("welcome-update", "Update Available");
      await host.start(detection({ installed: "1.2.0", running: true }));
      await s.click(await button(s, "Update Studio"));
      await shot("welcome-update-stopping", "Stopping Studio…");
      await host.start(detection({ installed: "1.4.2" }));
      await shot("welcome-current", "You're up to date");
      await host.start(detection({ installed: "1.4.2", running: true }));
      await shot("welcome-current-running", "Reinstalling will stop it briefly.");

      // A fresh installation from the agreement to the running product.
      await host.start(detection());
      await s.click(await button(s, "Install"));
      await shot("license", "Please scroll to the bottom to continue");
      await s.script(`const el = document.querySelector('[aria-label="License text"]');
        el.scrollTop = el.scrollHeight;`);
      await waitFor(s, "return !document.querySelector('.license button').disabled");
      await shot("license-end");

      await s.click(await button(s, "Accept & Continue"));
      await shot("api-keys", "Pick an AI provider");
      await s.script(`const el = document.getElementById('provider');
        el.value = 'groq'; el.dispatchEvent(new Event('change'));`);
      await type(s, "#api-key", "sk-ant-api03-x");
      await shot("api-keys-mismatch", "Heads up: keys for Groq usually start with");
      await host.set("write_env_file", { err: "Failed to write .env file: Permission denied (os error 13)" });
      await s.click(await button(s, "Continue"));
      await shot("api-keys-save-failed", "Permission denied");

      await host.set("write_env_file", { ok: `${HOME}/.env` });
      await host.set("env_file_has_provider_key", { ok: true });
      await s.click(await button(s, "Continue"));
      await host.waitForCall("download_file");
      await host.send("download_file", [{ type: "progress", downloaded: 79_123_456, total: 187_654_321, bytes_per_sec: 6_543_210 }]);
      await shot("download-progress", "Downloading version 1.4.2…");
      // No byte for 5 s: the line says the server is silent.
      await shot("download-waiting", "Waiting for the server…");
      await host.send("download_file", [{ type: "retrying", attempt: 2, max_attempts: 5, delay_secs: 4, error: "stalled" }]);
      await shot("download-retrying", "Retry 2 of 5 in 4 s");
      await host.send("download_file", [{ type: "error", message: LONG_DOWNLOAD_ERROR }]);
      await host.fail("download_file", LONG_DOWNLOAD_ERROR);
      await shot("download-failed", "Try Again");

      await host.set("delete_partial", { ok: null });
      await host.set("download_file", { records: [{ type: "progress", downloaded: 187_654_321, total: 187_654_321, bytes_per_sec: 0 }, { type: "done" }], ok: null });
      await s.click(await button(s, "Try Again"));
      await host.waitForCall("verify_sha256");
      await shot("download-verifying", "Verifying checksum…");

      await host.reply("verify_sha256", true);
      await host.waitForCall("extract_archive");
      await host.send("extract_archive", [{ type: "progress", entries_done: 12345 }]);
      await shot("install-extracting", "Unpacking… 12,345 files");

      await host.set("ensure_claude_code", { err: LONG_TOOL_ERROR });
      await host.set("ensure_agent_browser_chrome", { ok: null });
      await host.reply("extract_archive", null);
      await host.waitForCall("prewarm_agent_sdk");
      await host.emit("prewarm:progress", " Downloading cpython-3.12.7-linux-x86_64-gnu (download) (30.4MiB) from the Python build mirror");
      await shot("install-tools", "Setting up tools…");

      await host.set("write_installed", { ok: null });
      await host.set("launch_studio", { ok: null });
      await host.reply("prewarm_agent_sdk", { uv_path: `${HOME}/bin/uv`, sdk_version: "0.1.5", warmed: true });
      await host.waitForCall("wait_for_services");
      await shot("launch-connecting", "Connecting to the launcher.");
      await host.send("wait_for_services", [{ kind: "connecting" }, { kind: "connected" }, snapshot(FIVE("starting", "starting"))]);
      await shot("launch-waiting", "First boot can take 30–60 seconds.");
      await host.send("wait_for_services", [{ kind: "soft-deadline" }]);
      await shot("launch-long-wait", "Still starting up…");
      await host.send("wait_for_services", [{ kind: "timeout", stuck: ["velmar", "webhook-tunnel"], playground_healthy: true }]);
      await shot("launch-timeout-open-anyway", "Open anyway");
      await host.send("wait_for_services", [snapshot(FIVE("failed", "starting")), { kind: "timeout", stuck: ["velmar", "webhook-tunnel"], playground_healthy: true }]);
      await shot("launch-timeout-exit", "Waiting on: Velmar daemon, Webhook tunnel.");
      // No file manager to show the folder: its path is shown instead.
      await host.set("opener.open_path", { err: "Failed to open path: no application is registered for folders" });
      await s.click(await button(s, "View logs"));
      await shot("launch-timeout-logs-note", "The logs are in");
      await host.send("wait_for_services", [snapshot(FIVE("healthy", "healthy"), true)]);
      await shot("launch-ready", "Velmar Studio is ready");

      // Failures on the way, each from an up-to-date installation.
      await host.start(detection({ installed: "1.4.2", extra: { current_platform: { ok: "unsupported" } } }));
      await s.click(await button(s, "Reinstall"));
      await shot("download-unresolved", "Could not resolve download");

      await host.start(
        detection({
          installed: "1.4.2",
          extra: {
            download_file: { ok: null },
            verify_sha256: { ok: true },
            extract_archive: { err: "Failed to extract archive: Truncated tar archive: 12 bytes missing at entry velmar-studio/lib/python3.12/site-packages/velmar_agent_sdk/__init__.py" },
          },
        }),
      );
      await s.click(await button(s, "Reinstall"));
      await shot("install-failed", "Installation failed");

      await host.start(detection({ installed: "1.4.2" }));
      await s.click(await button(s, "Launch Studio"));
      await shot("launch-missing-key", "API key missing");

      const launched = { installed: "1.4.2", key: true };
      await host.start(detection({ ...launched, extra: { launch_studio: { err: "Launcher did not write its pid file within 15 s; see the log in ~/.velmar/local/logs/launcher-stdout.log" } } }));
      await s.click(await button(s, "Launch Studio"));
      await shot("launch-failed", "Could not start Studio");

      await host.start(detection({ ...launched, extra: { launch_studio: { ok: null }, wait_for_services: { records: [{ kind: "connecting" }, { kind: "unreachable", reason: "The launcher did not answer on 127.0.0.1:5199 within 20 s." }], ok: null } } }));
      await s.click(await button(s, "Launch Studio"));
      await shot("launch-unreachable", "Could not connect to Studio launcher");

      await host.start(detection({ ...launched, extra: { launch_studio: { ok: null }, wait_for_services: { records: [{ kind: "connected" }, snapshot(FIVE("healthy", "healthy"), true, true), { kind: "shutting-down" }], ok: null } } }));
      await s.click(await button(s, "Launch Studio"));
      await shot("launch-shutting-down", "Studio is shutting down");

      // An update that fetches only the changed files counts them against the whole archive.
      const withChanges = {
        url: ARCHIVE_URL,
        sha256: DIGEST,
        size: 187_654_321,
        index: { url: ARCHIVE_URL.replace(".tar.zst", ".index"), sha256: DIGEST, size: 412_345 },
        pack: { url: ARCHIVE_URL.replace(".tar.zst", ".pack"), size: 201_234_567 },
      };
      await host.start(
        detection({
          installed: "1.2.0",
          key: true,
          extra: { fetch_manifest: { ok: { version: "1.4.2", platforms: { "linux-x64": withChanges } } } },
        }),
      );
      await s.click(await button(s, "Update Studio"));
      await host.waitForCall("delta_update");
      await host.send("delta_update", [{ type: "progress", downloaded: 1_234_567, total: 3_456_789, bytes_per_sec: 2_345_678 }]);
      await shot("download-changes", "of changes instead of");

      // Another installer holds the lock: nothing is looked at until it has finished.
      await host.start(detection({ extra: { claim_install_lock: { ok: "Another installer is working (pid 4242)" } } }));
      await shot("installer-busy", "Check Again");

      // A start that failed right after an update offers the kept version.
      await host.start(
        detection({
          ...launched,
          extra: {
            read_rollback: { ok: { previous: "1.3.0", rolled_back_from: null } },
            launch_studio: { err: "Launcher exited with status 1 before it was ready; see ~/.velmar/local/logs/launcher-stdout.log" },
          },
        }),
      );
      await s.click(await button(s, "Launch Studio"));
      await shot("launch-failed-go-back", "Go back to 1.3.0");

      // The time-out of an update whose service failed: four buttons, going back the primary.
      await host.start(
        detection({
          ...launched,
          extra: {
            read_rollback: { ok: { previous: "1.3.0", rolled_back_from: null } },
            launch_studio: { ok: null },
            wait_for_services: {
              records: [{ kind: "connected" }, snapshot(FIVE("failed", "starting")), { kind: "timeout", stuck: ["velmar", "webhook-tunnel"], playground_healthy: true }],
              ok: null,
            },
          },
        }),
      );
      await s.click(await button(s, "Launch Studio"));
      await shot("launch-timeout-go-back", "Go back to 1.3.0");

      // Ready on a machine where no browser opens: the address is shown to copy.
      await host.start(
        detection({
          ...launched,
          extra: {
            launch_studio: { ok: null },
            playground_url: { ok: "http://127.0.0.1:5173/" },
            "opener.open_url": { err: "Failed to open URL: no application is registered for http" },
            wait_for_services: { records: [{ kind: "connected" }, snapshot(FIVE("healthy", "healthy"), true)], ok: null },
          },
        }),
      );
      await s.click(await button(s, "Launch Studio"));
      await s.click(await button(s, "Open in Browser"));
      await shot("launch-ready-open-failed", "Open this address yourself");

      // The primary button has the focus from the start; Tab moves it on and shows its ring.
      await host.start(detection({ installed: "1.4.2" }));
      await button(s, "Reinstall");
      await waitFor(s, "return document.activeElement.textContent.trim() === 'Reinstall'");
      const tab = { type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE004" }, { type: "keyUp", value: "\uE004" }] };
      await s.cmd("POST", "/actions", { actions: [tab] });
      const focus = await s.script(`const el = document.activeElement;
        return [el.textContent.trim(), el.matches(':focus-visible'), getComputedStyle(el).outlineStyle];`);
      assert.deepEqual(focus, ["Launch Studio", true, "solid"]);
      await shot("welcome-keyboard-focus");
      assert.equal(checked.length, new Set(checked).size);
    } finally {
      await s.close();
    }
  });
}

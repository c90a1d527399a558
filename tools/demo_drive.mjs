// Drives the installer window through a fresh install or an update of the demo release, as
// a user would, and saves a screenshot of every screen it passes. Run by scripts/demo under
// Xvfb; the environment (sandbox HOME and TMPDIR, manifest URL) is the caller's.
//
//   VELMAR_INSTALLER_BIN=… node tools/demo_drive.mjs SCREENSHOT_DIR [fresh|update]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../tests/e2e/webdriver.mjs";
import { clickButton, launchStage } from "../tests/e2e/road.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Not a real key: the demo release never uses it.
const DEMO_KEY = "sk-proj-demo-not-a-real-key-0000000000";

const dir = process.argv[2];
const roadName = process.argv[3] ?? "fresh";
if (!dir || !["fresh", "update"].includes(roadName)) {
  console.error("usage: demo_drive.mjs SCREENSHOT_DIR [fresh|update]");
  process.exit(2);
}
mkdirSync(dir, { recursive: true });

let shots = 0;
async function shoot(s, name) {
  // The window's picture lags the page by a frame or two: let it paint first.
  await s.cmd("POST", "/execute/async", {
    script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));",
    args: [],
  });
  await sleep(350);
  const path = join(dir, `${String(++shots).padStart(2, "0")}-${name}.png`);
  await s.screenshotTo(path);
  console.log(`  ${path}`);
}

/** Waits until the in-page condition `js` (an expression) holds. */
async function until(s, js, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await s.script(`return Boolean(${js})`))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const text = (css) => `document.querySelector(${JSON.stringify(css)})?.textContent ?? ""`;

const s = await Session.start({ env: {}, home: process.env.HOME });
let failed = false;
try {
  const welcome = await s.find('[data-step="welcome"]');
  await shoot(s, "welcome");
  if (roadName === "update") {
    // The update road: the stored key and the accepted agreement carry over.
    if (!/Update Available/.test(await s.text(welcome))) throw new Error("the welcome screen offers no update");
    await clickButton(s, "Update Studio");
  } else {
    await clickButton(s, "Install");

    await s.find('[data-step="license"]');
    await shoot(s, "license");
    await s.script(`const el = document.querySelector('[data-step="license"] .text'); el.scrollTop = el.scrollHeight;`);
    await clickButton(s, "Accept & Continue");

    await s.find('[data-step="api-keys"]');
    await s.click(await s.find('#provider option[value="openai"]'));
    await s.type(await s.find("#api-key"), DEMO_KEY);
    await shoot(s, "api-key");
    await clickButton(s, "Continue");
  }

  await s.find('[data-step="download"]');
  await until(s, `/^[1-9]\\d*%/.test(${text('[data-testid="download-status"]')})`, "download progress");
  await sleep(600);
  await shoot(s, "download");

  await s.find('[data-step="extract"]', { timeoutMs: 60000 });
  await until(s, `${text('[data-step="extract"] h1')} === "Setting up tools…"`, "the tools");
  await shoot(s, "install");

  await launchStage(s, "waiting", 60000);
  await until(s, `document.querySelectorAll('[data-testid="service-rows"] li').length > 0`, "service rows");
  await shoot(s, "launch");

  await launchStage(s, "ready", 60000);
  await shoot(s, "ready");
} catch (err) {
  failed = true;
  console.error(`demo: ${err.message}`);
  try {
    await shoot(s, "failure");
  } catch {}
} finally {
  await s.close();
}
process.exit(failed ? 1 : 0);

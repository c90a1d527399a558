// A fresh installation of the demo release by keyboard alone: key presses through WebDriver,
// never a click and never a Tab. Each screen starts with the focus where its first Enter
// (or the key typed) belongs.
import assert from "node:assert/strict";
import { launchStage, road, test } from "./road.mjs";

const KEY = { enter: "\uE007", end: "\uE010" };
// A made-up key of the Anthropic form.
const ANTHROPIC_KEY = `sk-ant-api03-e2e${Date.now().toString(36)}`;

/** Presses each key (a WebDriver key value or one character) in turn. */
function press(s, keys) {
  const actions = [...keys].flatMap((value) => [
    { type: "keyDown", value },
    { type: "keyUp", value },
  ]);
  return s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

/** The focused element, named as a user would: its label, its text or its id. */
const FOCUSED = `const el = document.activeElement;
  if (!el || el === document.body) return "nothing";
  return el.getAttribute("aria-label") || el.textContent.trim() || "#" + el.id;`;

async function focusOn(s, name, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let now;
  while ((now = await s.script(FOCUSED)) !== name) {
    if (Date.now() > deadline) throw new Error(`the focus is on ${now}, not on ${name}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("a fresh install by keyboard alone: Enter works on every screen without a Tab", async () => {
  await road("keyboard", { version: "2.0.0", format: "tar.zst" }, async ({ open }) => {
    const s = await open();
    await s.find('[data-step="welcome"]');
    await focusOn(s, "Install");
    await press(s, KEY.enter);

    await s.find('[data-step="license"]');
    await focusOn(s, "License text");
    await press(s, KEY.end);
    await s.script(`return new Promise((r) => setTimeout(r, 300))`);
    assert.ok(await s.enabled(await s.findByText("button", "Accept & Continue")), "End read the agreement to its end");
    await press(s, KEY.enter);

    await s.find('[data-step="api-keys"]');
    await focusOn(s, "#api-key");
    await press(s, ANTHROPIC_KEY);
    await press(s, KEY.enter);

    await s.find('[data-step="download"]');
    await launchStage(s, "ready", 120000);
    await focusOn(s, "Open in Browser");
    await s.screenshot("keyboard-ready");
  });
});

// An update whose Studio never becomes healthy, undone in the real window: "Go back to 1.0.0"
// pressed with the keyboard puts 1.0.0 back with the user's current settings and starts it.
import assert from "node:assert/strict";
import { appendFileSync, existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { brokenRelease, clickButton, isLauncher, launchStage, preinstall, readLauncherPid, road, test } from "./road.mjs";

const KEY = { enter: "\uE007" };

function press(s, keys) {
  const actions = [...keys].flatMap((value) => [
    { type: "keyDown", value },
    { type: "keyUp", value },
  ]);
  return s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

const FOCUSED = `const el = document.activeElement;
  return el && el !== document.body ? el.textContent.trim() : "nothing";`;

test("Go back to 1.0.0, pressed with the keyboard after a never-healthy update, brings 1.0.0 back healthy", async () => {
  await road("rollback", { root: brokenRelease(), version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "1.0.0", "tar.gz");
    const s = await ctx.open({ VELMAR_AUTOMATION_HEALTH_DEADLINES_MS: "1500,4000" });
    await clickButton(s, "Update Studio");
    await launchStage(s, "timeout", 60000);
    assert.ok(existsSync(join(sb.installDir, "share", "release-notes-2.0.0.txt")), "2.0.0 was installed");
    const broken = readLauncherPid(sb);
    // The user changed a setting after the update: it must survive going back.
    appendFileSync(join(sb.installDir, ".env"), "AFTER_UPDATE=kept\n");

    // The way back is the time-out view's primary action: the focus is on it once the kept
    // version is known, so Enter takes it.
    const shown = Date.now() + 10000;
    while ((await s.script(FOCUSED)) !== "Go back to 1.0.0" && Date.now() < shown) await new Promise((r) => setTimeout(r, 50));
    assert.equal(await s.script(FOCUSED), "Go back to 1.0.0");
    await press(s, KEY.enter);

    await launchStage(s, "ready", 60000);
    assert.match(await s.text(await s.find('[data-step="launch"] h1')), /Velmar Studio is ready/);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "1.0.0");
    assert.deepEqual(readdirSync(join(sb.installDir, "share")), ["release-notes-1.0.0.txt"]);
    assert.match(readFileSync(join(sb.installDir, ".env"), "utf8"), /^AFTER_UPDATE=kept$/m);
    // 2.0.0, set aside by the swap, is removed once 1.0.0 has started; nothing is kept.
    const deadline = Date.now() + 30000;
    while (readdirSync(join(sb.home, ".velmar")).length > 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(readdirSync(join(sb.home, ".velmar")).sort(), ["installer.lock", "local"], "nothing kept after going back");
    const pid = readLauncherPid(sb);
    assert.ok(pid && pid !== broken && isLauncher(pid), "1.0.0's launcher runs");
    assert.ok(!broken || !isLauncher(broken), "2.0.0's launcher was stopped");
    const log = readFileSync(join(sb.installDir, "logs", "installer.log"), "utf8");
    assert.match(log, /Kept 1\.0\.0 in /);
    assert.match(log, / rollback \d+ ms ok; Rolled back from 2\.0\.0 to 1\.0\.0/);
  });
});

// A launcher whose service fails: at the hard deadline the launch screen shows the time-out
// view with "Exit", which ends the installer, in the real window. The window's test set-up
// shortens the deadlines (the production ones are pinned by the native tests).
import assert from "node:assert/strict";
import { clickButton, launchStage, preinstall, road, test } from "./road.mjs";

test("a failed service leads to the time-out view, whose Exit ends the installer", async () => {
  await road("launch-failed-service", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "2.0.0");
    const s = await ctx.open({
      VELMAR_LAUNCHER_SCENARIO: "failed",
      VELMAR_LAUNCHER_FAILED_SERVICE: "webhook-tunnel",
      VELMAR_AUTOMATION_HEALTH_DEADLINES_MS: "1500,4000",
    });
    await clickButton(s, "Launch Studio");

    await launchStage(s, "waiting");
    await launchStage(s, "timeout", 20000);
    assert.equal(await s.text(await s.find('[data-step="launch"] h1')), "Some services are still starting");
    assert.match(await s.text(await s.find('[data-step="launch"]')), /Waiting on: Webhook tunnel\./);
    assert.deepEqual(await s.findAll('[data-step="launch"] .btn-primary'), [await s.findByText("button", "Exit")]);
    assert.deepEqual(
      (await s.script(`return [...document.querySelectorAll('[data-step="launch"] button')].map((b) => b.textContent.trim())`)),
      ["View logs", "Exit", "Wait 60s more"],
    );

    const installer = s.installerPid();
    // The window goes away under the click, so the driver may report the click as failed;
    // the installer ending is what tells.
    await s.click(await s.findByText("button", "Exit")).catch(() => {});
    assert.ok(await s.waitForExit(installer, 15000), "Exit ends the installer");
  });
});

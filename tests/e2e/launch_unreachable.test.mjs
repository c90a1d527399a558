// A launcher that starts but never opens its port: the launch screen gives up on it after
// the connection window, in the real window.
import assert from "node:assert/strict";
import { clickButton, isLauncher, launchStage, preinstall, readLauncherPid, road, test } from "./road.mjs";

test("a launcher whose port never opens shows Could not connect to Studio launcher", async () => {
  await road("launch-unreachable", { version: "2.0.0" }, async (ctx) => {
    const { sb, server } = ctx;
    await preinstall(sb, server, "2.0.0");
    // Well past the 20 s the health wait gives the launcher to answer.
    const s = await ctx.open({ VELMAR_LAUNCHER_PORT_DELAY: "120" });
    await clickButton(s, "Launch Studio");

    await launchStage(s, "unreachable", 40000);
    const screen = await s.find('[data-step="launch"]');
    assert.equal(await s.text(await s.find('[data-step="launch"] h1')), "Could not connect to Studio launcher");
    assert.match(await s.text(screen), /launcher unreachable after 20s/);
    await s.findByText("button", "View logs");
    // The launcher itself did start; it is only not answering.
    const pid = readLauncherPid(sb);
    assert.ok(pid && isLauncher(pid));
  });
});

// A release manifest whose signature does not match it stops the installer at detection, in
// the real window, before anything is downloaded.
import { test } from "node:test";
import assert from "node:assert/strict";
import { road, signatureSkip } from "./road.mjs";

test("a manifest with a bad signature shows the detection failure and downloads nothing", { skip: signatureSkip() }, async () => {
  await road("bad-signature", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { server } = ctx;
    assert.ok(server.signingKey, "the demo release is signed (a build with VELMAR_DEMO_SIGNING)");
    server.signature = "bad";

    const s = await ctx.open();
    const failure = await s.find('[data-testid="detect-error"]');
    const text = await s.text(failure);
    // Nothing is installed here; going on afresh would meet the same signature.
    assert.match(text, /Could not find the release to install/);
    assert.match(text, /Manifest signature invalid: signature does not match the signed data \(key [0-9A-F]{16}\)/);
    assert.match(text, /A fresh installation would stop at the same point/);
    assert.doesNotMatch(text, /Continue Anyway/);
    await s.screenshot("detect-error-bad-signature");

    const asked = server.requests.map((r) => r.path);
    assert.ok(asked.includes("/studio/manifest.json.minisig"), `requests: ${asked}`);
    assert.deepEqual(server.archiveRequests(), []);
  });
});

// A release server that misbehaves: the download still completes, or fails plainly and
// can be tried again, in the real window.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  MISMATCH,
  clickButton,
  freshToDownload,
  launchStage,
  marks,
  road,
  seen,
  test,
  verifiedThenInstalled,
} from "./road.mjs";

test("a download cut off twice and stalled once resumes where it stopped and completes", async () => {
  await road("download-drops-and-stall", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    const { size } = server.entry();
    const cuts = [Math.floor(size / 3), Math.floor(size / 4), 4096];
    server.addFaults({ drop: cuts[0] }, { drop: cuts[1] }, { stall: cuts[2] });

    const s = await ctx.open();
    await freshToDownload(s);
    // The stall costs the download's whole stall limit (30 s) before it is retried.
    await launchStage(s, "ready", 90000);

    const all = await marks(s);
    const notices = seen(all, "status").filter((t) => t.startsWith("Retry"));
    assert.deepEqual(notices, [
      "Retry 1 of 5 in 1 s",
      "Retry 2 of 5 in 2 s",
      "Retry 3 of 5 in 4 s",
    ]);
    assert.ok(verifiedThenInstalled(all), "the checksum was verified");
    assert.deepEqual(seen(all, "error"), []);

    // Each attempt asked for the rest of the file, and the last one got it.
    const asked = server.archiveRequests().map((r) => [r.range, r.status]);
    let at = 0;
    const expected = [];
    for (const cut of [...cuts, null]) {
      expected.push([at === 0 ? null : `bytes=${at}-`, at === 0 ? 200 : 206]);
      if (cut !== null) at += cut;
    }
    assert.deepEqual(asked, expected);
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
  });
});

test("a server that answers 503 twice and then ignores the resume range still yields the whole file", async () => {
  await road("download-503-and-no-range", { version: "2.0.0", format: "tar.zst" }, async (ctx) => {
    const { sb, server } = ctx;
    const cut = Math.floor(server.entry().size / 2);
    server.addFaults({ status: 503, times: 2 }, { drop: cut }, { ignoreRange: true });

    const s = await ctx.open();
    await freshToDownload(s);
    await launchStage(s, "ready");

    const all = await marks(s);
    assert.deepEqual(
      seen(all, "status").filter((t) => t.startsWith("Retry")),
      [
        "Retry 1 of 5 in 1 s",
        "Retry 2 of 5 in 2 s",
        "Retry 3 of 5 in 4 s",
      ],
    );
    assert.ok(verifiedThenInstalled(all), "the checksum was verified");
    // The whole file came back instead of the rest: it replaced the partial one.
    assert.deepEqual(
      server.archiveRequests().map((r) => [r.range, r.status]),
      [
        [null, 503],
        [null, 503],
        [null, 200],
        [`bytes=${cut}-`, 200],
      ],
    );
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
  });
});

test("a corrupted archive is reported as a checksum mismatch, and Try Again succeeds once the server is fixed", async () => {
  await road("download-corrupted", { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const { sb, server } = ctx;
    server.corrupt = true;

    const s = await ctx.open();
    await freshToDownload(s);
    const failure = await s.find('[data-testid="download-error"]', { timeoutMs: 30000 });
    assert.equal(await s.text(await s.find('[data-testid="download-error"] .error-body')), MISMATCH);
    assert.match(await s.text(failure), /^Download failed/);
    // Not the connection: the release or its manifest is the likelier cause.
    assert.equal(await s.text(await s.find('[data-testid="download-subtitle"]')), "Download failed.");
    assert.deepEqual(await s.findAll('[data-step="extract"]'), [], "nothing corrupted is installed");

    server.corrupt = false;
    await clickButton(s, "Try Again");
    await launchStage(s, "ready");

    const all = await marks(s);
    assert.ok(verifiedThenInstalled(all), "the second download was verified");
    // The corrupted file was thrown away: the second download starts from the beginning.
    assert.deepEqual(
      server.archiveRequests().map((r) => [r.range, r.status]),
      [
        [null, 200],
        [null, 200],
      ],
    );
    assert.equal(JSON.parse(readFileSync(join(sb.installDir, ".installed"), "utf8")).version, "2.0.0");
  });
});

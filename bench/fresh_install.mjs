// Times a scripted fresh install of the demo release in the real window, from the click on
// "Install" to "Velmar Studio is ready", split by phase. The phases are read from the times
// at which the page's screens changed (recorded inside the page, so no poll interval blurs
// them). Run through bench/fresh_install.sh.
//
//   node bench/fresh_install.mjs [RUNS]
import { freshToDownload, launchStage, marks, road } from "../tests/e2e/road.mjs";

const runs = Number(process.argv[2] ?? 3);

/** The time of the first mark after `from` that `match` accepts. */
function at(all, match, from = 0) {
  const m = all.find((x) => x.t >= from && match(x));
  if (!m) throw new Error(`no mark for ${match}`);
  return m.t;
}

async function once(i) {
  let result;
  await road(`bench-fresh-${i}`, { version: "2.0.0", format: "tar.gz" }, async (ctx) => {
    const s = await ctx.open();
    await s.find('[data-step="welcome"]');
    const clicked = Date.now();
    await freshToDownload(s);
    await launchStage(s, "ready", 120000);
    const all = await marks(s);
    const step = (name) => (x) => x.what === "step" && x.text === name;
    const download = at(all, step("download"));
    const verifying = at(all, (x) => x.what === "status" && x.text === "Verifying checksum…", download);
    const extract = at(all, step("extract"), verifying);
    const tools = at(all, (x) => x.what === "heading" && x.text === "Setting up tools…", extract);
    const launch = at(all, step("launch"), tools);
    const connecting = at(all, (x) => x.what === "stage" && x.text === "connecting", launch);
    const ready = at(all, (x) => x.what === "stage" && x.text === "ready", connecting);
    result = {
      total: ready - clicked,
      wizard: download - clicked,
      download: verifying - download,
      verification: extract - verifying,
      extraction: tools - extract,
      tools: launch - tools,
      launch: connecting - launch,
      health: ready - connecting,
      bytes: ctx.server.entry().size,
    };
  });
  return result;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

const results = [];
for (let i = 1; i <= runs; i++) {
  const r = await once(i);
  results.push(r);
  console.log(`run ${i}: ${Math.round(r.total)} ms`);
}
const labels = {
  total: 'click on "Install" to "ready"',
  wizard: "agreement and key screens (scripted clicks)",
  download: "download (platform, manifest, transfer)",
  verification: "verification (SHA-256)",
  extraction: "extraction",
  tools: "tools (Claude Code, agent-browser, uv pre-warm) and marker",
  launch: "launcher start (pid file)",
  health: "health wait (until every service is healthy)",
};
console.log(`\nfresh install of the demo release (${results[0].bytes} bytes), median of ${runs} runs:`);
console.log("(the stub uv pauses 4 × 0.3 s; the sample launcher reports its services healthy over 1 s)");
for (const [key, label] of Object.entries(labels)) {
  const values = results.map((r) => r[key]);
  console.log(`  ${label.padEnd(62)} ${String(Math.round(median(values))).padStart(6)} ms   (runs: ${values.map(Math.round).join(", ")})`);
}

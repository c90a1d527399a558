// The unattended road through a real proxy: squid on a loopback port of its own, the demo
// release served over https with a test CA, and https_proxy set. Every connection the
// installer makes to the release server must be a tunnel squid opened (its access log names
// each CONNECT); with no_proxy naming the server, squid sees none.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startReleaseServer } from "../e2e/release_server.mjs";
import {
  OPENAI_KEY,
  contractPortFree,
  freePort,
  makeSandbox,
  portAccepts,
  readLauncherPid,
  releaseDir,
  sandboxEnv,
  stopLauncher,
  test,
} from "../e2e/road.mjs";

const INSTALLER = process.env.VELMAR_INSTALLER_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A throw-away CA and a certificate it signed for 127.0.0.1, made by openssl. */
function makePki(dir) {
  writeFileSync(join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Velmar Proxy Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "server.ext", "-out", "server.pem");
  return {
    ca: join(dir, "ca.pem"),
    key: readFileSync(join(dir, "server.key")),
    cert: readFileSync(join(dir, "server.pem")),
  };
}

/** squid in the foreground on a free loopback port, with its config and logs in `dir`. */
async function startSquid(dir) {
  // squid started as root runs as its own user, which must be able to write its logs here.
  chmodSync(dir, 0o777);
  const port = await freePort();
  const conf = join(dir, "squid.conf");
  writeFileSync(
    conf,
    [
      `http_port 127.0.0.1:${port}`,
      "http_access allow all",
      "cache deny all",
      `access_log stdio:${join(dir, "access.log")}`,
      `cache_log ${join(dir, "cache.log")}`,
      `pid_filename ${join(dir, "squid.pid")}`,
      `coredump_dir ${dir}`,
      "cache_mem 8 MB",
      "netdb_filename none",
      "icp_port 0",
      "htcp_port 0",
      "shutdown_lifetime 0 seconds",
      "",
    ].join("\n"),
  );
  const child = spawn("squid", ["-N", "-f", conf], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((ok) => child.on("close", ok));
  for (let i = 0; i < 200 && !(await portAccepts(port)); i++) {
    if (child.exitCode !== null) break;
    await sleep(50);
  }
  if (!(await portAccepts(port))) {
    child.kill("SIGKILL");
    await exited;
    let log = "";
    try {
      log = readFileSync(join(dir, "cache.log"), "utf8");
    } catch {}
    throw new Error(`squid did not start on ${port}: ${err}\n${log}`);
  }
  return {
    url: `http://127.0.0.1:${port}`,
    /** The targets of the CONNECTs squid logged, in order. */
    connects() {
      let text = "";
      try {
        text = readFileSync(join(dir, "access.log"), "utf8");
      } catch {}
      return text
        .split("\n")
        .map((line) => line.trim().split(/\s+/))
        .filter((f) => f[5] === "CONNECT")
        .map((f) => ({ target: f[6], result: f[3] }));
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        const late = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(late);
      }
    },
  };
}

function run(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(INSTALLER, ["--headless", "--yes", "--provider", "openai"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, out, err }));
  });
}

test("the unattended road goes through an https proxy, and no_proxy bypasses it", async () => {
  await contractPortFree();
  const work = mkdtempSync(join(tmpdir(), "velmar-proxy-"));
  const squidDir = mkdtempSync(join(tmpdir(), "velmar-squid-"));
  const sandboxes = [];
  let squid = null;
  let server = null;
  try {
    const pki = makePki(work);
    squid = await startSquid(squidDir);
    server = await startReleaseServer({ root: releaseDir(), version: "2.0.0", format: "tar.zst", tls: { key: pki.key, cert: pki.cert } });
    const serverHost = new URL(server.origin).host;
    assert.ok(server.manifestUrl.startsWith("https://"));
    const road = async (name, proxyEnv) => {
      const sb = makeSandbox(`proxy-${name}`);
      sandboxes.push(sb);
      const launcherPort = await freePort();
      const before = server.requests.length;
      const r = await run(
        sandboxEnv(sb, {
          DISPLAY: undefined,
          WAYLAND_DISPLAY: undefined,
          VELMAR_API_KEY: OPENAI_KEY,
          VELMAR_MANIFEST_URL_OVERRIDE: server.manifestUrl,
          VELMAR_EXTRA_CA_CERTS: pki.ca,
          VELMAR_LAUNCHER_PORT: String(launcherPort),
          VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE: `http://127.0.0.1:${launcherPort}/api/launcher-health/stream`,
          ...proxyEnv,
        }),
      );
      const pid = readLauncherPid(sb);
      if (pid) await stopLauncher(pid);
      assert.equal(r.code, 0, `${name}: ${r.out}\n${r.err}`);
      assert.match(r.out, /Velmar Studio is ready/);
      const fetched = server.requests.slice(before).map((q) => q.path.split("?")[0]);
      // The signature too, where the installer checks one (a build without keys does not).
      const signature = server.signingKey ? ["/studio/manifest.json.minisig"] : [];
      for (const path of ["/studio/manifest.json", ...signature, server.entry().path.replace(/^\/?/, "/")])
        assert.ok(fetched.includes(path), `${name}: ${path} was fetched (${fetched.join(", ")})`);
      return fetched;
    };

    // Every TLS session the server accepts; through the proxy each is one of squid's tunnels.
    const counting = () => server.secureConnections;

    await road("through-squid", { https_proxy: squid.url });
    const throughSquid = counting();
    assert.ok(throughSquid >= 3, `at least the detection's and the download's manifest and the archive: ${throughSquid}`);
    // squid writes a tunnel's line when it closes: the installer has exited, so all are closed.
    let tunnels = [];
    for (let i = 0; i < 100; i++) {
      tunnels = squid.connects().filter((c) => c.target === serverHost);
      if (tunnels.length >= throughSquid) break;
      await sleep(100);
    }
    assert.equal(tunnels.length, throughSquid, `every connection to the server was a tunnel of squid's: ${JSON.stringify(squid.connects())}`);
    for (const t of tunnels) assert.match(t.result, /TUNNEL\/200/);

    await road("bypassed", { https_proxy: squid.url, no_proxy: "127.0.0.1" });
    assert.ok(counting() > throughSquid, "the bypassed road reached the server");
    await sleep(500);
    assert.equal(squid.connects().filter((c) => c.target === serverHost).length, tunnels.length, "no_proxy: squid saw nothing new");
  } finally {
    await server?.stop();
    await squid?.stop();
    for (const sb of sandboxes) rmSync(sb.root, { recursive: true, force: true });
    rmSync(work, { recursive: true, force: true });
    rmSync(squidDir, { recursive: true, force: true });
  }
});

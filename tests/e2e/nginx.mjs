// The demo release published again by velmar-release and served as it is by a real nginx on
// a free loopback port, with its own configuration, logs and temporary files in a scratch
// folder. Its access log records each request's URI, status, body bytes and Range header, so
// that a test can count what the server sent.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, portAccepts, releaseDir } from "./road.mjs";

/**
 * Publishes `versions` of the demo release (the node release server `server` knows its index
 * and key) with velmar-release into a folder under `scratch`, and starts nginx on it.
 * `extra` goes into the server block (e.g. "max_ranges 0;" for a server without ranges).
 * Resolves to { manifestUrl, out, sent(), stop() }; sent() lists the requests so far as
 * { uri, status, bytes, range } (range: the Range header, or null).
 */
export async function nginxRelease(scratch, server, versions, { extra = "" } = {}) {
  const work = mkdtempSync(join(scratch, "nginx-"));
  const out = join(work, "out");
  const port = await freePort();
  const base = `http://127.0.0.1:${port}/`;
  for (const v of versions) {
    const src = join(work, `src-${v}`);
    mkdirSync(src);
    execFileSync("bsdtar", ["-xf", join(releaseDir(), server.index.versions[v]["tar.zst"].path), "-C", src]);
    const sign = server.index.signing_key ? ["--sign-key", server.index.signing_key] : [];
    execFileSync(process.env.VELMAR_RELEASE_BIN, [
      src, "--version", v, "--platform", server.index.platform, "--base-url", base, "--out", out, ...sign,
    ]);
  }
  const conf = join(work, "nginx.conf");
  const log = join(work, "access.log");
  const temp = (name) => `${name}_temp_path ${join(work, name)};`;
  writeFileSync(
    conf,
    `daemon off; master_process off; worker_processes 1; pid ${join(work, "nginx.pid")};
error_log ${join(work, "error.log")};
events { worker_connections 64; }
http {
  log_format counted '$uri $status $body_bytes_sent $http_range';
  access_log ${log} counted;
  ${["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map(temp).join(" ")}
  default_type application/octet-stream;
  server { listen 127.0.0.1:${port}; root ${out}; ${extra} }
}
`,
  );
  const nginx = spawn("nginx", ["-p", `${work}/`, "-c", conf], { stdio: "ignore" });
  const exited = new Promise((resolve) => nginx.on("exit", resolve));
  const stop = async () => {
    nginx.kill();
    await exited;
  };
  for (let i = 0; i < 100 && !(await portAccepts(port)); i++) await new Promise((r) => setTimeout(r, 50));
  if (!(await portAccepts(port))) {
    await stop();
    let why = "";
    try {
      why = readFileSync(join(work, "error.log"), "utf8");
    } catch {}
    throw new Error(`nginx did not start listening: ${why}`);
  }
  return {
    manifestUrl: `${base}studio/manifest.json`,
    out,
    sent: () =>
      readFileSync(log, "utf8")
        .trim()
        .split("\n")
        .filter(Boolean)
        .map((line) => {
          const [uri, status, bytes, range] = line.split(" ");
          return { uri, status, bytes: Number(bytes), range: range === "-" ? null : range };
        }),
    stop,
  };
}

/** Body bytes nginx sent for URIs matching `pattern`. */
export function bytesSent(requests, pattern) {
  return requests.filter((r) => pattern.test(r.uri)).reduce((n, r) => n + r.bytes, 0);
}

/**
 * The regular files of a published version's file index: { path, size, sha256, offset, length }
 * (the index is one zstd frame of tab-separated lines after a first line naming the format).
 */
export function indexFiles(out, platform, version) {
  const file = join(out, "studio", version, `velmar-studio-${platform}-${version}.index`);
  const text = execFileSync("bsdcat", [file], { encoding: "utf8", maxBuffer: 64 << 20 });
  return text
    .split("\n")
    .slice(1)
    .map((line) => line.split("\t"))
    .filter((f) => f[0] === "f")
    .map(([, , size, sha256, offset, length, path]) => ({
      path,
      size: Number(size),
      sha256,
      offset: Number(offset),
      length: Number(length),
    }));
}

// A loopback release server for the demo release (tools/demo_release.py): serves the
// release folder with range requests, answers /studio/manifest.json for its own address,
// and misbehaves on request so that the installer's retries, resumption and checks can be
// watched in the real window. When the release was built with a signing key, every manifest
// it answers is signed with it (at /studio/manifest.json.minisig), as a release server's are.
//
// In a test:
//   const server = await startReleaseServer({ root, version: "2.0.0", format: "tar.zst" });
//   server.addFaults({ drop: 4096 }, { stall: 0 }, { status: 503, times: 2 }, { ignoreRange: true },
//                    { corrupt: true }, { length: 2 ** 52 });
//   server.corrupt = true;
//   server.signature = "bad";   // or "missing"; "good" by default
// From a shell (the demo):
//   node tests/e2e/release_server.mjs ROOT --port-file FILE [--version V] [--format F]
//        [--pace SECONDS] [--port N]
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { mkdtempSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync, renameSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, sep } from "node:path";
import { pathToFileURL } from "node:url";

const MANIFEST_PATH = "/studio/manifest.json";
const SIGNATURE_PATH = MANIFEST_PATH + ".minisig";

/**
 * A minisign signature file for `text` as the file manifest.json, made by the real minisign
 * with `key` (no password). Its trusted comment is minisign's own, "timestamp:…<TAB>file:…",
 * which the installer reads, unless `trustedComment` replaces it.
 */
export function minisignSign(key, text, trustedComment = null) {
  const dir = mkdtempSync(join(tmpdir(), "velmar-sign-"));
  try {
    const file = join(dir, "manifest.json");
    writeFileSync(file, text);
    const comment = trustedComment === null ? [] : ["-t", trustedComment];
    const r = spawnSync("minisign", ["-S", "-s", key, "-m", file, ...comment], {
      stdio: ["ignore", "ignore", "pipe"],
      timeout: 30000,
    });
    if (r.status !== 0) throw new Error(`minisign -S failed: ${r.stderr?.toString() ?? r.error}`);
    return readFileSync(file + ".minisig", "utf8");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * Faults, each used by one archive request, in the order added:
 *   { drop: n }        the answer's headers and n bytes of its body, then the connection is cut
 *   { stall: n }       the headers and n bytes, then nothing more until the client leaves
 *   { status: code }   that status with a short body (e.g. 503); `times` repeats any fault
 *   { ignoreRange: true }  the whole file with 200 even when a range was asked for
 *   { corrupt: true }  this answer's body with one byte changed, as `corrupt` does
 *   { length: n }      a 200 whose headers announce n bytes, then nothing (a size no disk holds)
 * `corrupt` (persistent): every archive is served with one byte changed in its middle, same
 * length, so that only its digest tells.
 */
export async function startReleaseServer({
  root,
  version,
  format,
  host = "127.0.0.1",
  port = 0,
  paceSecs = 0,
  // { key, cert } (PEM): serve https, and name https archive URLs in the manifest.
  tls = null,
} = {}) {
  const scheme = tls ? "https" : "http";
  const base = realpathSync(root);
  const index = JSON.parse(readFileSync(join(base, "releases.json"), "utf8"));
  const faults = [];
  const requests = [];
  const open = new Set();
  const cache = new Map();

  const state = {
    version: version ?? index.latest,
    format: format ?? index.manifest_format,
    corrupt: false,
    paceSecs,
    // "good": signed as served; "bad": signed, then one byte of the manifest changed;
    // "missing": no signature. Only when the release has a signing key.
    signature: "good",
    // The platform the manifest names its entry for.
    platform: index.platform,
    // The next this many manifest requests are answered 503 (a server briefly down).
    manifestFailures: 0,
  };
  const signingKey = index.signing_key ?? null;
  const signatures = new Map();

  function entry() {
    const byFormat = index.versions[state.version];
    if (!byFormat) throw new Error(`no version ${state.version} in the release`);
    const e = byFormat[state.format];
    if (!e) throw new Error(`no ${state.format} archive of ${state.version}`);
    return e;
  }

  /** The file under the release folder that `urlPath` names, or null; never outside it. */
  function fileFor(urlPath) {
    let decoded;
    try {
      decoded = decodeURIComponent(urlPath);
    } catch {
      return null;
    }
    if (decoded.includes("\0")) return null;
    const path = resolve(base, "." + decoded);
    if (!path.startsWith(base + sep)) return null;
    let real;
    try {
      real = realpathSync(path);
    } catch {
      return null;
    }
    if (!real.startsWith(base + sep) || !statSync(real).isFile()) return null;
    return real;
  }

  function body(file, corrupt) {
    let bytes = cache.get(file);
    if (!bytes) {
      bytes = readFileSync(file);
      cache.set(file, bytes);
    }
    if (!corrupt) return bytes;
    const copy = Buffer.from(bytes);
    copy[copy.length >> 1] ^= 0xff;
    return copy;
  }

  /** The single range `bytes=a-b` / `bytes=a-` / `bytes=-n` of a file of `size` bytes. */
  function parseRange(header, size) {
    const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
    if (!m || (m[1] === "" && m[2] === "")) return null;
    let first, last;
    if (m[1] === "") {
      first = Math.max(size - Number(m[2]), 0);
      last = size - 1;
    } else {
      first = Number(m[1]);
      last = m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1);
    }
    if (first >= size || first > last) return { unsatisfiable: true };
    return { first, last };
  }

  function send(res, bytes, fault, log) {
    const pace = state.paceSecs > 0 ? Math.max(1, Math.ceil(bytes.length / (state.paceSecs * 20))) : 0;
    let limit = bytes.length;
    if (fault?.drop !== undefined) limit = Math.min(fault.drop, bytes.length);
    if (fault?.stall !== undefined) limit = Math.min(fault.stall, bytes.length);
    let at = 0;
    const finish = () => {
      if (fault?.drop !== undefined) {
        // Cut the connection with the body unfinished.
        res.socket?.destroy();
      } else if (fault?.stall !== undefined) {
        // Nothing more; the client gives up when it stops waiting.
      } else {
        res.end();
      }
    };
    const step = () => {
      if (res.destroyed) return;
      const n = pace ? Math.min(pace, limit - at) : limit - at;
      const chunk = bytes.subarray(at, at + n);
      at += n;
      log.sent += n;
      if (at >= limit) {
        res.write(chunk, finish);
      } else if (pace) {
        res.write(chunk, () => setTimeout(step, 50));
      } else {
        res.write(chunk, step);
      }
    };
    if (limit === 0) finish();
    else step();
  }

  function serveFile(req, res, file, isArchive) {
    const fault = isArchive ? faults.shift() : undefined;
    const full = body(file, state.corrupt || Boolean(fault?.corrupt));
    const log = {
      method: req.method,
      path: req.url,
      range: req.headers.range ?? null,
      status: 0,
      sent: 0,
      fault: fault ?? null,
    };
    requests.push(log);

    if (fault?.status !== undefined) {
      log.status = fault.status;
      res.writeHead(fault.status, { "content-type": "text/plain", "retry-after": "1" });
      res.end(`${fault.status}: injected fault\n`);
      return;
    }
    if (fault?.length !== undefined) {
      log.status = 200;
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(fault.length) });
      // Nothing follows; the client leaves once it has read the headers.
      res.flushHeaders();
      return;
    }
    const range = req.headers.range && !fault?.ignoreRange ? parseRange(req.headers.range, full.length) : null;
    if (range?.unsatisfiable) {
      log.status = 416;
      res.writeHead(416, { "content-range": `bytes */${full.length}` });
      res.end();
      return;
    }
    const headers = {
      "content-type": "application/octet-stream",
      "accept-ranges": "bytes",
    };
    let bytes = full;
    if (range) {
      bytes = full.subarray(range.first, range.last + 1);
      headers["content-range"] = `bytes ${range.first}-${range.last}/${full.length}`;
      log.status = 206;
    } else {
      log.status = 200;
    }
    headers["content-length"] = String(bytes.length);
    res.writeHead(log.status, headers);
    if (req.method === "HEAD") {
      res.end();
      return;
    }
    send(res, bytes, fault, log);
  }

  function serveManifest(req, res) {
    if (state.manifestFailures > 0) {
      state.manifestFailures--;
      requests.push({ method: req.method, path: req.url, range: null, status: 503, sent: 0, fault: null });
      res.writeHead(503, { "content-type": "text/plain" }).end("unavailable\n");
      return;
    }
    requests.push({ method: req.method, path: req.url, range: null, status: 200, sent: 0, fault: null });
    const text = manifestText(req);
    res.writeHead(200, { "content-type": "application/json", "content-length": String(Buffer.byteLength(text)) });
    res.end(req.method === "HEAD" ? undefined : text);
  }

  function signedText(req) {
    const e = entry();
    const origin = `${scheme}://${req.headers.host ?? `${host}:${server.address().port}`}`;
    const manifest = {
      version: state.version,
      platforms: { [state.platform]: { url: `${origin}/${e.path}`, sha256: e.sha256, size: e.size } },
    };
    return JSON.stringify(manifest, null, 2);
  }

  /** The manifest as served: what was signed, or for a bad signature one byte off. */
  function manifestText(req) {
    const text = signedText(req);
    return state.signature === "bad" && signingKey ? text.replace(`"version": "`, `"version": " `) : text;
  }

  function serveSignature(req, res) {
    if (!signingKey || state.signature === "missing") {
      requests.push({ method: req.method, path: req.url, range: null, status: 404, sent: 0, fault: null });
      res.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
      return;
    }
    const text = signedText(req);
    let sig = signatures.get(text);
    if (!sig) {
      sig = minisignSign(signingKey, text);
      signatures.set(text, sig);
    }
    requests.push({ method: req.method, path: req.url, range: null, status: 200, sent: 0, fault: null });
    res.writeHead(200, { "content-type": "text/plain", "content-length": String(Buffer.byteLength(sig)) });
    res.end(req.method === "HEAD" ? undefined : sig);
  }

  const handle = (req, res) => {
    const path = (req.url ?? "/").split("?")[0];
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { allow: "GET, HEAD" }).end();
      return;
    }
    if (path === MANIFEST_PATH) {
      serveManifest(req, res);
      return;
    }
    if (path === SIGNATURE_PATH) {
      serveSignature(req, res);
      return;
    }
    const file = fileFor(path);
    if (!file) {
      requests.push({ method: req.method, path: req.url, range: null, status: 404, sent: 0, fault: null });
      res.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
      return;
    }
    serveFile(req, res, file, /\.(tar\.gz|tar\.zst|zip)$/.test(file));
  };
  const server = tls ? createTlsServer({ key: tls.key, cert: tls.cert }, handle) : createServer(handle);
  let secureConnections = 0;
  if (tls) server.on("secureConnection", () => secureConnections++);
  server.on("connection", (socket) => {
    open.add(socket);
    socket.on("close", () => open.delete(socket));
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(port, host, ok);
  });
  const origin = `${scheme}://${host}:${server.address().port}`;

  return {
    origin,
    manifestUrl: origin + MANIFEST_PATH,
    platform: index.platform,
    index,
    requests,
    /** The entry the manifest names now: { path, sha256, size }. */
    entry,
    /** Which version and format the manifest names from now on. */
    select({ version: v, format: f, platform: p }) {
      if (v) state.version = v;
      if (f) state.format = f;
      if (p) state.platform = p;
      entry();
    },
    addFaults(...list) {
      for (const f of list) for (let i = 0; i < (f.times ?? 1); i++) faults.push({ ...f, times: undefined });
    },
    /** The next `times` manifest requests are answered 503. */
    failManifest(times = 1) {
      state.manifestFailures = times;
    },
    /** Drops the faults not used yet: from now on every request is answered as it should. */
    clearFaults() {
      faults.length = 0;
    },
    get corrupt() {
      return state.corrupt;
    },
    set corrupt(on) {
      state.corrupt = Boolean(on);
    },
    /** The release's signing key (a path), or null when its manifests are unsigned. */
    signingKey,
    get signature() {
      return state.signature;
    },
    set signature(how) {
      if (!["good", "bad", "missing"].includes(how)) throw new Error(`signature: ${how}?`);
      state.signature = how;
    },
    /** How many TLS sessions the server has accepted (https only). */
    get secureConnections() {
      return secureConnections;
    },
    /** Requests for archives, in order. */
    archiveRequests: () => requests.filter((r) => /\.(tar\.gz|tar\.zst|zip)$/.test(r.path)),
    stop() {
      for (const socket of open) socket.destroy();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

async function main(argv) {
  const args = { root: null, portFile: null, version: undefined, format: undefined, paceSecs: 0, port: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--port-file") args.portFile = value();
    else if (a === "--version") args.version = value();
    else if (a === "--format") args.format = value();
    else if (a === "--pace") args.paceSecs = Number(value());
    else if (a === "--port") args.port = Number(value());
    else if (!a.startsWith("--") && args.root === null) args.root = a;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.root) throw new Error("usage: release_server.mjs ROOT [--port-file F] [--version V] [--format F] [--pace S]");
  const server = await startReleaseServer(args);
  if (args.portFile) {
    writeFileSync(args.portFile + ".tmp", new URL(server.origin).port + "\n");
    renameSync(args.portFile + ".tmp", args.portFile);
  }
  console.log(`release server: ${server.manifestUrl} (version ${args.version ?? server.index.latest}, ${server.entry().path.split("/").pop()})`);
  const stop = () => server.stop().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(`release server: ${e.message}`);
    process.exit(1);
  });
}

// Test fixtures made on the fly: release archives and loopback servers.
import { createServer } from "node:http";
import { gzipSync } from "node:zlib";

function header(name, size, type) {
  const h = Buffer.alloc(512);
  const field = (offset, length, text) => h.write(text, offset, length, "latin1");
  const octal = (offset, length, n) => field(offset, length, n.toString(8).padStart(length - 1, "0") + "\0");
  field(0, 100, name);
  octal(100, 8, type === "5" ? 0o755 : 0o644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  field(148, 8, "        ");
  field(156, 1, type);
  field(257, 8, "ustar\u000000");
  let sum = 0;
  for (const b of h) sum += b;
  field(148, 8, sum.toString(8).padStart(6, "0") + "\0 ");
  return h;
}

/** A .tar.gz of `entries`: {name, body} files (body a string) or {name, dir: true}. */
export function tarGz(entries) {
  const parts = [];
  for (const e of entries) {
    if (e.dir) {
      parts.push(header(e.name.endsWith("/") ? e.name : `${e.name}/`, 0, "5"));
      continue;
    }
    const body = Buffer.from(e.body ?? "");
    parts.push(header(e.name, body.length, "0"), body, Buffer.alloc((512 - (body.length % 512)) % 512));
  }
  parts.push(Buffer.alloc(1024));
  return gzipSync(Buffer.concat(parts));
}

/**
 * A server whose one file never finishes: it announces `size` bytes and then sends a little
 * every 100 ms. `closed()` resolves when the client has gone away.
 */
export async function slowServer(size = 100 * 1024 * 1024) {
  let onClosed;
  const closed = new Promise((resolve) => (onClosed = resolve));
  const timers = new Set();
  const server = createServer((req, res) => {
    res.writeHead(200, { "content-length": String(size), "content-type": "application/octet-stream" });
    const timer = setInterval(() => res.write(Buffer.alloc(1024, 7)), 100);
    timers.add(timer);
    res.on("close", () => {
      clearInterval(timer);
      timers.delete(timer);
      onClosed();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/release.tar.gz`,
    closed: () => closed,
    stop: () => {
      for (const t of timers) clearInterval(t);
      server.closeAllConnections();
      server.close();
    },
  };
}

// The page's tests run in a sandbox of their own: HOME, TMPDIR and the XDG folders point into
// a folder made for this run and removed after it, passed or failed, and what the runner's
// shell set for language or proxies is cleared. Nothing the tests (or the libraries under
// them) write reaches the home of whoever runs them, and no result depends on their locale.
// Set here, before the workers start, so that every worker inherits it.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PROXY = ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"];

export default function setup() {
  const root = mkdtempSync(join(tmpdir(), "velmar-page-tests-"));
  const home = join(root, "home");
  const tmp = join(root, "tmp");
  const runtime = join(root, "runtime");
  for (const dir of [home, tmp]) mkdirSync(dir);
  mkdirSync(runtime, { mode: 0o700 });
  for (const name of Object.keys(process.env)) {
    if (name.startsWith("XDG_") || name.startsWith("LC_") || PROXY.includes(name)) delete process.env[name];
  }
  delete process.env.LANGUAGE;
  // Numbers and dates are formatted as in the window, whose tests expect English.
  process.env.LANG = "C.UTF-8";
  process.env.HOME = home;
  process.env.TMPDIR = tmp;
  process.env.XDG_RUNTIME_DIR = runtime;
  return () => rmSync(root, { recursive: true, force: true });
}

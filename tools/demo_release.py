#!/usr/bin/env python3
"""Builds a demo release of Velmar Studio for the installer to fetch.

Each version is one folder holding its archive in every requested format and its own
manifest; the newest version's manifest is also the folder's main manifest:

  OUT/studio/manifest.json                                newest version
  OUT/studio/manifest.json.minisig                        its signature (with --sign-key)
  OUT/studio/VERSION/manifest.json                        that version
  OUT/studio/VERSION/manifest.json.minisig                its signature (with --sign-key)
  OUT/studio/VERSION/velmar-studio-PLATFORM-VERSION.EXT   EXT: tar.gz, tar.zst, zip
  OUT/studio/VERSION/velmar-studio-PLATFORM-VERSION.index, .pack   (with --release-tool)
  OUT/releases.json                                       index of all of it

An archive holds the sample launcher as `velmar-launcher`, stub `bin/uv` and
`bin/agent-browser` programs that play their part of the installation without fetching
anything, a README and a file only that version has (`share/release-notes-VERSION.txt`).
A version named in --never-healthy also ships `velmar-launcher.scenario` saying
"never-healthy": its launcher starts but its services never become healthy, a broken update
to go back from; one named in --failed says "failed": one of its services reports failed. With --pad-files N --pad-bytes B it also holds `share/pad/`, N files of incompressible
bytes adding up to B, in folders of 200: a release of realistic size for the benchmarks.

The manifests name their archives under --base-url. The loopback release server of the
tests and the demo ignores that and serves manifests for its own address from
releases.json (signing them with the key releases.json names); a static server (staging)
serves the folder as it is.

With --release-tool (the build passes velmar-release) the archives, the file index and
pack of each version and the manifests (with their index and pack) are velmar-release's;
without it, bsdtar makes the archives and the manifests name them alone.

With --sign-key (a minisign secret key without password, such as the demo key the build
makes), every manifest gets a detached minisign signature beside it, as a release does.
"""

import argparse
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

FORMATS = {
    # format: bsdtar options that write it
    "tar.gz": ["--format", "ustar", "-z", "--options", "gzip:!timestamp"],
    "tar.zst": ["--format", "ustar", "--zstd"],
    "zip": ["--format", "zip"],
}

# Every staged file gets this modification time, so that rebuilding from the same
# launcher gives the same tar archives and digests (zip stores times of its own).
FIXED_MTIME = 1_700_000_000

UV_STUB = r"""#!/bin/sh
# Demo stand-in for uv. The installer runs
#   uv run --python 3.12 --with velmar-agent-sdk==VERSION python -c "import velmar_agent_sdk"
# to pre-warm the agent SDK's Python environment; this prints progress lines the way uv
# does (on standard error) and succeeds without fetching anything.
case "$1" in
  --version) echo "uv 0.0.0 (Velmar demo stub)"; exit 0 ;;
  run) ;;
  *) echo "uv (Velmar demo stub): only 'uv run' is supported" >&2; exit 2 ;;
esac
sdk=""
prev=""
for arg in "$@"; do
  [ "$prev" = "--with" ] && sdk="$arg"
  prev="$arg"
done
step() { echo "$1" >&2; sleep "${VELMAR_DEMO_UV_PAUSE:-0.3}"; }
step "Using CPython 3.12.8 (demo: nothing is downloaded)"
step "Resolved 14 packages in 12ms"
step "Prepared 14 packages in 248ms"
step "Installed 14 packages in 31ms"
echo "   + ${sdk:-velmar-agent-sdk}" >&2
if [ -n "${UV_CACHE_DIR:-}" ]; then
  mkdir -p "$UV_CACHE_DIR" && : > "$UV_CACHE_DIR/.velmar-demo-warm"
fi
exit 0
"""

AGENT_BROWSER_STUB = r"""#!/bin/sh
# Demo stand-in for agent-browser. The installer runs it three ways: "--version" (is the
# binary sound), "install" (fetch its browser into ~/.agent-browser/browsers) and, after a
# first install, "doctor" (a self-check report for the installer's log).
browsers="$HOME/.agent-browser/browsers"
case "$1" in
  --version)
    echo "agent-browser 0.0.0-demo"
    ;;
  install)
    echo "Installing Chromium for agent-browser (demo: nothing is downloaded)"
    mkdir -p "$browsers/chromium-demo" || exit 1
    echo "0.0.0-demo" > "$browsers/chromium-demo/VERSION" || exit 1
    echo "Chromium is ready in $browsers/chromium-demo"
    ;;
  doctor)
    echo "agent-browser doctor (demo)"
    if [ -f "$browsers/chromium-demo/VERSION" ]; then
      echo "  browser: $browsers/chromium-demo ... ok"
    else
      echo "  browser: missing"
      exit 1
    fi
    ;;
  *)
    echo "usage: agent-browser --version | install | doctor" >&2
    exit 2
    ;;
esac
"""

README = """# Velmar Studio {version} (demo release)

A demo build of Velmar Studio for trying the installer. It holds:

- `velmar-launcher`: a sample launcher that writes its pid file, serves a health stream of
  five services on 127.0.0.1 and shuts down on request; no service really runs.
- `bin/uv`, `bin/agent-browser`: stand-ins that print what the real tools would do and
  fetch nothing.
- `share/release-notes-{version}.txt`: a file only this version has.
"""

NOTES = "Velmar Studio {version}: demo release for {platform}.\n"


def platform_id(installer):
    """The installer's own answer when it is given, else the same rule for this machine."""
    if installer:
        out = subprocess.run(
            [installer, "--invoke", "current_platform"],
            check=True, capture_output=True, text=True, timeout=60,
        ).stdout.strip().splitlines()
        return json.loads(out[-1])["ok"]
    system, machine = platform.system(), platform.machine().lower()
    arch = {"x86_64": "x64", "amd64": "x64", "aarch64": "arm64", "arm64": "arm64"}.get(machine)
    if system == "Darwin" and arch:
        return "macos-arm" if arch == "arm64" else "macos-intel"
    if system == "Linux" and arch:
        return f"linux-{arch}"
    return "unsupported"


def pad_files(count, total):
    """N files of pseudo-random bytes (the same every build) adding up to `total`."""
    import random
    rng = random.Random(20_000)
    files = {}
    for i in range(count):
        size = total // count + (1 if i < total % count else 0)
        files[f"share/pad/d{i // 200:03d}/f{i:05d}.bin"] = (rng.randbytes(size), 0o644)
    return files


def stage(root, launcher, version, plat, pad=(0, 0), scenario=None):
    files = {
        "velmar-launcher": (Path(launcher).read_bytes(), 0o755),
        "bin/uv": (UV_STUB.encode(), 0o755),
        "bin/agent-browser": (AGENT_BROWSER_STUB.encode(), 0o755),
        "README.md": (README.format(version=version).encode(), 0o644),
        f"share/release-notes-{version}.txt": (
            NOTES.format(version=version, platform=plat).encode(), 0o644),
    }
    if scenario:
        files["velmar-launcher.scenario"] = (f"{scenario}\n".encode(), 0o644)
    if pad[0] > 0:
        files.update(pad_files(*pad))
    for name, (data, mode) in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)
    for path in [*root.rglob("*"), root]:
        os.utime(path, (FIXED_MTIME, FIXED_MTIME), follow_symlinks=False)
    # Directories first, then their files: every entry named once, in a fixed order.
    dirs = set()
    for n in files:
        parent = Path(n).parent
        while str(parent) != ".":
            dirs.add(str(parent))
            parent = parent.parent
    return sorted(dirs | set(files))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def write_json(path, value):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(json.dumps(value, indent=2) + "\n")
    tmp.replace(path)


def sign(path, key):
    """Writes PATH.minisig: a minisign signature of PATH by KEY (no password). The trusted
    comment is minisign's own ("timestamp:...<TAB>file:manifest.json"), which the installer
    checks: the file it names, and that it is no older than a manifest already accepted."""
    try:
        done = subprocess.run(
            ["minisign", "-S", "-s", str(key), "-m", str(path), "-x", str(path) + ".minisig"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            timeout=60)
    except FileNotFoundError:
        sys.exit("demo_release: --sign-key needs minisign (Debian package minisign)")
    except subprocess.TimeoutExpired:
        sys.exit(f"demo_release: minisign did not sign with {key} within 60 s")
    if done.returncode != 0:
        why = done.stderr.decode(errors="replace").strip() or f"status {done.returncode}"
        # With standard input closed, a key with a password cannot be unlocked.
        sys.exit(f"demo_release: minisign could not sign with {key}: {why}\n"
                 "  --sign-key takes a key without a password: make one with "
                 "minisign -G -W -p KEY.pub -s KEY.key")


def manifest(version, plat, entry, base_url):
    return {
        "version": version,
        "platforms": {
            plat: {"url": base_url + entry["path"], "sha256": entry["sha256"], "size": entry["size"]}
        },
    }


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--launcher", required=True, help="the sample launcher to ship")
    p.add_argument("--out", required=True, help="release folder, replaced")
    p.add_argument("--versions", default="1.0.0,2.0.0", help="comma-separated, oldest first")
    p.add_argument("--formats", default=",".join(FORMATS), help="of: " + ", ".join(FORMATS))
    p.add_argument("--manifest-format", default="tar.gz", help="the format the manifests name")
    p.add_argument("--base-url", default="http://127.0.0.1:8642/",
                   help="where the folder will be served; manifests name archives under it")
    p.add_argument("--platform", help="platform identifier (default: the installer's or this machine's)")
    p.add_argument("--installer", help="ask this installer for the platform identifier")
    p.add_argument("--sign-key", default="",
                   help="minisign secret key (no password) to sign the manifests with; none: unsigned")
    p.add_argument("--never-healthy", default="",
                   help="comma-separated versions whose launcher never becomes healthy")
    p.add_argument("--failed", default="",
                   help="comma-separated versions one of whose services reports failed")
    p.add_argument("--release-tool", default="",
                   help="velmar-release: makes the archives, file index, pack and manifests")
    p.add_argument("--pad-files", type=int, default=0, help="padding: this many files under share/pad")
    p.add_argument("--pad-bytes", type=int, default=0, help="padding: their size in all")
    a = p.parse_args()

    versions = [v for v in a.versions.split(",") if v]
    formats = [f for f in a.formats.split(",") if f]
    for f in formats + [a.manifest_format]:
        if f not in FORMATS:
            sys.exit(f"demo_release: unknown format {f!r}")
    if a.manifest_format not in formats:
        sys.exit("demo_release: --manifest-format must be one of --formats")
    if not versions:
        sys.exit("demo_release: no version given")
    base_url = a.base_url if a.base_url.endswith("/") else a.base_url + "/"
    plat = a.platform or platform_id(a.installer)

    if a.sign_key and not Path(a.sign_key).is_file():
        sys.exit(f"demo_release: --sign-key {a.sign_key}: no such file "
                 "(make a key without a password with minisign -G -W -p KEY.pub -s KEY.key)")

    out = Path(a.out)
    # Built beside the target and swapped in, so a reader never sees half a release.
    work = Path(tempfile.mkdtemp(prefix=out.name + ".", dir=out.parent))
    try:
        key = Path(a.sign_key).resolve() if a.sign_key else None
        index = {"platform": plat, "latest": versions[-1], "manifest_format": a.manifest_format,
                 "signing_key": str(key) if key else None, "versions": {}}
        for version in versions:
            vdir = work / "studio" / version
            vdir.mkdir(parents=True)
            with tempfile.TemporaryDirectory() as tmp:
                scenario = ("never-healthy" if version in a.never_healthy.split(",")
                            else "failed" if version in a.failed.split(",") else None)
                entries = stage(Path(tmp), a.launcher, version, plat, (a.pad_files, a.pad_bytes),
                                scenario)
                index["versions"][version] = {}
                if a.release_tool:
                    # The manifest's format first: velmar-release's manifest names it.
                    order = [a.manifest_format] + [f for f in formats if f != a.manifest_format]
                    subprocess.run(
                        [a.release_tool, tmp, "--version", version, "--platform", plat,
                         "--base-url", base_url, "--out", str(work),
                         *[arg for f in order for arg in ("--format", f)]],
                        check=True, stdout=subprocess.DEVNULL,
                        env=dict(os.environ, SOURCE_DATE_EPOCH=str(FIXED_MTIME)))
                for fmt in formats if not a.release_tool else []:
                    name = f"velmar-studio-{plat}-{version}.{fmt}"
                    subprocess.run(
                        ["bsdtar", "-c", *FORMATS[fmt], "--uid", "0", "--gid", "0",
                         "--uname", "", "--gname", "", "-n", "-f", str(vdir / name), "-C", tmp, *entries],
                        check=True)
                    index["versions"][version][fmt] = {
                        "path": f"studio/{version}/{name}",
                        "sha256": digest(vdir / name),
                        "size": (vdir / name).stat().st_size,
                    }
                for fmt in formats if a.release_tool else []:
                    name = f"velmar-studio-{plat}-{version}.{fmt}"
                    index["versions"][version][fmt] = {
                        "path": f"studio/{version}/{name}",
                        "sha256": digest(vdir / name),
                        "size": (vdir / name).stat().st_size,
                    }
            entry = index["versions"][version][a.manifest_format]
            if a.release_tool:
                shutil.copyfile(work / "studio" / "manifest.json", vdir / "manifest.json")
            else:
                write_json(vdir / "manifest.json", manifest(version, plat, entry, base_url))
            if key:
                sign(vdir / "manifest.json", key)
        latest = index["versions"][versions[-1]][a.manifest_format]
        if not a.release_tool:  # velmar-release wrote the newest one last
            write_json(work / "studio" / "manifest.json", manifest(versions[-1], plat, latest, base_url))
        if key:
            sign(work / "studio" / "manifest.json", key)
        write_json(work / "releases.json", index)
        work.chmod(0o755)
        if out.exists():
            shutil.rmtree(out)
        work.rename(out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    signed = f", manifests signed with {key}" if key else ", manifests unsigned"
    print(f"demo release for {plat}: {', '.join(versions)} in {out}{signed}")


if __name__ == "__main__":
    main()

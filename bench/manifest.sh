#!/usr/bin/env bash
# fetch_manifest as the installer runs it (`--invoke fetch_manifest` against a loopback
# server), on manifests of growing size up to the 1 MiB bound, with the many members in each
# place a server could put them: the manifest object itself (where repeats are checked), an
# unknown member, `platforms`, and one platform entry. Members are empty objects where the
# place allows, the shape that made reading quadratic. Reading, checking and the reply must
# grow linearly: the time per thousand members stays flat as the count doubles.
# Prints the best wall time over RUNS for each document.
#   bench/manifest.sh [BUILD_DIR] [RUNS]
#   VELMAR_BENCH_INSTALLER=build/ci/velmar-installer bench/manifest.sh   (an existing build;
#   its demo key, if it has one, signs the documents)
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-3}
require python3
installer=${VELMAR_BENCH_INSTALLER:-$(build_installer "$build")}
key="$(dirname "$installer")/demo-signing/demo.key"

make_work
# The fetches keep the newest signing time they accepted in the product home: a sandbox one,
# emptied before each fetch (the documents are signed one after another, not in fetch order).
export HOME="$work/home"
mkdir -p "$HOME"
python3 - "$work" <<'PY'
import json, sys
out = sys.argv[1]
entry = {"url": "https://dl.invalid/a.tar.gz", "sha256": "0" * 64, "size": 1}
small = {"url": "u", "sha256": "s", "size": 1}
def members(n):
    return {f"k{i:05d}": {} for i in range(n)}
docs = {"small-1": {"version": "1", "platforms": {"linux-x64": entry}}}
for n in (10000, 20000, 40000, 80000):
    docs[f"top-{n}"] = {"version": "1", **members(n), "platforms": {"linux-x64": entry}}
    docs[f"unknown-{n}"] = {"version": "1", "notes": members(n), "platforms": {"linux-x64": entry}}
    docs[f"entry-{n}"] = {"version": "1", "platforms": {"linux-x64": {**entry, **members(n)}}}
for n in (2500, 5000, 10000, 20000):
    docs[f"platforms-{n}"] = {"version": "1", "platforms": {f"p{i:05d}": small for i in range(n)}}
for name, doc in docs.items():
    text = json.dumps(doc, separators=(",", ":"))
    assert len(text) <= 1 << 20, (name, len(text))
    open(f"{out}/{name}.json", "w").write(text)
PY
if [ -f "$key" ]; then
  for f in "$work"/*.json; do minisign -S -s "$key" -m "$f" >/dev/null </dev/null; done
fi
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work" >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "manifest.sh: the loopback server did not start" >&2; exit 1; }

printf '%-10s %8s %9s %9s %14s\n' place members bytes seconds "ms/1k members"
# Every run fetches: no timestamp of an earlier fetch lets the installer skip it.
forget_timestamp() { rm -f "$HOME/.velmar/local/.manifest-timestamp"; }
for place in small top unknown entry platforms; do
  case $place in
    small) sizes="1" ;;
    platforms) sizes="2500 5000 10000 20000" ;;
    *) sizes="10000 20000 40000 80000" ;;
  esac
  for n in $sizes; do
    name=$place-$n
    best_of "manifest.sh: $name" '"ok":{"version":"1"' --before forget_timestamp \
      "$installer" --invoke fetch_manifest "{\"url\":\"http://127.0.0.1:$port/$name.json\"}"
    printf '%-10s %8d %9d %9s %14s\n' "$place" "$n" "$(stat -c %s "$work/$name.json")" "$best" \
      "$(awk -v t="$best" -v n="$n" 'BEGIN {printf "%.3f", t * 1000000 / n}')"
  done
done

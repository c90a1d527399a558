#!/usr/bin/env bash
# fetch_manifest on large manifests near the 1 MiB bound, through `--invoke` against a
# loopback server: 80,000 distinct keys inside an unknown member, and 80,000 distinct keys in
# the manifest object itself (where repeats are checked). Reading must stay well inside the
# 10 s limit of the request; reading time grows as n log n, not n^2.
# Prints the best wall time over RUNS for each document, and for a small one for reference.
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
python3 - "$work" <<'PY'
import json, sys
out = sys.argv[1]
entry = {"url": "https://dl.invalid/a.tar.gz", "sha256": "0" * 64, "size": 1}
keys = {f"k{i:06d}": 0 for i in range(80000)}
docs = {
    "small": {"version": "1", "platforms": {"linux-x64": entry}},
    "nested": {"version": "1", "notes": keys, "platforms": {"linux-x64": entry}},
    "top": {"version": "1", **keys, "platforms": {"linux-x64": entry}},
}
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

for name in small nested top; do
  best=""
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$installer" --invoke fetch_manifest "{\"url\":\"http://127.0.0.1:$port/$name.json\"}" >"$work/out"
    end=$(date +%s.%N)
    grep -q '"ok":{"version":"1"' "$work/out" || { echo "manifest.sh: $name: $(head -c 300 "$work/out")" >&2; exit 1; }
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN {exit !(t < b)}'; then best=$t; fi
  done
  printf '%-7s %8d bytes  %s s\n' "$name" "$(stat -c %s "$work/$name.json")" "$best"
done

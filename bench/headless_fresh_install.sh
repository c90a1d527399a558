#!/usr/bin/env bash
# Wall time of an unattended fresh install of the demo release in the terminal
# (`--headless --yes --provider openai`), from the process's start to "Velmar Studio is
# ready", split into the same phases as bench/fresh_install.sh times in the window, with the
# same sample launcher settings. Median of RUNS.
#   bench/headless_fresh_install.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-3}
require node python3
installer=$(build_installer "$build")
cmake --build "$build" -j"$(nproc)" --target velmar-launcher demo-release >/dev/null

make_work
cleanup() {
  if [ -f "$work/home/.velmar/local/pids/launcher.pid" ]; then
    kill "$(awk '{print $1; exit}' "$work/home/.velmar/local/pids/launcher.pid")" 2>/dev/null || true
  fi
  remove_work
}
trap cleanup EXIT
serve_release "$build/demo-release" --version 2.0.0 --format tar.gz
launcher_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/tmp" "$work/stubs"
  mkdir -p "$work/home" "$work/tmp" "$work/stubs"
  # As in the window's benchmark: Claude Code is found on PATH, nothing is fetched.
  printf '#!/bin/sh\necho "0.0.0 (Claude Code, bench stub)"\n' >"$work/stubs/claude"
  chmod 755 "$work/stubs/claude"
  HOME="$work/home" TMPDIR="$work/tmp" PATH="$work/stubs:$PATH" VELMAR_API_KEY=sk-bench-not-a-key \
    VELMAR_MANIFEST_URL_OVERRIDE="$manifest" VELMAR_LAUNCHER_PORT="$launcher_port" \
    VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE="http://127.0.0.1:$launcher_port/api/launcher-health/stream" \
    VELMAR_LAUNCHER_HEALTHY_AFTER=1 VELMAR_LAUNCHER_SNAPSHOT_INTERVAL=0.25 VELMAR_LAUNCHER_EXIT_DELAY=0.2 \
    python3 "$root/bench/headless_phases.py" -- "$installer" --headless --yes --provider openai >"$work/run-$run.json"
  kill "$(awk '{print $1; exit}' "$work/home/.velmar/local/pids/launcher.pid")" 2>/dev/null || true
  sleep 0.5
  echo "run $run: $(cat "$work/run-$run.json")"
done
python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
rs = [json.load(open(f"{work}/run-{i}.json")) for i in range(1, runs + 1)]
print("median of", runs, "runs (seconds):")
print(f"  {'process start to ready':28} {statistics.median(r['wall'] for r in rs):.3f}")
for k in ["download", "verify", "extract", "desktop", "tools", "launch", "health"]:
    print(f"  {k:28} {statistics.median(r['phases'].get(k, 0) for r in rs):.3f}")
PY

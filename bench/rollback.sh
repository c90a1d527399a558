#!/usr/bin/env bash
# Going back to the previous version through the binary: `velmar-installer --rollback --yes`
# after an update between two padded releases of realistic size (PAD_FILES files of PAD_BYTES
# in all, as bench/headless_road.sh uses), timed from the process's start to the previous
# version in place (its marker on disk, watched from outside every 2 ms) and to "Velmar Studio
# is ready" (the sample launcher made healthy at once). The swap is a rename: the time to put
# the previous version back should not grow with the release's size. The rollback call's own
# duration, from the installer's log, is shown beside.
#   bench/rollback.sh [BUILD_DIR] [RUNS] [PAD_FILES] [PAD_BYTES]
# VELMAR_INSTALLER=path uses an installer already built (with velmar-launcher beside it).
set -euo pipefail
source "$(dirname "$0")/common.sh"
padded_args 3 "$@"
require node python3 curl
if [ -n "${VELMAR_INSTALLER:-}" ]; then
  installer=$VELMAR_INSTALLER
  build=$(dirname "$installer")
else
  installer=$(build_installer "$build" velmar-launcher)
fi

make_work
# A build that trusts the demo key (the dev and ci presets) is given a release signed with it.
sign=()
if [ -f "$build/demo-signing/demo.key" ]; then sign=(--sign-key "$build/demo-signing/demo.key"); fi
padded_release "$work/release" 1.0.0,2.0.0 "${sign[@]}"
size=$(stat -c %s "$work/release/studio/2.0.0/"*.tar.gz)
echo "release: $pad_files padding files, archive $((size / 1000000)) MB per version"

port=$(free_port)
export VELMAR_LAUNCHER_PORT=$port VELMAR_LAUNCHER_HEALTHY_AFTER=0.2 VELMAR_LAUNCHER_SNAPSHOT_INTERVAL=0.05
export VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE="http://127.0.0.1:$port/api/launcher-health/stream"
stop_launcher() {
  local pid
  pid=$(head -c 32 "$HOME/.velmar/local/pids/launcher.pid" 2>/dev/null | awk '{print $1}') || true
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  for _ in $(seq 100); do [ -e "$HOME/.velmar/local/pids/launcher.pid" ] || break; sleep 0.05; done
}
trap 'stop_launcher; remove_work' EXIT

install_version() {
  kill "$server_pid" 2>/dev/null || true
  rm -f "$work/port"
  serve_release "$work/release" --version "$1" --format tar.gz
  VELMAR_MANIFEST_URL_OVERRIDE="$manifest" VELMAR_API_KEY=sk-bench-not-a-key \
    "$installer" --headless --yes --provider openai --no-launch >"$work/install.out" 2>&1 ||
    { cat "$work/install.out" >&2; exit 1; }
}

declare -a in_place ready call
for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/tmp"
  mkdir -p "$work/home" "$work/tmp"
  export HOME="$work/home" TMPDIR="$work/tmp"
  install_version 1.0.0
  install_version 2.0.0
  [ -d "$HOME/.velmar/previous" ] || { echo "1.0.0 was not kept" >&2; exit 1; }
  sync
  python3 - "$installer" "$HOME/.velmar/local/.installed" >"$work/times" <<'PY'
import json, subprocess, sys, time
installer, marker = sys.argv[1], sys.argv[2]
t0 = time.monotonic()
p = subprocess.Popen([installer, "--rollback", "--yes"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
in_place = None
import os, threading
def watch():
    global in_place
    while p.poll() is None and in_place is None:
        try:
            if json.load(open(marker)).get("version") == "1.0.0":
                in_place = time.monotonic() - t0
        except Exception:
            pass
        time.sleep(0.002)
threading.Thread(target=watch, daemon=True).start()
ready = None
out = []
for line in p.stdout:
    out.append(line)
    if "Velmar Studio is ready" in line and ready is None:
        ready = time.monotonic() - t0
p.wait()
if p.returncode != 0 or ready is None or in_place is None:
    sys.stderr.write("".join(out))
    sys.exit(1)
print(f"{in_place:.3f} {ready:.3f}")
PY
  read -r p r <"$work/times"
  c=$(grep ' rollback ' "$HOME/.velmar/local/logs/installer.log" | tail -1 | awk '{print $3}')
  in_place+=("$p"); ready+=("$r"); call+=("$c")
  printf 'run %d: previous version in place %.3f s, ready %.3f s, rollback call %s ms (load average %s)\n' \
    "$run" "$p" "$r" "$c" "$(cut -d' ' -f1-3 /proc/loadavg)"
  stop_launcher
done
printf 'median of %d: in place %s s, ready %s s, rollback call %s ms\n' "$runs" \
  "$(printf '%s\n' "${in_place[@]}" | median)" "$(printf '%s\n' "${ready[@]}" | median)" \
  "$(printf '%s\n' "${call[@]}" | median)"

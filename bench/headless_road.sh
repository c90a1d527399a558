#!/usr/bin/env bash
# The whole road of an unattended terminal install (`--headless --yes --skip-key
# --no-launch`: no health wait; the agent tools are the release's stubs) of a release of
# realistic size, padded by the demo release builder with PAD_FILES files of PAD_BYTES in all,
# from the loopback release server, against the same work done by the plain tools back to
# back in the same run: curl -o, sha256sum, bsdtar -xf. Phase by phase (the installer's
# phases from its own call log), wall time, peak memory over the idle process. Median of RUNS.
#   bench/headless_road.sh [BUILD_DIR] [RUNS] [PAD_FILES] [PAD_BYTES]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-1}
pad_files=${3:-20000}
pad_bytes=${4:-300000000}
require node python3 curl sha256sum bsdtar /usr/bin/time
installer=$(build_installer "$build")
cmake --build "$build" -j"$(nproc)" --target velmar-launcher >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tools/demo_release.py" --launcher "$build/velmar-launcher" --installer "$installer" \
  --out "$work/release" --versions 2.0.0 --formats tar.gz \
  --pad-files "$pad_files" --pad-bytes "$pad_bytes" >/dev/null
node "$root/tests/e2e/release_server.mjs" "$work/release" --port-file "$work/port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")
manifest="http://127.0.0.1:$port/studio/manifest.json"
url=$(curl -s "$manifest" | python3 -c 'import json,sys; print(next(iter(json.load(sys.stdin)["platforms"].values()))["url"])')
size=$(stat -c %s "$work/release/studio/2.0.0/"*.tar.gz)
echo "release: $pad_files padding files, archive $((size / 1000000)) MB"

# ms NAME LOG: the duration of the installer's call NAME in its call log.
ms() { grep -E " $1 [0-9]+ ms ok" "$2" | tail -1 | awk '{print $3}'; }
secs() { awk -v a="$1" 'BEGIN {printf "%.2f", a / 1000}'; }

idle_rss=$( /usr/bin/time -f '%M' "$installer" --version 2>&1 >/dev/null | tail -1 )
declare -a road_total tool_total
for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/tmp" "$work/plain"
  mkdir -p "$work/home" "$work/tmp" "$work/plain/x"
  export HOME="$work/home" TMPDIR="$work/tmp"
  r=$(VELMAR_MANIFEST_URL_OVERRIDE="$manifest" measure "$installer" --headless --yes --skip-key --no-launch)
  log="$HOME/.velmar/local/logs/installer.log"
  d=$(ms download_file "$log"); v=$(ms verify_sha256 "$log"); x=$(ms extract_archive "$log")
  # The plain tools, back to back in the same run.
  c=$(measure curl -s -o "$work/plain/a.tar.gz" "$url"); c=${c%% *}
  s=$(measure sha256sum "$work/plain/a.tar.gz"); s=${s%% *}
  b=$(measure bsdtar -xf "$work/plain/a.tar.gz" -C "$work/plain/x"); b=${b%% *}
  wall=${r%% *}; rss=${r##* }
  printf 'run %d\n' "$run"
  printf '  %-12s %9s %9s %7s\n' phase installer plain ratio
  printf '  %-12s %8ss %8ss %7s\n' download "$(secs "$d")" "$c" "$(awk -v a="$d" -v b="$c" 'BEGIN {printf "%.2f", a / 1000 / b}')"
  printf '  %-12s %8ss %8ss %7s\n' verify "$(secs "$v")" "$s" "$(awk -v a="$v" -v b="$s" 'BEGIN {printf "%.2f", a / 1000 / b}')"
  printf '  %-12s %8ss %8ss %7s\n' extract "$(secs "$x")" "$b" "$(awk -v a="$x" -v b="$b" 'BEGIN {printf "%.2f", a / 1000 / b}')"
  three=$(awk -v a="$d" -v b="$v" -v c="$x" 'BEGIN {printf "%.2f", (a + b + c) / 1000}')
  plain=$(awk -v a="$c" -v b="$s" -v e="$b" 'BEGIN {printf "%.2f", a + b + e}')
  printf '  %-12s %8ss %8ss %7s\n' "three" "$three" "$plain" "$(awk -v a="$three" -v b="$plain" 'BEGIN {printf "%.2f", a / b}')"
  printf '  %-12s %8ss %8ss %7s\n' "whole road" "$wall" "$plain" "$(awk -v a="$wall" -v b="$plain" 'BEGIN {printf "%.2f", a / b}')"
  printf '  peak memory %d KiB, idle process %d KiB: %d KiB over idle\n' "$rss" "$idle_rss" "$((rss - idle_rss))"
  road_total+=("$wall"); tool_total+=("$plain")
done
echo "median whole road $(printf '%s\n' "${road_total[@]}" | median)s, plain tools $(printf '%s\n' "${tool_total[@]}" | median)s"

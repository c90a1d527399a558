#!/usr/bin/env bash
# The whole road of an unattended terminal install (`--headless --yes --skip-key
# --no-launch`: no health wait; the agent tools are the release's stubs) of a release of
# realistic size, padded by the demo release builder with PAD_FILES files of PAD_BYTES in all,
# from the loopback release server, against the same work done by the plain tools back to
# back in the same run: curl -o, openssl dgst -sha256, bsdtar -xf (sha256sum is several
# times slower than OpenSSL here and would flatter the ratio). Phase by phase (the installer's
# phases timed from its own output lines), wall time, peak memory over the idle process.
#   bench/headless_road.sh [BUILD_DIR] [RUNS] [PAD_FILES] [PAD_BYTES]
set -euo pipefail
source "$(dirname "$0")/common.sh"
padded_args 1 "$@"
require node python3 curl openssl bsdtar /usr/bin/time awk
installer=$(build_installer "$build" velmar-launcher)

make_work
padded_release "$work/release" 2.0.0
serve_release "$work/release"
url=$(curl -s "$manifest" | python3 -c 'import json,sys; print(next(iter(json.load(sys.stdin)["platforms"].values()))["url"])')
size=$(stat -c %s "$work/release/studio/2.0.0/"*.tar.gz)
echo "release: $pad_files padding files, archive $((size / 1000000)) MB"

field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); v=d
for k in sys.argv[2:]: v=v.get(k, 0) if isinstance(v, dict) else 0
print(v)' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

run_road() {
  VELMAR_MANIFEST_URL_OVERRIDE="$manifest" python3 "$root/bench/headless_phases.py" -- \
    "$installer" --headless --yes --skip-key --no-launch >"$work/road.json"
  [ "$(field "$work/road.json" status)" = 0 ] || { cat "$work/road.json" >&2; exit 1; }
  d=$(field "$work/road.json" phases download); v=$(field "$work/road.json" phases verify)
  x=$(field "$work/road.json" phases extract)
  wall=$(field "$work/road.json" wall); rss=$(field "$work/road.json" peak_kib)
}
# The same work by the plain tools, back to back.
run_plain() {
  c=$(measure curl -s -o "$work/plain/a.tar.gz" "$url"); c=${c%% *}
  s=$(measure openssl dgst -sha256 "$work/plain/a.tar.gz"); s=${s%% *}
  b=$(measure bsdtar -xf "$work/plain/a.tar.gz" -C "$work/plain/x"); b=${b%% *}
}

idle_rss=$( /usr/bin/time -f '%M' "$installer" --version 2>&1 >/dev/null | tail -1 )
declare -a road_total tool_total
for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/tmp" "$work/plain"
  mkdir -p "$work/home" "$work/tmp" "$work/plain/x"
  export HOME="$work/home" TMPDIR="$work/tmp"
  # Both sides read the archive from the page cache, and they take turns going first, so
  # neither gains from the other's disk reads or loses to its write-back.
  cat "$work/release/studio/2.0.0/"*.tar.gz >/dev/null
  if [ $((run % 2)) = 1 ]; then run_road; run_plain; else run_plain; run_road; fi
  plain=$(awk -v a="$c" -v b="$s" -v e="$b" 'BEGIN {printf "%.2f", a + b + e}')
  printf 'run %d (load average %s)\n' "$run" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  %-34s %9s %9s %7s\n' phase installer plain ratio
  printf '  %-34s %8ss %8ss %7s\n' "download (curl -o)" "$d" "$c" "$(ratio "$d" "$c")"
  printf '  %-34s %8ss %8ss %7s\n' "verification (openssl dgst)" "$v" "$s" "$(ratio "$v" "$s")"
  printf '  %-34s %8ss %8ss %7s\n' "extraction (bsdtar -xf)" "$x" "$b" "$(ratio "$x" "$b")"
  printf '  %-34s %8ss %8ss %7s\n' "whole road (process start to end)" "$wall" "$plain" "$(ratio "$wall" "$plain")"
  t=$(field "$work/road.json" phases tools)
  road=$(awk -v a="$wall" -v b="$t" 'BEGIN {printf "%.2f", a - b}')
  printf '  %-34s %8ss %8ss %7s\n' "whole road less the agent tools" "$road" "$plain" "$(ratio "$road" "$plain")"
  printf '  every phase of the road: %s\n' "$(field "$work/road.json" phases)"
  printf '  peak memory %d KiB, idle process %d KiB: %d KiB over idle\n' "$rss" "$idle_rss" "$((rss - idle_rss))"
  road_total+=("$road"); tool_total+=("$plain")
done
echo "median whole road less the agent tools $(printf '%s\n' "${road_total[@]}" | median)s, plain tools $(printf '%s\n' "${tool_total[@]}" | median)s"

#!/usr/bin/env bash
# Window start to first painted page (median of N runs), page bundle size and binary size.
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-5}
require xvfb-run strip gzip
installer=$(build_installer "$build")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

times=()
for _ in $(seq "$runs"); do
  t=$(HOME="$home" VELMAR_STARTUP_PROBE=1 VELMAR_MANIFEST_URL_OVERRIDE=http://127.0.0.1:9/studio/manifest.json \
      xvfb-run -a -s "-screen 0 1024x768x24" "$installer" 2>&1 | awk '/^first-paint-ms/ {print $2}')
  times+=("$t")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "window start to first painted page: median ${median} ms of ${runs} runs (${times[*]})"

echo "page bundle:"
total=0; total_gz=0
for f in "$build"/page-dist/*; do
  raw=$(stat -c %s "$f"); gz=$(gzip -9c "$f" | wc -c)
  total=$((total + raw)); total_gz=$((total_gz + gz))
  printf '  %-12s %8d B raw %8d B gzip\n' "$(basename "$f")" "$raw" "$gz"
done
printf '  %-12s %8d B raw %8d B gzip\n' total "$total" "$total_gz"
bin=$(stat -c %s "$installer")
strip -o "$home/stripped" "$installer"
stripped=$(stat -c %s "$home/stripped")
echo "installer binary: $bin B ($stripped B stripped)"

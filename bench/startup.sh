#!/usr/bin/env bash
# Window start to first painted page against a reference (a bare GTK window with a
# WebKitGTK view showing a static page of the same size), alternating, median of N runs
# each; then the page bundle size and the binary size.
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-7}
require xvfb-run strip gzip g++ pkg-config
installer=$(build_installer "$build")
make_work

# The reference: the same window size, a static document as large as the page's files.
g++ -O2 -std=c++20 "$root/bench/bare_view.cpp" -o "$work/bare_view" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
page_bytes=$(cat "$build"/page-dist/* | wc -c)
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>Velmar Studio Installer</title><style>'
  cat "$build/page-dist/style.css"
  echo '</style></head><body><main><h1>Velmar Studio</h1><p>Reference page.</p></main><!--'
} >"$work/ref.html"
pad=$((page_bytes - $(wc -c <"$work/ref.html") - 20))
{ head -c "$((pad > 0 ? pad : 0))" /dev/zero | tr '\0' x; echo '--></body></html>'; } >>"$work/ref.html"

# first_paint CMD...: the "first-paint-ms" figure the program prints, under a fresh Xvfb.
first_paint() {
  HOME="$work/home" xvfb-run -a -s "-screen 0 1024x768x24" "$@" 2>&1 | awk '/^first-paint-ms/ {print $2}'
}
mkdir -p "$work/home"
ours=(); ref=()
for _ in $(seq "$runs"); do
  ours+=("$(VELMAR_BENCH_FIRST_PAINT=1 VELMAR_MANIFEST_URL_OVERRIDE=http://127.0.0.1:9/studio/manifest.json \
            first_paint "$installer")")
  ref+=("$(first_paint "$work/bare_view" "$work/ref.html")")
done
m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_ref=$(printf '%s\n' "${ref[@]}" | median)
echo "first paint, installer: median ${m_ours} ms of ${runs} (${ours[*]})"
echo "first paint, bare view: median ${m_ref} ms of ${runs} (${ref[*]})"
awk -v a="$m_ours" -v b="$m_ref" 'BEGIN {printf "ratio installer / bare view: %.3f (goal <= 1.05)\n", a / b}'

echo "page bundle:"
total=0; total_gz=0
for f in "$build"/page-dist/*; do
  raw=$(stat -c %s "$f"); gz=$(gzip -9c "$f" | wc -c)
  total=$((total + raw)); total_gz=$((total_gz + gz))
  printf '  %-12s %8d B raw %8d B gzip\n' "$(basename "$f")" "$raw" "$gz"
done
printf '  %-12s %8d B raw %8d B gzip\n' total "$total" "$total_gz"
bin=$(stat -c %s "$installer")
strip -o "$work/stripped" "$installer"
stripped=$(stat -c %s "$work/stripped")
echo "installer binary: $bin B ($stripped B stripped)"

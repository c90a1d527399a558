# Shared by the benchmarks (sourced): the release build, tool checks and measurement.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# require TOOL...: stops with a plain message when a tool is missing.
require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0") needs $tool" >&2; exit 1; }
  done
}

# build_installer BUILD_DIR: builds the release installer there and prints its path.
build_installer() {
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF >/dev/null
  cmake --build "$1" -j"$(nproc)" --target velmar-installer >/dev/null
  echo "$1/velmar-installer"
}

# measure CMD...: prints "seconds peak_kib" for one run; stdout goes to $work/stdout.
measure() {
  local start end
  sync  # every run starts without the previous one's writeback pending
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/stdout" 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  end=$(date +%s.%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}') $(tail -1 "$work/rss")"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

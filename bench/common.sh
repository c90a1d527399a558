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
  # Timing needs no release key: an unsigned build, on purpose.
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF -DVELMAR_ALLOW_UNSIGNED=ON >/dev/null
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

# make_work: a scratch folder in $work, removed at exit, after the background server whose
# pid is in $server_pid (if one was started). A script with more to stop sets its own trap
# and ends it with remove_work.
remove_work() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
make_work() {
  work=$(mktemp -d)
  server_pid=
  trap remove_work EXIT
}

# serve_release ARGS...: the loopback release server (release_server.mjs ARGS) in the
# background; sets server_pid, and manifest to its manifest's URL.
serve_release() {
  node "$root/tests/e2e/release_server.mjs" "$@" --port-file "$work/port" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  manifest="http://127.0.0.1:$(head -1 "$work/port")/studio/manifest.json"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Shared by the benchmarks (sourced): the release build, tool checks and measurement.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# require TOOL...: stops with a plain message when a tool is missing.
require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0") needs $tool" >&2; exit 1; }
  done
}

# build_installer BUILD_DIR [TARGET...]: builds the release installer there (and the other
# TARGETs the benchmark runs) and prints the installer's path.
build_installer() {
  local dir=$1
  shift
  # Timing needs no release key: an unsigned build, on purpose.
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF -DVELMAR_ALLOW_UNSIGNED=ON >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target velmar-installer "$@" >/dev/null
  echo "$dir/velmar-installer"
}

# best_of LABEL PATTERN [--before FN] COMMAND...: runs COMMAND $runs times (FN first each
# time, outside the clock), its output in $work/out, which must match PATTERN (else the
# benchmark stops naming LABEL); sets best to the shortest wall time in seconds.
best_of() {
  local label=$1 pattern=$2 before=: start end t
  shift 2
  if [ "$1" = --before ]; then before=$2; shift 2; fi
  best=""
  for _ in $(seq "$runs"); do
    "$before"
    start=$(date +%s.%N)
    "$@" >"$work/out"
    end=$(date +%s.%N)
    grep -q -- "$pattern" "$work/out" || { echo "$label: $(head -c 300 "$work/out")" >&2; exit 1; }
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN {exit !(t < b)}'; then best=$t; fi
  done
}

# padded_args DEFAULT_RUNS [BUILD_DIR] [RUNS] [PAD_FILES] [PAD_BYTES]: the arguments of the
# benchmarks on a padded release (20,000 files of 300 MB in all unless told) into build,
# runs, pad_files and pad_bytes.
padded_args() {
  local default_runs=$1
  shift
  build=${1:-$root/build/release}
  runs=${2:-$default_runs}
  pad_files=${3:-20000}
  pad_bytes=${4:-300000000}
}

# padded_release OUT VERSIONS [ARG...]: the demo release of VERSIONS (tar.gz) padded with
# $pad_files files of $pad_bytes in all, made with $installer and $build's launcher.
padded_release() {
  local out=$1 versions=$2
  shift 2
  python3 "$root/tools/demo_release.py" --launcher "$build/velmar-launcher" --installer "$installer" \
    --out "$out" --versions "$versions" --formats tar.gz \
    --pad-files "$pad_files" --pad-bytes "$pad_bytes" "$@" >/dev/null
}

# free_port: a loopback TCP port that was free when asked.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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

#!/usr/bin/env bash
# Reading a command's arguments as the installer does (`--invoke`, the bridge's own reading
# of a call), for an arguments object of growing size: N members the command does not take
# (it answers at once), as large as one command-line argument may be. Reading must grow
# linearly: the time per thousand members stays flat as the count doubles (the process's start
# is the floor under the smallest).
# Prints the best wall time over RUNS for each size.
#   bench/bridge_args.sh [BUILD_DIR] [RUNS]
#   VELMAR_BENCH_INSTALLER=build/ci/velmar-installer bench/bridge_args.sh   (an existing build)
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-5}
require python3
installer=${VELMAR_BENCH_INSTALLER:-$(build_installer "$build")}

make_work
export HOME="$work/home"
mkdir -p "$HOME"
for n in 1 1500 3000 6000 12000; do
  # Members "0":0,"1":0,... in hexadecimal; 12000 of them stay under the 128 KiB an argument
  # may hold.
  python3 -c "import sys; n=int(sys.argv[1]); print('{' + ','.join(f'\"{i:x}\":0' for i in range(n)) + '}', end='')" \
    "$n" >"$work/args-$n.json"
done

printf '%8s %9s %9s %14s\n' members bytes seconds "ms/1k members"
for n in 1 1500 3000 6000 12000; do
  best_of "bridge_args.sh: $n" '"ok":' "$installer" --invoke current_platform "$(cat "$work/args-$n.json")"
  printf '%8d %9d %9s %14s\n' "$n" "$(stat -c %s "$work/args-$n.json")" "$best" \
    "$(awk -v t="$best" -v n="$n" 'BEGIN {printf "%.3f", t * 1000000 / n}')"
done

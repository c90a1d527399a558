#!/usr/bin/env bash
# verify_sha256 against `openssl dgst -sha256` and `sha256sum` on the same 1 GiB file, read
# from the page cache so that hashing and the read path are what is compared. For each tool:
# best wall time and best CPU time (user+sys) over RUNS, and peak resident memory. The
# installer's own process start (a GTK/WebKit-linked binary) is measured too, because the
# page calls verify_sha256 inside the running installer and never pays it.
# Goal: verify_sha256 >= 0.95 x openssl.
#   bench/verify.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-3}
require openssl sha256sum python3 /usr/bin/time
installer=$(build_installer "$build")

make_work
file=$work/archive.bin
size_mib=1024
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
cat "$file" >/dev/null  # into the page cache, so every tool reads from memory

# Prints "best_wall best_cpu peak_kib" over RUNS runs of one command; its last stdout is kept.
best_of() {
  : >"$work/times"
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >"$work/out"
    cat "$work/time" >>"$work/times"
  done
  python3 - "$work/times" <<'PY'
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
print(min(r[0] for r in rows), min(r[1] + r[2] for r in rows), int(max(r[3] for r in rows)))
PY
}

args=$(printf '{"path":"%s","expectedHash":"%s"}' "$file" "$digest")
m_installer=$(best_of "$installer" --invoke verify_sha256 "$args")
grep -qx '{"reply":1,"ok":true}' "$work/out" || {
  echo "verify_sha256 did not answer true:" >&2
  cat "$work/out" >&2
  exit 1
}
m_start=$(best_of "$installer" --invoke current_platform '{}')
m_openssl=$(best_of openssl dgst -sha256 "$file")
m_sha256sum=$(best_of sha256sum "$file")

python3 - "$size_mib" "$runs" $m_installer $m_start $m_openssl $m_sha256sum <<'PY'
import sys
mib, runs = float(sys.argv[1]), sys.argv[2]
v = list(map(float, sys.argv[3:]))
inst, start, ossl, s256 = v[0:3], v[3:6], v[6:9], v[9:12]
print(f"file: {mib:.0f} MiB in the page cache; best of {runs} runs")
print(f"  {'':34s} {'wall s':>8s} {'cpu s':>8s} {'MiB/s':>8s} {'peak KiB':>9s}")
for name, m in (("velmar-installer verify_sha256", inst), ("velmar-installer start only", start),
                ("openssl dgst -sha256", ossl), ("sha256sum", s256)):
    rate = f"{mib / m[0]:8.1f}" if name != "velmar-installer start only" else f"{'':8s}"
    print(f"  {name:34s} {m[0]:8.3f} {m[1]:8.3f} {rate} {int(m[2]):9d}")
print(f"ratio verify_sha256 / openssl   (wall): {ossl[0] / inst[0]:.3f}  (goal >= 0.95)")
print(f"ratio verify_sha256 / openssl   (cpu):  {ossl[1] / inst[1]:.3f}")
hash_wall = inst[0] - start[0]
if hash_wall > 0:
    print(f"ratio without the installer's process start (wall): {ossl[0] / hash_wall:.3f}")
print(f"ratio verify_sha256 / sha256sum (wall): {s256[0] / inst[0]:.3f}")
PY

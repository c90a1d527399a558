#!/usr/bin/env bash
# extract_archive against `bsdtar -xf` on the same release-like archives: 20,000 files of
# about 300 MiB in all (many small files, some large ones; text-like and binary content),
# as a tar.zst and as a zip (deflate), each extracted into an empty directory. For each:
# wall time (median of RUNS, the two tools alternating), the ratio installer/bsdtar (goal
# <= 1.0) and the peak resident memory of both processes. The installer's own process start
# (a GTK/WebKit-linked binary; the page never pays it) is reported apart.
# Needs python3, bsdtar and /usr/bin/time.
#   bench/extract.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-3}
require python3 bsdtar /usr/bin/time
installer=$(build_installer "$build")

make_work
mkdir -p "$work/home" "$work/src"

# 20,000 files below 200 directories two levels deep: 19,800 of 1-14 KiB and 200 of about
# 740 KiB; half of the content base64 text (compresses to about 3/4), half random bytes.
python3 - "$work/src" <<'EOF'
import base64, os, random, sys
root = sys.argv[1]
rng = random.Random(20000)
def content(n):
    text = base64.b64encode(os.urandom(n * 3 // 8 + 3))[: n // 2]
    return text + os.urandom(n - len(text))
for i in range(20000):
    d = os.path.join(root, "lib%02d" % (i % 20), "pkg%03d" % (i % 200))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(600_000, 900_000) if i % 100 == 0 else rng.randint(1024, 14 * 1024)
    with open(os.path.join(d, "file%05d.dat" % i), "wb") as f:
        f.write(content(size))
EOF
(cd "$work/src" && bsdtar --zstd -cf "$work/release.tar.zst" . && bsdtar --format zip -cf "$work/release.zip" .)
total_mib=$(du -sm --apparent-size "$work/src" | cut -f1)
expected=$(cd "$work/src" && find . -type f | wc -l)
rm -rf "$work/src"
cat "$work/release.tar.zst" "$work/release.zip" >/dev/null  # both tools read from memory

check() {
  local n
  n=$(find "$1" -type f | wc -l)
  [ "$n" = "$expected" ] || { echo "$2 extracted $n files, expected $expected" >&2; exit 1; }
}

start_times=() base_rss=0
for _ in $(seq "$runs"); do
  read -r t rss < <(measure "$installer" --invoke current_platform)
  start_times+=("$t")
  if ((rss > base_rss)); then base_rss=$rss; fi
done
st=$(printf '%s\n' "${start_times[@]}" | median)
printf '%d files, %d MiB; tar.zst %d MiB, zip %d MiB\n' "$expected" "$total_mib" \
  $(($(stat -c %s "$work/release.tar.zst") / 1048576)) $(($(stat -c %s "$work/release.zip") / 1048576))
printf 'installer start (--invoke current_platform): %.3f s, peak RSS %d KiB\n' "$st" "$base_rss"

for archive in release.tar.zst release.zip; do
  bsd_times=() ours_times=() bsd_rss=0 ours_rss=0
  for run in $(seq "$runs"); do
    rm -rf "$work/bsd" "$work/ours"
    mkdir "$work/bsd"
    read -r t rss < <(measure bsdtar -xf "$work/$archive" -C "$work/bsd")
    check "$work/bsd" bsdtar
    bsd_times+=("$t")
    if ((rss > bsd_rss)); then bsd_rss=$rss; fi

    read -r t rss < <(HOME=$work/home measure "$installer" --invoke extract_archive \
      "{\"src\":\"$work/$archive\",\"dest\":\"$work/ours\",\"onProgress\":{\"__channel\":1}}")
    grep -q '"ok":null' "$work/stdout" || { cat "$work/stdout" >&2; exit 1; }
    check "$work/ours" extract_archive
    if [ "$run" = 1 ]; then
      diff -r "$work/bsd" "$work/ours" >/dev/null || { echo "$archive: contents differ" >&2; exit 1; }
    fi
    ours_times+=("$t")
    if ((rss > ours_rss)); then ours_rss=$rss; fi
  done
  rm -rf "$work/bsd" "$work/ours"
  bt=$(printf '%s\n' "${bsd_times[@]}" | median)
  ot=$(printf '%s\n' "${ours_times[@]}" | median)
  awk -v a="$archive" -v bt="$bt" -v ot="$ot" -v st="$st" -v brss="$bsd_rss" -v orss="$ours_rss" 'BEGIN {
    printf "%-16s bsdtar -xf:      %6.3f s, peak RSS %7d KiB\n", a, bt, brss
    printf "                 extract_archive: %6.3f s, peak RSS %7d KiB\n", ot, orss
    printf "                 ratio extract_archive/bsdtar: %.3f (%.3f without the installer start)\n",
      ot / bt, (ot - st) / bt }'
done
echo "(median of $runs runs each, bsdtar and extract_archive alternating)"

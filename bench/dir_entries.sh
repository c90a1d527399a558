#!/usr/bin/env bash
# extract_archive on a small .tar.zst holding nothing but directory entries that all repeat
# one 120-level path of 250-byte components (about 30 KiB per name, some 2 GiB of tar
# headers in all): wall time and peak resident memory of the installer's process, and the
# memory it adds to its own start (--invoke current_platform). Goal: under 2 s and under
# 64 MiB added. Needs python3, zstd and /usr/bin/time.
#   bench/dir_entries.sh [BUILD_DIR] [ENTRIES]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
entries=${2:-65536}
require python3 zstd /usr/bin/time
installer=$(build_installer "$build")

make_work
mkdir -p "$work/home"

python3 - "$entries" <<'PY' | zstd -q -3 -o "$work/release.tar.zst"
import sys, tarfile
n = int(sys.argv[1])
path = "/".join("%03d" % i + "d" * 247 for i in range(120))
with tarfile.open(fileobj=sys.stdout.buffer, mode="w|", format=tarfile.PAX_FORMAT) as tar:
    for _ in range(n):
        entry = tarfile.TarInfo(path)
        entry.type, entry.mode, entry.mtime = tarfile.DIRTYPE, 0o755, 1_700_000_000
        tar.addfile(entry)
PY

read -r st base_rss < <(measure "$installer" --invoke current_platform)
read -r t rss < <(HOME=$work/home measure "$installer" --invoke extract_archive \
  "{\"src\":\"$work/release.tar.zst\",\"dest\":\"$work/ours\",\"onProgress\":{\"__channel\":1}}")
tail -1 "$work/stdout"
printf '%d directory entries, .tar.zst of %d KiB\n' "$entries" $(($(stat -c %s "$work/release.tar.zst") / 1024))
printf 'installer start: %.3f s, peak RSS %d KiB\n' "$st" "$base_rss"
printf 'extract_archive: %.3f s, peak RSS %d KiB (%d KiB over the start)\n' "$t" "$rss" $((rss - base_rss))

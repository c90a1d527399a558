#!/usr/bin/env bash
# An update that fetches only changed files against the full update, in the same run.
# Release A: PAD_FILES padding files of PAD_BYTES in all plus one large file; release B: the
# same with 1% of the padding files and the large file changed. Both made by velmar-release
# and served by nginx from loopback, as they are and through a rate limit of 20 MB/s.
# Per run and road: wall time, peak memory of the installer, bytes nginx sent; then the
# medians, the bytes of the changed files' frames plus the index, the installation hashed by
# `openssl dgst -sha256` (two processes, as the installer copies and hashes on two threads), and
# velmar-release on release B against `tar --zstd -cf` of the same folder.
#   bench/delta_update.sh [BUILD_DIR] [RUNS] [PAD_FILES] [PAD_BYTES]
set -euo pipefail
source "$(dirname "$0")/common.sh"
padded_args 3 "$@"
require nginx python3 openssl tar zstd /usr/bin/time awk
installer=$(build_installer "$build" velmar-release)
release_tool=$build/velmar-release

make_work
stop_nginx() { [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null; remove_work; }
trap stop_nginx EXIT

# The two source folders.
python3 - "$work" "$pad_files" "$pad_bytes" <<'PY'
import os, random, sys
work, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20_000)
for tree in ("a", "b"):
    os.makedirs(f"{work}/{tree}", exist_ok=True)
changed = set(range(0, count, 100))  # 1% of the files
for i in range(count):
    size = total // count
    data = rng.randbytes(size)
    for tree in ("a", "b"):
        path = f"{work}/{tree}/share/pad/d{i // 200:03d}/f{i:05d}.bin"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if tree == "a" or i not in changed else rng.randbytes(size))
big = rng.randbytes(20_000_000)
for tree, data in (("a", big), ("b", rng.randbytes(20_000_000))):
    with open(f"{work}/{tree}/share/big.bin", "wb") as f:
        f.write(data)
PY

port=$(free_port)
slow_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon on; master_process off; pid $work/nginx/nginx.pid; error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  log_format counted '\$uri \$status \$body_bytes_sent';
  access_log $work/nginx/logs/access.log counted;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream; sendfile on;
  server { listen 127.0.0.1:$port; root $work/out; }
  server { listen 127.0.0.1:$slow_port; root $work/out; limit_rate 20m; }
}
CONF
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf"

export SOURCE_DATE_EPOCH=1700000000
"$release_tool" "$work/a" --version 1.0.0 --platform linux-x64 --base-url "http://127.0.0.1:$port/" --out "$work/out" >/dev/null
tb=$(measure "$release_tool" "$work/b" --version 2.0.0 --platform linux-x64 --base-url "http://127.0.0.1:$port/" --out "$work/out"); tb=${tb%% *}
tt=$(measure tar --zstd -cf "$work/b.tar.zst" -C "$work/b" .); tt=${tt%% *}
archive_a=$work/out/studio/1.0.0/velmar-studio-linux-x64-1.0.0.tar.zst
entry=$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["platforms"]["linux-x64"]))' "$work/out/studio/manifest.json")
full_size=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["size"])' "$entry")
# The changed files' frames in B's pack, plus B's index.
changed_bytes=$(python3 - "$work/out/studio/2.0.0" "$work/out/studio/1.0.0" <<'PY'
import subprocess, sys
def index(d, v):
    text = subprocess.run(["zstd", "-dc", f"{d}/velmar-studio-linux-x64-{v}.index"], capture_output=True, check=True).stdout.decode()
    return {f[6]: f for f in (l.split("\t") for l in text.splitlines()[1:]) if f[0] == "f"}
b, a = index(sys.argv[1], "2.0.0"), index(sys.argv[2], "1.0.0")
old = {f[3] for f in a.values()}
import os
print(sum(int(f[5]) for f in b.values() if f[3] not in old) + os.path.getsize(f"{sys.argv[1]}/velmar-studio-linux-x64-2.0.0.index"))
PY
)
sent() { awk '{s += $3} END {printf "%.0f\n", s}' "$work/nginx/logs/access.log"; }
home=$work/home
# invoke COMMAND JSON: one installer command in the benchmark's home; its answer's last line
# on standard error when it fails.
invoke() {
  HOME=$home TMPDIR=$work/tmp "$installer" --invoke "$1" "$2" >"$work/invoke.out" &&
    grep -q '^{"reply":1,"ok":' "$work/invoke.out" || { tail -1 "$work/invoke.out" >&2; return 1; }
}
install_a() {
  rm -rf "$home" "$work/tmp"; mkdir -p "$home/.velmar" "$work/tmp"
  invoke extract_archive "{\"src\":\"$archive_a\",\"dest\":\"$home/.velmar/local\",\"onProgress\":{\"__channel\":1}}"
}
at_port() { sed "s/127.0.0.1:$port/127.0.0.1:$1/g" <<<"$2"; }
sha=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["sha256"])' "$entry")
declare -A archive_url
for p in "$port" "$slow_port"; do
  archive_url[$p]=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["url"])' "$(at_port "$p" "$entry")")
done
full_road() {  # PORT
  invoke download_file "{\"url\":\"${archive_url[$1]}\",\"dest\":\"$work/tmp/a.tar.zst\",\"onProgress\":{\"__channel\":1}}" &&
  invoke verify_sha256 "{\"path\":\"$work/tmp/a.tar.zst\",\"expectedHash\":\"$sha\"}" &&
  grep -q '"ok":true' "$work/invoke.out" &&
  invoke extract_archive "{\"src\":\"$work/tmp/a.tar.zst\",\"dest\":\"$home/.velmar/local\",\"onProgress\":{\"__channel\":1}}"
}
delta_road() {  # PORT; the time of its two calls goes to $work/delta_parts
  local t0 t1 t2
  t0=$(date +%s.%N)
  HOME=$home TMPDIR=$work/tmp /usr/bin/time -f '%M' -o "$work/delta_rss" "$installer" --invoke delta_update \
    "{\"entry\":$(at_port "$1" "$entry"),\"installDir\":\"$home/.velmar/local\",\"onProgress\":{\"__channel\":1}}" >"$work/delta.out"
  grep -q '"staged":"' "$work/delta.out" || { tail -1 "$work/delta.out" >&2; return 1; }
  t1=$(date +%s.%N)
  invoke install_staged "{\"staged\":\"$home/.velmar/local.next\",\"dest\":\"$home/.velmar/local\",\"onProgress\":{\"__channel\":1}}"
  t2=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {print b - a, c - b}' >"$work/delta_parts"
}
# The plan record's "KEY" from the last delta_update's output.
planned() {
  python3 - "$1" "$work/delta.out" <<'PY2'
import json, sys
def find(v):
    if isinstance(v, dict):
        if v.get("type") == "plan": return v
        for x in v.values():
            if (r := find(x)) is not None: return r
    return None
for line in open(sys.argv[2]):
    try: plan = find(json.loads(line))
    except ValueError: continue
    if plan is not None: print(plan[sys.argv[1]]); break
PY2
}
# timed CMD...: prints CMD's wall time; a failing CMD stops the benchmark (the roads' outputs
# name why).
timed() {
  local s e
  s=$(date +%s.%N)
  "$@" || { echo "$(basename "$0"): $1 failed" >&2; return 1; }
  e=$(date +%s.%N)
  awk -v a="$s" -v b="$e" 'BEGIN {print b - a}'
}

idle_rss=$(/usr/bin/time -f '%M' "$installer" --version 2>&1 >/dev/null | tail -1)
declare -a full_fast delta_fast full_slow delta_slow delta_bytes delta_mem hash_openssl hash_installer part_update part_staged
for run in $(seq "$runs"); do
  for p in "$port" "$slow_port"; do
    install_a; f=$(timed full_road "$p")
    install_a; before=$(sent); d=$(timed delta_road "$p"); bytes=$(( $(sent) - before ))
    if [ "$p" = "$port" ]; then full_fast+=("$f"); delta_fast+=("$d"); delta_bytes+=("$bytes"); delta_mem+=("$(( $(tail -1 "$work/delta_rss") - idle_rss ))"); hash_installer+=("$(awk -v ms="$(planned hash_ms)" 'BEGIN {print ms / 1000}')"); read -r u i <"$work/delta_parts"; part_update+=("$u"); part_staged+=("$i")
    else full_slow+=("$f"); delta_slow+=("$d"); fi
  done
  install_a
  h=$(timed sh -c "find '$home/.velmar/local' -type f -print0 | xargs -0 -P2 -n 500 openssl dgst -sha256 >/dev/null"); hash_openssl+=("$h")
  echo "run $run: loopback full ${full_fast[-1]}s delta ${delta_fast[-1]}s; 20 MB/s full ${full_slow[-1]}s delta ${delta_slow[-1]}s; delta fetched ${delta_bytes[-1]} B; loopback delta = delta_update ${part_update[-1]}s + install_staged ${part_staged[-1]}s; hashing: installer ${hash_installer[-1]}s, openssl ${hash_openssl[-1]}s (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
m() { printf '%s\n' "$@" | median; }
echo "archive A→B: full archive $full_size B; changed files' frames + index $changed_bytes B"
echo "bytes fetched by the delta road (median) $(m "${delta_bytes[@]}") B = $(awk -v a="$(m "${delta_bytes[@]}")" -v b="$changed_bytes" 'BEGIN {printf "%.3f", a / b}') x changed + index"
echo "20 MB/s: full $(m "${full_slow[@]}")s, delta $(m "${delta_slow[@]}")s = $(awk -v a="$(m "${delta_slow[@]}")" -v b="$(m "${full_slow[@]}")" 'BEGIN {printf "%.3f", a / b}') x"
echo "loopback: full $(m "${full_fast[@]}")s, delta $(m "${delta_fast[@]}")s = $(awk -v a="$(m "${delta_fast[@]}")" -v b="$(m "${full_fast[@]}")" 'BEGIN {printf "%.3f", a / b}') x"
echo "loopback delta road (medians): delta_update $(m "${part_update[@]}")s, install_staged $(m "${part_staged[@]}")s"
echo "delta_update peak memory over the idle process (median) $(m "${delta_mem[@]}") KiB"
echo "installation A: hashed by delta_update before copying ($(planned files_hashed) files, $(planned bytes_hashed) B; the files at their own path are checked as they are copied; median) $(m "${hash_installer[@]}")s; openssl dgst -sha256 over every installed file (2 processes, median) $(m "${hash_openssl[@]}")s"
echo "velmar-release on release B ${tb}s; tar --zstd -cf of the same folder ${tt}s"

#!/usr/bin/env bash
# download_file against `curl -o` from the same loopback server, for a 100 MiB and a 1 GiB
# file: transfer rate as each reports it (curl's speed_download, the final progress
# record's bytes_per_sec), wall time of each process, their ratios (median of RUNS), and
# the peak resident memory of both. Needs python3 (the server), curl and /usr/bin/time.
#   bench/download.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-3}
require python3 curl /usr/bin/time
installer=$(build_installer "$build")

make_work
mkdir "$work/srv"

# A small static server that hands files to the socket with sendfile, so that the server
# is never what limits the rate.
cat >"$work/serve.py" <<'EOF'
import http.server, os, socketserver, sys
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path))
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
            self.end_headers()
            self.wfile.flush()
            self.connection.sendfile(f)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = Server(("127.0.0.1", 0), Handler)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 "$work/serve.py" "$work/srv" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")


# The installer's own start (it loads the window toolkit's libraries even when it shows no
# window) is part of its wall time but not of the transfer: reported apart.
start_times=() base_rss=0
for _ in $(seq "$runs"); do
  read -r t rss < <(measure "$installer" --invoke current_platform)
  start_times+=("$t")
  if ((rss > base_rss)); then base_rss=$rss; fi
done
st=$(printf '%s\n' "${start_times[@]}" | median)
printf 'installer start (--invoke current_platform): %.3f s, peak RSS %d KiB\n' "$st" "$base_rss"

for size_mib in 100 1024; do
  name=archive-$size_mib.bin
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/srv/$name"
  url=http://127.0.0.1:$port/$name
  bytes=$((size_mib * 1024 * 1024))
  curl_times=() ours_times=() curl_rates=() ours_rates=() curl_rss=0 ours_rss=0
  for _ in $(seq "$runs"); do
    rm -f "$work/out"
    read -r t rss < <(measure curl -s -f -w '%{speed_download}' -o "$work/out" "$url")
    [ "$(stat -c %s "$work/out")" = "$bytes" ] || { echo "curl got a short file" >&2; exit 1; }
    curl_times+=("$t")
    curl_rates+=("$(cat "$work/stdout")")
    if ((rss > curl_rss)); then curl_rss=$rss; fi

    rm -f "$work/out"
    read -r t rss < <(measure "$installer" --invoke download_file \
      "{\"url\":\"$url\",\"dest\":\"$work/out\",\"onProgress\":{\"__channel\":1}}")
    cmp -s "$work/out" "$work/srv/$name" || { echo "download_file result differs" >&2; exit 1; }
    ours_times+=("$t")
    ours_rates+=("$(grep '"bytes_per_sec"' "$work/stdout" | tail -1 | sed 's/.*"bytes_per_sec":\([0-9]*\).*/\1/')")
    if ((rss > ours_rss)); then ours_rss=$rss; fi
  done
  rm -f "$work/out" "$work/srv/$name"
  ct=$(printf '%s\n' "${curl_times[@]}" | median)
  ot=$(printf '%s\n' "${ours_times[@]}" | median)
  cr=$(printf '%s\n' "${curl_rates[@]}" | median)
  orate=$(printf '%s\n' "${ours_rates[@]}" | median)
  awk -v m="$size_mib" -v ct="$ct" -v ot="$ot" -v cr="$cr" -v orate="$orate" \
      -v crss="$curl_rss" -v orss="$ours_rss" 'BEGIN {
    mib = 1024 * 1024
    printf "%5d MiB  curl -o:       %7.1f MiB/s, %.3f s wall, peak RSS %6d KiB\n", m, cr / mib, ct, crss
    printf "           download_file: %7.1f MiB/s, %.3f s wall, peak RSS %6d KiB\n", orate / mib, ot, orss
    printf "           ratio download_file/curl: transfer rate %.3f, wall-time throughput %.3f\n",
      orate / cr, ct / ot }'
done
echo "(median of $runs runs each, curl and download_file alternating)"

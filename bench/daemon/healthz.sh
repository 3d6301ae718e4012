#!/bin/sh
# Load on tamrow-daemon's /healthz over loopback TCP: 64 concurrent
# connections for 10 s with h2load (HTTP/1.1), the daemon pinned to two
# cores. Prints requests per second, latency and errors, the daemon's open
# descriptors before and after, and whether it still serves after 1,000
# connections opened and abandoned.
#
#   bench/daemon/healthz.sh [BUILD_DIR]     (default: build)
set -eu

build=${1:-build}
daemon="$build/src/daemon/tamrow-daemon"
[ -x "$daemon" ] || { echo "no $daemon; build the tamrow-daemon target first" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load not found (Debian package nghttp2-client)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/root" "$work/ocr" "$work/ml"
: > "$work/pdf-worker"
TAMROW_ROOT="$work/root" HOME="$work" TAMROW_PDF_WORKER="$work/pdf-worker" \
  TAMROW_OCR_WORKER_CRATE="$work/ocr" TAMROW_ML_WORKER_CRATE="$work/ml" TAMROW_LOG=warn \
  taskset -c 0,1 "$daemon" --tcp > "$work/daemon.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/root/daemon.port" ] && curl -s -o /dev/null "http://127.0.0.1:$(cat "$work/root/daemon.port")/" && break
  sleep 0.1
done
port=$(cat "$work/root/daemon.port")
token=$(cat "$work/root/daemon.token")
auth="Authorization: Bearer $token"
url="http://127.0.0.1:$port/healthz"

fds() { ls "/proc/$pid/fd" | wc -l; }
idle_fds=$(fds)

echo "== 64 connections, 10 s, GET /healthz (HTTP/1.1, daemon on 2 cores)"
h2load --h1 -c 64 -t 4 -D 10 -H "$auth" "$url" | grep -E "^(finished|requests|status codes|time for request|req/s)" 
echo "p99 latency (ms), from 200,000 single requests:"
h2load --h1 -c 64 -t 4 -n 200000 -H "$auth" --log-file="$work/latency.log" "$url" > /dev/null
awk '{print $3/1000}' "$work/latency.log" | sort -n | awk '{a[NR]=$1} END {printf "  p50 %.3f  p99 %.3f  max %.3f\n", a[int(NR*0.5)], a[int(NR*0.99)], a[NR]}'

echo "== 1,000 connections opened and abandoned"
python3 - "$port" <<'PY'
import socket, sys
port = int(sys.argv[1])
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # never finished
    held.append(s)
for s in held:
    s.close()
PY
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$url")
echo "  /healthz afterwards: $code"

# Closed connections are noticed at once; give the daemon a moment.
sleep 1
echo "== open descriptors: idle $idle_fds, after the runs $(fds)"

#!/bin/sh
# Load on tamrow-daemon's /healthz over loopback TCP: 64 concurrent
# connections for 10 s with h2load, over HTTP/1.1 and over HTTP/2 (h2load's
# own default, cleartext with prior knowledge), the daemon pinned to the
# first two cores this shell may use and h2load to the others it may use
# (cores.sh). Prints requests per second, latency and
# errors, the daemon's open descriptors before and after, and whether it
# still serves after 1,000 connections opened and abandoned. First, the
# floor: bench_http_floor (a minimal epoll server with one fixed reply) on
# the same two cores under the same HTTP/1.1 load, the daemon's /healthz
# rate as a share of it, and the rate of GET of one stored claim (created
# over HTTP, embedded by a scripted ML worker behind a fake `uv`) as a share
# of /healthz, 5 s each, in turn, ROUNDS times (default 3), with each
# server's CPU time per 1,000 requests. The figure is the CPU per request
# (the floor's over the daemon's), which holds still when other work takes
# turns on the same cores and the rates do not. The rates are not the
# servers' own: with the servers on two cores, h2load on the others is
# what runs out first (the floor's rate is h2load's), so a rate compares
# only the load generator's turns; they are printed beside the figure,
# never as it. h2load is in Debian's nghttp2-client.
#
#   [ROUNDS=n] bench/daemon/healthz.sh [BUILD_DIR]     (default: build)
set -eu

build=${1:-build}
daemon="$build/bin/tamrow-daemon"
[ -x "$daemon" ] || { echo "no $daemon; build the tamrow-daemon target first" >&2; exit 1; }
floor="$build/bench/daemon/bench_http_floor"
[ -x "$floor" ] || { echo "no $floor; build with scripts/build --bench" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load not found (Debian package nghttp2-client)" >&2; exit 1; }

# The load generator stays off the servers' cores when there are others.
. "$(dirname "$0")/cores.sh"
gen="taskset -c $load_cores"

work=$(mktemp -d)
pid=
floor_pid=
cleanup() {
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null && wait "$floor_pid" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The ML worker stands in as a script that embeds every text the same way.
cp "$(dirname "$0")/fake_uv.py" "$work/uv"
chmod +x "$work/uv"
mkdir -p "$work/root" "$work/ocr" "$work/ml"
: > "$work/pdf-worker"
TAMROW_ROOT="$work/root" HOME="$work" TAMROW_UV_BIN="$work/uv" TAMROW_PDF_WORKER="$work/pdf-worker" \
  TAMROW_OCR_WORKER_CRATE="$work/ocr" TAMROW_ML_WORKER_CRATE="$work/ml" TAMROW_LOG=warn \
  taskset -c "$server_cores" "$daemon" --tcp > "$work/daemon.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/root/daemon.port" ] && curl -s -o /dev/null "http://127.0.0.1:$(cat "$work/root/daemon.port")/" && break
  sleep 0.1
done
port=$(cat "$work/root/daemon.port")
token=$(cat "$work/root/daemon.token")
auth="Authorization: Bearer $token"
url="http://127.0.0.1:$port/healthz"
ws=$(curl -s -H "$auth" -X POST "http://127.0.0.1:$port/workspaces" | sed 's/.*"id":"\([^"]*\)".*/\1/')
claim=$(curl -s -H "$auth" -H 'content-type: application/json' -d '{"text":"the bench claim"}' \
  "http://127.0.0.1:$port/workspaces/$ws/claims" | sed 's/.*"claim_id":"\([^"]*\)".*/\1/')
claim_url="http://127.0.0.1:$port/workspaces/$ws/claims/$claim"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$claim_url")
[ "$code" = 200 ] || { echo "GET of the bench claim answered $code (workspace $ws, claim $claim)" >&2; exit 1; }

fds() { ls "/proc/$pid/fd" | wc -l; }
idle_fds=$(fds)

p99() {
  awk '{print $3/1000}' "$1" | sort -n | awk '{a[NR]=$1} END {printf "  p50 %.3f  p99 %.3f  max %.3f (ms)\n", a[int(NR*0.5)], a[int(NR*0.99)], a[NR]}'
}
# $1: "--h1" or nothing (HTTP/2); $2: its name.
load() {
  echo "== 64 connections, 10 s, GET /healthz ($2, daemon on cores $server_cores)"
  $gen h2load $1 -c 64 -t 4 -D 10 -H "$auth" "$url" | grep -E "^(finished|requests|status codes|time for request|req/s)"
  echo "latency from 200,000 requests ($2):"
  rm -f "$work/latency.log"
  $gen h2load $1 -c 64 -t 4 -n 200000 -H "$auth" --log-file="$work/latency.log" "$url" > /dev/null
  p99 "$work/latency.log"
}
# $1: the server's pid; the rest: h2load's arguments. Prints the rate and the
# server's CPU time (user and system) per 1,000 requests, which holds still
# when other work takes turns on the same cores and the rate does not.
rate() {
  server=$1
  shift
  cpu0=$(awk '{print $14 + $15}' "/proc/$server/stat")
  $gen h2load --h1 -c 64 -t 4 -D 5 "$@" > "$work/rate.out"
  cpu1=$(awk '{print $14 + $15}' "/proc/$server/stat")
  awk -v cpu=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" '
    /^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) r = $(i - 1)}
    /^requests:/ {n = $8}
    END {printf "%s %.2f\n", r, (n > 0 ? cpu * 1e6 / hz / n : 0)}' "$work/rate.out"
}
taskset -c "$server_cores" "$floor" 2 > "$work/floor.port" &
floor_pid=$!
for _ in $(seq 1 50); do [ -s "$work/floor.port" ] && break; sleep 0.1; done
floor_url="http://127.0.0.1:$(cat "$work/floor.port")/healthz"
# On a machine shared with other work the rates move from one second to the
# next: the three are taken in turn, ROUNDS times, and each round's shares
# are printed with their medians.
rounds=${ROUNDS:-3}
echo "== floor: 64 connections, 5 s each, HTTP/1.1, each server on cores $server_cores, h2load on $load_cores, $rounds rounds"
: > "$work/shares"
for r in $(seq 1 "$rounds"); do
  set -- $(rate "$floor_pid" "$floor_url") $(rate "$pid" -H "$auth" "$url") $(rate "$pid" -H "$auth" "$claim_url")
  awk -v r="$r" -v f="$1" -v fc="$2" -v d="$3" -v dc="$4" -v c="$5" -v cc="$6" 'BEGIN {
    printf "  round %d: floor %.0f req/s, daemon /healthz %.0f req/s (%.2f of the floor), GET of a claim %.0f req/s (%.2f of /healthz)\n", r, f, d, d / f, c, c / d
    printf "           CPU per 1,000 requests: floor %.1f ms, /healthz %.1f ms, GET of a claim %.1f ms\n", fc, dc, cc
    printf "%f %f %f %f %f %f %f\n", d / f, c / d, fc / dc, dc / cc, fc, dc, cc >> "'"$work/shares"'" }'
done
kill "$floor_pid"; wait "$floor_pid" 2>/dev/null || true; floor_pid=
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for k in 1 2 3 4 5 6 7; do eval "m$k=$(cut -d' ' -f$k "$work/shares" | median)"; done
awk -v h="$m1" -v c="$m2" -v hc="$m3" -v cc="$m4" -v f="$m5" -v d="$m6" -v g="$m7" 'BEGIN {
  printf "figure, CPU per 1,000 requests (median of the rounds): floor %.1f ms, /healthz %.1f ms (%.2fx the floor), GET of a claim %.1f ms (%.2fx /healthz)\n", f, d, d / f, g, g / d
  printf "  as shares: /healthz %.2f of the floor, GET of a claim %.2f of /healthz\n", hc, cc
  printf "  rates (median of the rounds), bound by the load generator rather than the servers on their two cores: /healthz %.2f of the floor, GET of a claim %.2f of /healthz\n", h, c}'
load --h1 "HTTP/1.1"
load "" "HTTP/2, one stream at a time per connection"
echo "== HTTP/2 with 10 streams in flight per connection"
$gen h2load -c 64 -m 10 -t 4 -D 10 -H "$auth" "$url" | grep -E "^(finished|requests|status codes|req/s)"
echo "== descriptors after the load runs: $(fds)"

echo "== 1,000 connections opened and abandoned (half HTTP/1.1, half HTTP/2)"
python3 - "$port" <<'PY'
import socket, sys
port = int(sys.argv[1])
held = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    if i % 2:
        # The preface, an empty SETTINGS frame and the first byte of a frame.
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0\0\0\4\0\0\0\0\0" + b"\0")
    else:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # never finished
    held.append(s)
for s in held:
    s.close()
PY
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$url")
code2=$(curl -s -o /dev/null -w '%{http_code}' --http2-prior-knowledge -H "$auth" "$url")
echo "  /healthz afterwards: $code over HTTP/1.1, $code2 over HTTP/2"

# Closed connections are noticed at once; give the daemon a moment.
sleep 1
echo "== open descriptors: idle $idle_fds, after the runs $(fds)"

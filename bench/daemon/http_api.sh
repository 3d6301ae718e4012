#!/bin/sh
# Load on the daemon's claim routes over its Unix socket with h2load: 64
# connections for 10 s each on GET /healthz (the floor), GET of one claim,
# and POST of claims, the daemon pinned to the first two cores this shell
# may use and the load (h2load, curl) to the others it may use (cores.sh),
# embedding through a scripted ML worker behind a fake `uv`. h2load sends one body for every
# request, so a second POST run goes through curl with POSTS distinct texts
# (default 2,000; 64 in flight) to time claims that are really new. Prints
# requests per second, latency, status codes, and the daemon's open
# descriptors when idle and after the runs.
#
#   [POSTS=n] bench/daemon/http_api.sh [BUILD_DIR]     (default: build)
set -eu

build=${1:-build}
daemon="$build/bin/tamrow-daemon"
[ -x "$daemon" ] || { echo "no $daemon; build the tamrow-daemon target first" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load not found (Debian package nghttp2-client)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/cores.sh"
gen="taskset -c $load_cores"

# The ML worker stands in as a script that embeds every text the same way.
cp "$(dirname "$0")/fake_uv.py" "$work/uv"
chmod +x "$work/uv"
mkdir -p "$work/root" "$work/ocr" "$work/ml"
: > "$work/pdf-worker"
TAMROW_ROOT="$work/root" HOME="$work" TAMROW_UV_BIN="$work/uv" TAMROW_PDF_WORKER="$work/pdf-worker" \
  TAMROW_OCR_WORKER_CRATE="$work/ocr" TAMROW_ML_WORKER_CRATE="$work/ml" TAMROW_LOG=warn \
  taskset -c "$server_cores" "$daemon" > "$work/daemon.log" 2>&1 &
pid=$!
sock="$work/root/daemon.sock"
for _ in $(seq 1 100); do
  curl -s -o /dev/null --unix-socket "$sock" http://d/healthz && break
  sleep 0.1
done
ws=$(curl -s --unix-socket "$sock" -X POST http://d/workspaces | sed 's/.*"id":"\([^"]*\)".*/\1/')
claim=$(curl -s --unix-socket "$sock" -H 'content-type: application/json' -d '{"text":"the bench claim"}' \
  "http://d/workspaces/$ws/claims" | sed 's/.*"claim_id":"\([^"]*\)".*/\1/')
echo "workspace $ws, claim $claim"

fds() { ls "/proc/$pid/fd" | wc -l; }
idle_fds=$(fds)

p99() {
  awk '{print $3/1000}' "$1" | sort -n | awk '{a[NR]=$1} END {printf "  p50 %.3f  p99 %.3f  max %.3f (ms)\n", a[int(NR*0.5)], a[int(NR*0.99)], a[NR]}'
}
# $1: what; the rest: h2load's arguments besides the connection and time.
load() {
  what=$1
  shift
  echo "== 64 connections, 10 s, $what (HTTP/1.1, daemon on cores $server_cores, h2load on $load_cores)"
  rm -f "$work/latency.log"
  $gen h2load --h1 -B "unix:$sock" -c 64 -t 4 -D 10 --log-file="$work/latency.log" "$@" |
    grep -E "^(finished|requests|status codes|req/s)"
  p99 "$work/latency.log"
}
load "GET /healthz" "http://d/healthz"
load "GET /workspaces/:id/claims/:claim_id" "http://d/workspaces/$ws/claims/$claim"
printf '{"text":"one text for every request"}' > "$work/body.json"
load "POST /workspaces/:id/claims (the same body each time)" -d "$work/body.json" \
  -H 'content-type: application/json' "http://d/workspaces/$ws/claims"

posts=${POSTS:-2000}
echo "== POST /workspaces/:id/claims, $posts distinct texts, 64 in flight (curl)"
i=0
: > "$work/posts.cfg"
# `next` starts a transfer afresh, so each one names the socket itself.
while [ $i -lt "$posts" ]; do
  [ $i -gt 0 ] && echo next >> "$work/posts.cfg"
  printf 'unix-socket = "%s"\nurl = "http://d/workspaces/%s/claims"\nheader = "content-type: application/json"\ndata = "{\\"text\\":\\"claim number %d\\"}"\noutput = /dev/null\nwrite-out = "%%{http_code} %%{time_total}\\n"\n' "$sock" "$ws" "$i" >> "$work/posts.cfg"
  i=$((i + 1))
done
start=$(date +%s.%N)
$gen curl -s --parallel --parallel-max 64 -K "$work/posts.cfg" > "$work/posts.out" 2> "$work/posts.err" ||
  { echo "curl failed:"; tail -3 "$work/posts.err"; }
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" '{n++; if ($1 != "201") bad++; t[n]=$2} END {
  printf "  %d requests, %d not 201, %.0f req/s\n", n, bad, n/(e-s) }' "$work/posts.out"
awk '{print $2*1000000}' "$work/posts.out" | awk '{print 0, 0, $1}' > "$work/post-latency.log"
p99 "$work/post-latency.log"
echo "== descriptors: idle $idle_fds, after the runs $(fds)"

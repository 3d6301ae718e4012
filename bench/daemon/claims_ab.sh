#!/bin/sh
# Runs the claims-over-HTTP benchmark against two or more daemon binaries in
# turn, round by round (A B C, A B C, ...), so that a change of the machine's
# state over the session falls on every binary alike, and prints each run's
# figures with the load average before and after it, then the mean and the
# worst of each binary.
#   claims_ab.sh ROUNDS BENCH DAEMON_A DAEMON_B [DAEMON_C ...]
# The caller chooses the cores, e.g.
#   taskset -c 0-7 bench/daemon/claims_ab.sh 4 \
#     build/bench/daemon/bench_daemon_claims /tmp/main-daemon build/bin/tamrow-daemon
# Extra benchmark flags go in CLAIMS_AB_FLAGS (default: the OverHttp filter).
set -eu
[ $# -ge 4 ] || { echo "usage: $0 ROUNDS BENCH DAEMON_A DAEMON_B [...]" >&2; exit 2; }
rounds=$1
bench=$2
shift 2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=${CLAIMS_AB_FLAGS:---benchmark_filter=OverHttp}

r=1
while [ "$r" -le "$rounds" ]; do
  i=0
  for daemon in "$@"; do
    i=$((i + 1))
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    # shellcheck disable=SC2086
    TAMROW_BENCH_DAEMON=$daemon "$bench" $flags --benchmark_format=json >"$out/$i.$r.json" 2>"$out/$i.$r.err" ||
      { echo "run $r of $daemon failed:" >&2; cat "$out/$i.$r.err" >&2; exit 1; }
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    python3 - "$out/$i.$r.json" "$daemon" "$r" "$before" "$after" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
fig = {}
for b in runs:
    name = b["name"]
    if name.startswith("BM_CreateClaimsOverHttp/4000/"):
        # the control row: two daemons 2,000 claims apart, so its ratio is
        # what the machine's noise alone gives
        fig["control_last_over_first"] = b["last_over_first"]
    elif name.startswith("BM_CreateClaimsOverHttp/"):
        fig["last_over_first"] = b["last_over_first"]
        fig["last_over_first_in_run"] = b["last_over_first_in_run"]
        fig["max_ms"] = b["max_ms"]
        fig["per_s_first"] = b["per_s_first"]
        fig["per_s_last"] = b["per_s_last"]
    elif name.startswith("BM_CreateClaimsOverHttpClients"):
        for c in ("1", "2", "8"):
            fig["c" + c] = b["per_s_c" + c]
            fig["max_ms_c" + c] = b["max_ms_c" + c]
        fig["c8_over_c1"] = b["c8_over_c1"]
print("round", sys.argv[3], sys.argv[2], "load", sys.argv[4], "->", sys.argv[5],
      " ".join(f"{k}={v:.3f}" for k, v in fig.items()), flush=True)
EOF
  done
  r=$((r + 1))
done

python3 - "$out" "$rounds" "$@" <<'EOF'
import json, sys
out, rounds, daemons = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for i, d in enumerate(daemons, 1):
    lof, mx = [], []
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/{i}.{r}.json"))["benchmarks"]:
            name = b["name"]
            if name.startswith("BM_CreateClaimsOverHttp/") and not name.startswith("BM_CreateClaimsOverHttp/4000/"):
                lof.append(b["last_over_first"])
                mx.append(b["max_ms"])
    print(f"{d}: last_over_first mean {sum(lof) / len(lof):.3f} worst {min(lof):.3f}"
          f" ({' '.join(f'{x:.3f}' for x in lof)}); max_ms worst {max(mx):.1f}")
EOF

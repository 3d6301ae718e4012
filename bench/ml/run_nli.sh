#!/bin/sh
# Entailment throughput on the quantised fixture graph (tests/ml/fixtures/
# nli-tiny/int8.onnx) through the ONNX Runtime that scripts/setup installs,
# on one core and on all. Usage: bench/ml/run_nli.sh BUILD_DIR [PAIRS] [BATCH]
# (BUILD_DIR configured with -DTAMROW_BUILD_BENCH=ON and bench_ml_nli built).
set -eu
build=${1:?usage: run_nli.sh BUILD_DIR [PAIRS] [BATCH]}
here=$(cd "$(dirname "$0")" && pwd)
"$build/bench/ml/bench_ml_nli" "$here/../../tests/ml/fixtures/nli-tiny" "${2:-20000}" "${3:-16}"

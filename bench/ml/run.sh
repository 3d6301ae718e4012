#!/bin/sh
# Embedding throughput beside numpy and ONNX Runtime on the same random
# bge-small-shaped weights: writes the model (and its ONNX graph) to a
# temporary directory, times numpy's forward pass over the sentences of 32
# tokens with one BLAS thread and with as many as its BLAS takes, then
# bench_ml_embed (tamrow and ONNX Runtime, which must agree to 1e-5) on one
# core and on all, over sentences of 32 tokens and of 4 to 128 tokens.
# Usage: bench/ml/run.sh BUILD_DIR [SENTENCES]
# (BUILD_DIR configured with -DTAMROW_BUILD_BENCH=ON and bench_ml_embed built).
set -eu
build=${1:?usage: run.sh BUILD_DIR [SENTENCES]}
n=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
OPENBLAS_NUM_THREADS=1 /usr/bin/python3 "$here/../../tests/ml/fixtures/make_fixtures.py" bench "$dir" "$n"
/usr/bin/python3 "$here/../../tests/ml/fixtures/make_fixtures.py" bench "$dir" "$n"
"$build/bench/ml/bench_ml_embed" "$dir"

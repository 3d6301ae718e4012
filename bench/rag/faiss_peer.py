#!/usr/bin/env python3
# The approximate peer of bench_rag's dense search: Faiss's flat scalar
# quantisers at 4 and 8 bits per coordinate (Debian's python3-faiss), with
# inner-product scores, over the vectors bench_rag writes to DIR:
# vectors.f32 (n x dim), queries.f32 (q x dim) and exact.u64 (each query's
# exact top 10, by row number). Builds both indexes (train, then add) and
# prints one JSON line per index: {"index", "build_s", "recall_at_10"},
# the recall over the first RECALL queries (a flat scan of 100,000 vectors
# takes this peer a good part of a second per query on one core).
# Then answers requests on standard input, one a line, "INDEX THREADS
# FIRST COUNT": COUNT queries from FIRST (wrapping), one search of the top
# 10 at a time on THREADS threads, timed one by one; it answers
# {"p50_ms", "p99_ms"}.
#
#   faiss_peer.py DIR DIM RECALL
import json
import sys
import time

import faiss
import numpy as np


def main():
    folder, dim, recall_queries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    xb = np.fromfile(f"{folder}/vectors.f32", dtype=np.float32).reshape(-1, dim)
    xq = np.fromfile(f"{folder}/queries.f32", dtype=np.float32).reshape(-1, dim)
    exact = np.fromfile(f"{folder}/exact.u64", dtype=np.uint64).reshape(len(xq), 10).astype(np.int64)
    indexes = {}
    for name, kind in (("sq4", faiss.ScalarQuantizer.QT_4bit), ("sq8", faiss.ScalarQuantizer.QT_8bit)):
        start = time.perf_counter()
        index = faiss.IndexScalarQuantizer(dim, kind, faiss.METRIC_INNER_PRODUCT)
        index.train(xb)
        index.add(xb)
        build = time.perf_counter() - start
        _, found = index.search(xq[:recall_queries], 10)
        recall = float(np.mean([len(set(found[i]) & set(exact[i])) / 10.0 for i in range(len(found))]))
        indexes[name] = index
        print(json.dumps({"index": name, "build_s": build, "recall_at_10": recall}), flush=True)
    for line in sys.stdin:
        name, threads, first, count = line.split()
        faiss.omp_set_num_threads(int(threads))
        index = indexes[name]
        ms = []
        for i in range(int(first), int(first) + int(count)):
            q = xq[i % len(xq)].reshape(1, dim)
            start = time.perf_counter()
            index.search(q, 10)
            ms.append((time.perf_counter() - start) * 1000.0)
        ms.sort()
        print(json.dumps({"p50_ms": ms[len(ms) // 2], "p99_ms": ms[min(len(ms) - 1, len(ms) * 99 // 100)]}),
              flush=True)


if __name__ == "__main__":
    main()

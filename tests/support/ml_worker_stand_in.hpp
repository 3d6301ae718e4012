#pragma once
// A stand-in for the Python ML worker, run as the `uv` program the daemon
// starts it with: it answers the warm-up, embeds each text as a bag of its
// lower-cased words hashed into 384 places (normalised), appends each
// request's number of texts to the file $EMBED_LOG names, and refuses any
// other method. Tests and benchmarks count what a daemon embedded with it.

namespace tamrow::testing {

inline constexpr const char* kCountingMlWorker = R"(#!/usr/bin/env python3
import json, math, os, re, sys
def vec(text):
    v = [0.0] * 384
    for w in re.findall(r"[a-z0-9]+", text.lower()):
        v[sum(ord(c) * (i + 1) for i, c in enumerate(w)) % 384] += 1.0
    n = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / n for x in v]
for line in sys.stdin:
    req = json.loads(line)
    if req["method"] == "warm":
        print(json.dumps({"id": req["id"], "result": {"warmed_ms": 1}}), flush=True)
        continue
    if req["method"] != "embed_text":
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    texts = req["params"].get("texts", [])
    with open(os.environ["EMBED_LOG"], "a") as log:
        log.write("%d\n" % len(texts))
    result = {"embeddings": [vec(t) for t in texts], "model": "counting-embedder", "dim": 384}
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

}  // namespace tamrow::testing

#!/usr/bin/env python3
# Stands in for the ML worker the daemon starts through uv: embed_text gets
# a fixed 384-wide vector per text (its third value counts the texts), warm
# gets nothing, anything else an error; one JSON line per request.
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    p = req["params"]
    if req["method"] == "embed_text":
        result = {"embeddings": [[0.5, 0.1, float(i)] + [0.0] * 381 for i, _ in enumerate(p["texts"])], "model": "bench", "dim": 384}
    elif req["method"] == "warm":
        result = {"warmed_ms": {}}
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    print(json.dumps({"id": req["id"], "result": result}), flush=True)

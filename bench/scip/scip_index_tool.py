#!/usr/bin/python3
"""The SCIP benchmark's reference side, on Debian's python3-protobuf.

  scip_index_tool.py write OUT MEGABYTES   write a generated index of about that size
  scip_index_tool.py parse FILE            parse it, print {"seconds", "implementation", "occurrences"}

The message classes are generated at run time by protoc from the test
schema (tests/support/scip_test.proto), which carries the published SCIP
field numbers.
"""
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "..", "..", "tests", "support")


def load_schema():
    out = tempfile.mkdtemp(prefix="scip-bench-")
    subprocess.run(["protoc", "-I" + PROTO_DIR, "--python_out=" + out,
                    os.path.join(PROTO_DIR, "scip_test.proto")], check=True)
    sys.path.insert(0, out)
    return importlib.import_module("scip_test_pb2")


def write(schema, path, megabytes):
    # One block of documents, serialised once and written again and again:
    # concatenated messages of one type read as one whose repeated fields
    # hold every copy's elements, so the file is a single valid Index.
    block = schema.Index()
    for d in range(200):
        doc = block.documents.add()
        doc.relative_path = f"pkg/module_{d}/file_{d}.py"
        doc.language = "python"
        for i in range(250):
            sym = f"scip-python python pkg 0.1 pkg/module_{d}/function_{i}()."
            occ = doc.occurrences.add()
            occ.range.extend([i * 3, 4, i * 3, 16])
            occ.symbol = sym
            occ.symbol_roles = 1 if i % 4 == 0 else 8
            occ.enclosing_range.extend([i * 3, 0, i * 3 + 2, 1])
            if i % 4 == 0:
                info = doc.symbols.add()
                info.symbol = sym
                info.display_name = f"function_{i}"
                info.documentation.append("Computes a value for the benchmark.")
    for e in range(100):
        info = block.external_symbols.add()
        info.symbol = f"scip-python python requests 2.31 requests/api_{e}()."
        info.display_name = f"api_{e}"
    data = block.SerializeToString()
    target = megabytes * 1000 * 1000
    copies = max(1, target // len(data))
    with open(path, "wb") as f:
        for _ in range(copies):
            f.write(data)
    print(json.dumps({"bytes": copies * len(data)}))


def parse(schema, path):
    from google.protobuf.internal import api_implementation
    with open(path, "rb") as f:
        data = f.read()
    index = schema.Index()
    start = time.perf_counter()
    index.ParseFromString(data)
    seconds = time.perf_counter() - start
    occurrences = sum(len(d.occurrences) for d in index.documents)
    print(json.dumps({"seconds": seconds, "implementation": api_implementation.Type(),
                      "occurrences": occurrences}))


def main():
    schema = load_schema()
    if sys.argv[1] == "write":
        write(schema, sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "parse":
        parse(schema, sys.argv[2])
    else:
        sys.exit("usage: scip_index_tool.py write OUT MEGABYTES | parse FILE")


if __name__ == "__main__":
    main()

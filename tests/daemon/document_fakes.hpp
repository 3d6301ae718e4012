#pragma once
// Stand-ins for the two workers a document ingest talks to. Both answer by
// the PDF's path: the PDF worker replies to "extract_lines" with the text
// of "<path>.lines" as its result (or "HANG" in it: no reply at all), and
// an error for a path without one; the OCR worker, started through a fake
// `uv`, answers "transcribe_pdf" with "<path>.ocr" as the document. Each
// logs what it was asked, so a test can tell that a worker was never
// called.

#include "support/fake_exe.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <string>

namespace tamrow::testing::documents {

namespace sfs = std::filesystem;

inline std::string pdf_worker_script(const sfs::path& log) {
  return fmt::format(R"SH(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >> '{}'
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  path=$(printf '%s' "$line" | sed -E 's/.*"path":"([^"]*)".*/\1/')
  if [ -f "$path.lines" ]; then
    if grep -q HANG "$path.lines"; then sleep 60; fi
    printf '{{"id":%s,"result":%s}}\n' "$id" "$(tr -d '\n' < "$path.lines")"
  else
    printf '{{"id":%s,"error":{{"code":2,"message":"cannot open %s"}}}}\n' "$id" "$path"
  fi
done
)SH",
                     log.string());
}

inline std::string ocr_worker_py(const sfs::path& log) {
  return fmt::format(R"PY(#!/usr/bin/python3
import json, sys
def note(s):
    with open("{}", "a") as f:
        f.write(s + "\n")
for line in sys.stdin:
    req = json.loads(line)
    note(req["method"] + " " + json.dumps(req["params"], sort_keys=True))
    if req["method"] == "warm":
        out = {{"id": req["id"], "result": {{"warmed_ms": 1}}}}
    else:
        try:
            with open(req["params"]["path"] + ".ocr") as f:
                out = {{"id": req["id"], "result": {{"document": json.load(f)}}}}
        except OSError as e:
            out = {{"id": req["id"], "error": {{"message": str(e)}}}}
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
)PY",
                     log.string());
}

// `uv sync ...` succeeds at once; `uv run --frozen --directory <crate>
// python -m ...` starts the OCR worker. Every call is logged.
inline std::string uv_script(const sfs::path& log, const sfs::path& worker) {
  return fmt::format(R"SH(#!/bin/sh
printf 'uv %s\n' "$*" >> '{}'
case "$1" in
  sync) exit 0 ;;
  run) exec /usr/bin/python3 '{}' ;;
esac
exit 3
)SH",
                     log.string(), worker.string());
}

// Three blocks on the first page (text with a label, an equation, a table)
// and two on the second (a figure, a text without a label); the worker
// reports 7 pages although it sends two.
inline const char* kThreeAndTwoBlocks = R"JSON({"schema_version":1,"backend":"mineru","model_name":"mineru-2",
"page_count":7,"pages":[
 {"page":0,"page_width":612.0,"page_height":792.0,"blocks":[
   {"kind":"text","bbox":[1.5,2,3,4],"text":"Theorem 1. Heat flows.","label":"Theorem 1"},
   {"kind":"equation","bbox":[5,6,7,8],"latex":"E = mc^2","label":"(1)"},
   {"kind":"table","bbox":[9,10,11,12],"html":"<table><tr><td>a</td></tr></table>","rows":1,"cols":1}]},
 {"page":1,"page_width":612.0,"page_height":792.0,"blocks":[
   {"kind":"figure","bbox":[0.1,0,1,1],"caption":"A cat."},
   {"kind":"text","bbox":[0,0,1,1],"text":"The end."}]}]})JSON";

}  // namespace tamrow::testing::documents

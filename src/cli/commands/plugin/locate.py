#!/usr/bin/env python3
"""Find the page of a transcribed library entry on which a phrase occurs.

Searches the OCR transcriptions kept under <library>/ocr/<key>.jsonl and
prints one line per match: the entry key, a tab, the locator (a label such as
"eq. (3)" or "Figure 2", else "pdf p.N" counted from the first PDF page, or
"block N" for sources without pages), a tab, and the text around the match.

Usage: locate.py <regex> [--key KEY]... [--library PATH] [--context N] [--max N]

Exit status: 0 when something matched, 1 when nothing did, 2 on bad input.
Needs only the Python standard library.
"""

import argparse
import json
import os
import re
import sys
from pathlib import Path


def default_library():
    env = os.environ.get("TAMROW_LIBRARY", "")
    if env:
        return Path(env)
    return Path.home() / ".tamrow" / "library"


def non_blank(value):
    return isinstance(value, str) and value.strip() != ""


def block_label(block):
    label = block.get("label")
    if not non_blank(label):
        return None
    kind = block.get("kind")
    if kind == "equation":
        return "eq. (" + label + ")"
    if kind == "figure":
        return "Figure " + label
    return label


def block_texts(block):
    return [block[name] for name in ("text", "latex", "caption") if non_blank(block.get(name))]


def snippet(text, match, context):
    start = max(0, match.start() - context)
    end = min(len(text), match.end() + context)
    return " ".join(text[start:end].split())


def read_json_lines(path):
    """Each line parsed as JSON, or None where a line is not valid JSON."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            try:
                yield json.loads(line)
            except ValueError:
                yield None


def search_file(path, pattern, context):
    """Yields (locator, snippet) for every match in one transcription."""
    paginated = True
    for number, record in enumerate(read_json_lines(path)):
        if number == 0:
            # The header says what kind of source this is; web pages have
            # no page numbers to cite.
            if isinstance(record, dict) and record.get("backend") == "web":
                paginated = False
            continue
        if not isinstance(record, dict):
            continue
        page = record.get("page")
        blocks = record.get("blocks")
        if not isinstance(blocks, list):
            continue
        for index, block in enumerate(blocks):
            if not isinstance(block, dict):
                continue
            locator = block_label(block)
            if locator is None:
                if paginated:
                    is_int = isinstance(page, int) and not isinstance(page, bool)
                    locator = "pdf p." + (str(page + 1) if is_int else "?")
                else:
                    locator = "block " + str(index)
            for text in block_texts(block):
                for match in pattern.finditer(text):
                    yield locator, snippet(text, match, context)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Find the page a phrase is on in transcribed library entries.")
    parser.add_argument("pattern", help="regular expression, matched case-insensitively")
    parser.add_argument("--key", action="append", default=[], help="entry key to search (repeatable)")
    parser.add_argument("--library", help="library root (default: $TAMROW_LIBRARY or ~/.tamrow/library)")
    parser.add_argument("--context", type=int, default=100, help="characters kept on either side of a match")
    parser.add_argument("--max", type=int, default=40, help="stop after this many matches")
    args = parser.parse_args(argv)

    try:
        pattern = re.compile(args.pattern, re.IGNORECASE)
    except re.error as err:
        print("bad pattern: " + str(err), file=sys.stderr)
        return 2

    library = Path(args.library) if args.library else default_library()
    ocr = library / "ocr"
    if not ocr.is_dir():
        print("no OCR store at " + str(ocr), file=sys.stderr)
        return 2

    if args.key:
        files = []
        missing = []
        for key in args.key:
            path = ocr / (key + ".jsonl")
            if path.is_file():
                files.append(path)
            else:
                missing.append(key)
        if missing:
            print(
                "no transcription for: {}. Run `tamrow cite ocr {}` first.".format(", ".join(missing), " ".join(missing)),
                file=sys.stderr,
            )
    else:
        files = sorted(ocr.glob("*.jsonl"))

    hits = 0
    for path in files:
        key = path.name[: -len(".jsonl")]
        for locator, text in search_file(path, pattern, args.context):
            print(key + "\t" + locator + "\t" + text)
            hits += 1
            if hits >= args.max:
                sys.stdout.flush()
                print("[stopped at --max {}; more may exist]".format(args.max), file=sys.stderr)
                return 0

    if hits == 0:
        print("no match in the transcribed text", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

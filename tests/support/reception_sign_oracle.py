#!/usr/bin/env python3
"""Signs reception records for the tests, written apart from the program.

Reads a JSON array of record documents on standard input and writes one
JSON object: the test key's public half and private key (PEM), and for each
record its signing form (as text) and the Ed25519 signature over it in
base64. The signing form is built here from the record's fields with a JSON
writer of this script's own, so the program's signing form is checked
against a second implementation rather than against itself.

The form: the record's known fields only (unknown members dropped), the
signature's three members blanked, absent or null `version`, `tier2` and
`tier3` left out, enumerations as their text, `confidence` as the nearest
32-bit float widened to a double (null when not finite), keys of every
object in byte order, no white space; strings escape only the quotation
mark, the backslash and characters below U+0020; doubles are written from
their shortest round-trip digits d (n of them) and exponent k, kk = n + k:
"0.0" for zero; d, k zeros and ".0" when k >= 0 and kk <= 16; a point after
kk digits when 0 < kk <= 16; "0.", -kk zeros and d when -5 < kk <= 0;
otherwise d[0], "." and the rest when n > 1, then "e" and kk - 1.
"""

import base64
import decimal
import json
import math
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

# The test key. Its public half is in tests/support/keys/test_keys.cpp.
SEED = bytes.fromhex("16edb37ee452387cc0dee1e962811188059148e565d4c81be719c801f3a5368e")


class F64:
    """A number the writer lays out as a double."""

    def __init__(self, value):
        self.value = value


def widened_f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", float(x)))[0]
    except OverflowError:
        return math.copysign(math.inf, float(x))


def enum_text(v):
    if isinstance(v, dict):  # {"tier1": null}
        (name,) = v.keys()
        return name
    return v


def signing_value(doc):
    s = doc["subject"]
    subject = {"kind": s["kind"], "id": s["id"], "parallel_identifiers": list(s["parallel_identifiers"])}
    if s.get("version") is not None:
        subject["version"] = int(s["version"])
    c = doc["classifier"]
    classifier = {"tier1": c["tier1"]}
    for tier in ("tier2", "tier3"):
        if c.get(tier) is not None:
            classifier[tier] = c[tier]
    t = doc["totals"]
    totals = {k: int(t[k]) for k in ("citing_papers", "supporting", "mentioning", "contrasting", "background")}
    citations = []
    for cit in doc["citations"]:
        ctx, cls, ev = cit["context"], cit["classification"], cit["evidence"]
        citations.append({
            "citing_id": cit["citing_id"],
            "citing_kind": cit["citing_kind"],
            "context": {k: ctx[k] for k in ("sentence", "paragraph", "section_path")},
            "classification": {
                "function": enum_text(cls["function"]),
                "tier": enum_text(cls["tier"]),
                "confidence": F64(widened_f32(cls["confidence"])),
            },
            "evidence": {k: ev[k] for k in ("extracted_from", "blake3")},
        })
    return {
        "schema_version": doc["schema_version"],
        "subject": subject,
        "as_of": doc["as_of"],
        "ingest_run": doc["ingest_run"],
        "corpus_snapshot": doc["corpus_snapshot"],
        "classifier": classifier,
        "totals": totals,
        "citations": citations,
        "signature": {"algorithm": "", "key_id": "", "signature_b64": ""},
    }


SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def write_string(s):
    out = ['"']
    for ch in s:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_double(x):
    if math.isnan(x) or math.isinf(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(x)
    if x == 0:
        return sign + "0.0"
    # repr gives the shortest digits that read back to the same double.
    _, digit_tuple, k = decimal.Decimal(repr(x)).normalize().as_tuple()
    d = "".join(str(g) for g in digit_tuple)
    n = len(d)
    kk = n + k
    if k >= 0 and kk <= 16:
        body = d + "0" * k + ".0"
    elif 0 < kk <= 16:
        body = d[:kk] + "." + d[kk:]
    elif -5 < kk <= 0:
        body = "0." + "0" * (-kk) + d
    else:
        body = d[0] + ("." + d[1:] if n > 1 else "") + "e" + str(kk - 1)
    return sign + body


def write(v):
    if isinstance(v, F64):
        return write_double(v.value)
    if isinstance(v, bool):
        raise TypeError("no booleans in a record")
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return write_string(v)
    if isinstance(v, list):
        return "[" + ",".join(write(e) for e in v) + "]"
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(write_string(k) + ":" + write(e) for k, e in items) + "}"
    raise TypeError("unexpected value %r" % (v,))


def main():
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    records = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    results = []
    for doc in records:
        form = write(signing_value(doc)).encode("utf-8")
        results.append({
            "signing_form": form.decode("utf-8"),
            "signature_b64": base64.b64encode(key.sign(form)).decode("ascii"),
        })
    out = {
        "public_key_b64": base64.b64encode(public).decode("ascii"),
        "private_key_pem": pem.decode("ascii"),
        "results": results,
    }
    sys.stdout.write(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()

"""Peer for the Lean store tests: runs the declaration search and the two
existence checks with rdflib over an N-Triples file and prints the answers
as JSON.

usage: rdflib_peer.py <triples.nt> <cases.json> <ontology namespace IRI>

cases.json: {"search": [{"text": ..., "limit": N}], "ask": [name, ...]}
Each search answer holds the mapped hits of the LIMITed query and of the
same query without a cut (LIMIT 1000000), so a caller can check a cut by
count and inclusion whatever order the engine returns.
"""
import json
import sys

import rdflib
from rdflib.term import BNode, Literal, URIRef

# Keep lexical forms as written ("1"^^xsd:boolean stays "1"), as the store does.
rdflib.NORMALIZE_LITERALS = False

SELECT = (
    "SELECT ?name ?kind ?stmt ?loc ?sorry WHERE { ?d tes:declName ?name . "
    "OPTIONAL { ?d a ?kind . } OPTIONAL { ?d tes:typeSignature ?stmt . } "
    "OPTIONAL { ?d tes:sourceLoc ?loc . } OPTIONAL { ?d tes:hasSorry ?sorry . } "
    'FILTER(CONTAINS(STR(?name), "'
)


def escape(text):
    return (text.replace("\\", "\\\\").replace('"', '\\"')
            .replace("\n", "\\n").replace("\r", "\\r"))


def local_name(iri):
    iri = iri.rsplit("#", 1)[-1]
    return iri.rsplit("/", 1)[-1]


def hit(row):
    name, kind, stmt, loc, sorry = row
    if not isinstance(name, Literal):
        return None
    out = {
        "decl_name": str(name),
        "decl_kind": local_name(str(kind)) if isinstance(kind, URIRef) else "",
        "file": str(loc) if isinstance(loc, Literal) else None,
        "statement": None,
        "has_sorry": isinstance(sorry, Literal) and str(sorry) == "true",
    }
    if isinstance(stmt, Literal):
        text = str(stmt)
        out["statement"] = text if len(text) <= 400 else text[:400] + "\u2026"
    return out


def search(graph, prefix, text, limit):
    query = prefix + SELECT + escape(text) + '")) } LIMIT ' + str(limit)
    return [h for h in (hit(r) for r in graph.query(query)) if h is not None]


def main():
    graph = rdflib.Graph()
    graph.parse(sys.argv[1], format="nt")
    with open(sys.argv[2], encoding="utf-8") as f:
        cases = json.load(f)
    prefix = "PREFIX tes: <{}>\n".format(sys.argv[3])
    answers = {"search": [], "ask": []}
    for case in cases["search"]:
        answers["search"].append({
            "limited": search(graph, prefix, case["text"], case["limit"]),
            "all": search(graph, prefix, case["text"], 1000000),
        })
    for name in cases["ask"]:
        quoted = name.replace("\\", "\\\\").replace('"', '\\"')
        exists = graph.query(prefix + 'ASK {{ ?d tes:declName "{}" }}'.format(quoted)).askAnswer
        sorry = graph.query(
            prefix + 'ASK {{ ?d tes:declName "{}" ; tes:hasSorry true }}'.format(quoted)).askAnswer
        answers["ask"].append({"exists": bool(exists), "has_sorry": bool(sorry)})
    json.dump(answers, sys.stdout)


main()

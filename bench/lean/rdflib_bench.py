"""rdflib over one project of the Lean benchmark's declarations (20,000
declarations, 100,000 triples): the declaration search's SELECT for a
selective and an empty text with limits 5 and 500, median of a few runs.

usage: /usr/bin/python3 bench/lean/rdflib_bench.py
"""
import statistics
import time

import rdflib
from rdflib import Literal, URIRef
from rdflib.namespace import RDF, XSD

NS = "https://tessaran.org/ontology#"
SELECT = (
    "PREFIX tes: <" + NS + ">\n"
    "SELECT ?name ?kind ?stmt ?loc ?sorry WHERE { ?d tes:declName ?name . "
    "OPTIONAL { ?d a ?kind . } OPTIONAL { ?d tes:typeSignature ?stmt . } "
    "OPTIONAL { ?d tes:sourceLoc ?loc . } OPTIONAL { ?d tes:hasSorry ?sorry . } "
    'FILTER(CONTAINS(STR(?name), "'
)


def build(project=0, decls=20000):
    g = rdflib.Graph()
    tes = lambda local: URIRef(NS + local)
    for i in range(decls):
        s = URIRef("urn:lean:{}:{}".format(project, i))
        g.add((s, tes("declName"), Literal("Proj{}.Mod{}.decl_{}".format(project, i // 100, i))))
        g.add((s, RDF.type, tes("Def" if i % 3 == 0 else "Theorem")))
        g.add((s, tes("typeSignature"), Literal("\u2200 n : Nat, f_{} n = n + {}".format(i, i))))
        g.add((s, tes("sourceLoc"), Literal("Proj{}/Mod{}.lean:{}".format(project, i // 100, i))))
        g.add((s, tes("hasSorry"), Literal("true" if i % 50 == 0 else "false", datatype=XSD.boolean)))
    return g


def main():
    g = build()
    for text in ("decl_19999", ""):
        for limit in (5, 500):
            query = SELECT + text + '")) } LIMIT ' + str(limit)
            times = []
            for _ in range(5):
                start = time.perf_counter()
                rows = list(g.query(query))
                times.append(time.perf_counter() - start)
            print("rdflib text={!r} limit={}: p50 {:.1f} ms ({} rows)".format(
                text, limit, statistics.median(times) * 1000, len(rows)))


main()

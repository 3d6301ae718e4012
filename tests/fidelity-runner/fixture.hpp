#pragma once
// A stand-in arXiv for fidelity runs: two versions of one small paper whose
// equations are renumbered, modified, removed, added and moved between them,
// and a citing bundle that cites it along every road.

#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <string>

namespace tamrow::testing::fidelity_fixture {

inline constexpr const char* kPaper = "2301.00001";
inline constexpr const char* kMissing = "2301.09999";

// The two versions' main.tex.
std::string paper_v1();
std::string paper_v2();

// An Atom feed with one entry at `version` (or none when 0).
std::string atom_feed(const std::string& id, unsigned version);

// Both bundles, the query API's answers for one run (the paper's feed with
// latest v2, then an empty feed for kMissing) and the article search's
// answer; `repeat` answers of each bundle and search.
void serve_arxiv(FakeHttpServer& server, int repeat = 4);

// paper.tex and refs.bib under `dir`.
void write_citing_bundle(const TempDir& dir);

}  // namespace tamrow::testing::fidelity_fixture

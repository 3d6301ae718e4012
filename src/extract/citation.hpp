#pragma once
// Citation marker analysis: the in-text citation markers of a segmented
// document (LaTeX citation commands, author-year references, UN-style
// document symbols, bracketed numbers), each resolved against the document's
// own reference apparatus, that is its bibliography section or an explicit
// .bib/.bbl file. A marker found there is "internal", any other "external".

#include "base/files.hpp"
#include "base/result.hpp"
#include "extract/preprocess/segment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct Apparatus {
  bool present = false;
  std::vector<std::string> entries;  // numbered from 1 for numeric markers
};

// The entries under the first "References", "Bibliography" or "Works
// Cited" heading line (any case, Markdown '#' and trailing ':' allowed), up
// to the next line starting with '#'.
Apparatus find_reference_apparatus(std::string_view text);

// Entries "key: rest" from BibTeX entries, or else from \bibitem items.
Apparatus parse_bibliography_source(std::string_view text);

// Every marker of one sentence text, pattern by pattern (commands,
// author-year, document symbols, numbers), each left to right. A citation
// command gives one marker per key of its list.
std::vector<std::string> find_citation_markers(std::string_view sentence);

// A numbered marker names its entry by number; a marker that is the key
// of an entry ("key: ...", as bibliography files give them) names that
// entry; any other marker resolves to the first entry holding all its words.
struct Resolution {
  bool internal = false;
  std::optional<std::string> entry;
};
Resolution resolve_citation(std::string_view marker, const Apparatus& apparatus);

struct CitationFinding {
  std::uint32_t sentence_id = 0;
  std::string citation;
  std::string obligation;  // "internal" or "external"
  std::optional<std::string> entry;
};

struct CitationReport {
  bool apparatus_present = false;
  std::uint64_t entries = 0;
  std::uint64_t citations = 0;
  std::uint64_t internal = 0;
  std::uint64_t external = 0;
  std::vector<CitationFinding> findings;
};

CitationReport analyse_citations(const SegmentedDoc& doc, const Apparatus& apparatus);

// `extract citations`: with `bib`, the apparatus of that file ("reading {}"
// when it cannot be read); otherwise the apparatus of the document text, read
// from the segmentation's source_path, else from the file of that name beside
// the segmentation, else the sentence texts joined with line feeds.
Res<CitationReport> run_citations(const fs::Path& segments, const std::optional<fs::Path>& bib);

}  // namespace tamrow::extract

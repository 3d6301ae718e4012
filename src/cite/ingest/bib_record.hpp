#pragma once
// One record of a .bib file as entry metadata: the import's reading of
// BibTeX and biblatex records, with what crossref children and xdata users
// inherit, and the arXiv identifiers that records carry as eprints.

#include "cite/library/entry.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// Fills every field from the record's own field of the same meaning, or
// its biblatex name (`journaltitle`, `location`, the year of `date`); TeX is
// decoded only in the names, and "title: subtitle" is the title. Whatever
// the metadata fields cannot hold as written goes into `bib` (the record's
// type, key and those fields), so that rendering the entry gives the record
// back: an editor beside the authors, the subtitle, a year or edition that is
// not a plain number, a date, and every field without a place of its own.
// `crossref` and `xdata` are left out: what they lend is filled in already
// (resolve_bib_inheritance). Never fails.
Metadata bib_record_to_metadata(const latex_bridge::BibEntry& record);

// The records of one file with what each inherits filled in: first the
// fields of the `@xdata` records its `xdata` names, then the missing fields
// of its `crossref` parent, where a part takes its container's title as its
// `booktitle` (never as its own title). `@set` and `@xdata` records are not
// works and are left out. Keys are matched without regard to letter case.
std::vector<latex_bridge::BibEntry> resolve_bib_inheritance(std::vector<latex_bridge::BibEntry> records);

// The record's arXiv identifier: its `eprint` when `eprinttype` (or
// `archiveprefix`) says arXiv, or, when neither is given, when the eprint
// has the form of an arXiv identifier. A HAL or PubMed eprint is none.
std::optional<std::string> bib_arxiv_id(const latex_bridge::BibEntry& record);

// "2101.00001", "2101.00001v2", "arXiv:1501.0001", "hep-th/9901001".
bool looks_like_arxiv_id(std::string_view text);

}  // namespace tamrow::cite

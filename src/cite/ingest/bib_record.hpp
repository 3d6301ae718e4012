#pragma once
// One record of a .bib file as entry metadata: the import's reading of
// BibTeX and biblatex records, with what crossref children and xdata users
// inherit, and the arXiv identifiers that records carry as eprints.

#include "cite/library/entry.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// Fills every field from the record's own field of the same meaning, or
// its biblatex name (`journaltitle`, `location`, the year of `date`); TeX is
// decoded only in the names, and "title: subtitle" is the title. Whatever
// the metadata fields cannot hold as written goes into `bib` (the record's
// type, key and those fields), so that rendering the entry gives the record
// back: the editor, the author field as written when the decoded names
// joined with " and " are not that text (braces, TeX, line breaks) or when
// the editor repeats its names, the subtitle, a year or edition that is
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

// The same, for a file read record by record and never held whole: the
// records that lend anything (the `@xdata` records and crossref parents
// some record names, and their parents) are learnt in two readings ahead of
// the one that takes the works. Each reading must meet the same records
// (those read whole) in the same order:
//   1. note() each record;
//   2. when lends() says so, keep() each record again (only the lenders are held);
//   3. resolve() each record in turn.
class BibInheritance {
 public:
  void note(const latex_bridge::BibEntry& record);
  // Whether some record names another, so that the second reading is needed.
  bool lends() const { return !wanted_.empty(); }
  void keep(const latex_bridge::BibEntry& record);
  // The record with what it inherits filled in; none for a `@set` or
  // `@xdata` record, which is no work.
  std::optional<latex_bridge::BibEntry> resolve(latex_bridge::BibEntry record);

 private:
  struct Names {
    std::size_t ordinal = 0;  // of the first record under the key
    std::optional<std::string> crossref, xdata;
  };
  std::map<std::string, Names, std::less<>> first_;  // lower-cased key -> its first record
  std::set<std::string, std::less<>> wanted_;         // lower-cased keys of the records that may lend
  std::map<std::string, latex_bridge::BibEntry, std::less<>> as_written_;  // the lenders
  std::map<std::string, latex_bridge::BibEntry, std::less<>> with_data_;   // the same, their xdata filled in
  std::size_t noted_ = 0, kept_ = 0, resolved_ = 0;
  bool settled_ = false;
};

// The record's arXiv identifier: its `eprint` when `eprinttype` (or
// `archiveprefix`) says arXiv, or, when neither is given, when the eprint
// has the form of an arXiv identifier. A HAL or PubMed eprint is none.
std::optional<std::string> bib_arxiv_id(const latex_bridge::BibEntry& record);

// "2101.00001", "2101.00001v2", "arXiv:1501.0001", "hep-th/9901001".
bool looks_like_arxiv_id(std::string_view text);

}  // namespace tamrow::cite

#pragma once
// A library entry as a BibTeX record, for the project's bibliography file.

#include "cite/library/entry.hpp"

#include <string>

namespace tamrow::cite {

// "@<type>{<key>,", one "  name = {value}," line per filled field in a
// fixed order, then "}" and a line feed. Free text (authors, title, venue,
// series, publisher, address) passes through the .bib escaping;
// identifiers and numbers are written as stored. An arXiv id becomes
// eprint (with its version) and archiveprefix. An entry imported from a
// .bib file is written as the record it came from: its own type while the
// entry is still that kind of work, editors as editors, "title: subtitle"
// split again, a year or edition in the record's own words while they
// still give the entry's number, then every other field it kept, as the
// record held it.
std::string render_bibtex_entry(const Entry& entry);

}  // namespace tamrow::cite

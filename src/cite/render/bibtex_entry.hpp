#pragma once
// A library entry as a BibTeX record, for the project's bibliography file.

#include "cite/library/entry.hpp"

#include <string>

namespace tamrow::cite {

// "@<type>{<key>,", one "  name = {value}," line per filled field in a
// fixed order, then "}" and a line feed. Free text (authors, title, venue,
// series, publisher, address) passes through the .bib escaping;
// identifiers and numbers are written as stored. An arXiv id becomes
// eprint (with its version) and archiveprefix.
std::string render_bibtex_entry(const Entry& entry);

}  // namespace tamrow::cite

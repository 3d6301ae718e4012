#pragma once
// A library entry as a BibTeX record, for the project's bibliography file.

#include "cite/library/entry.hpp"

#include <string>
#include <string_view>
#include <vector>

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

// A biblatex `@set` record: "@set{<key>," then its members as one
// "  entryset = {a,b,c}," line, "}" and a line feed. The members are keys of
// records written beside it.
std::string render_bibtex_set(std::string_view key, const std::vector<std::string>& members);

}  // namespace tamrow::cite

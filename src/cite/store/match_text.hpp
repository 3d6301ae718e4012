#pragma once
// The forms in which the library compares names and identifiers. Nothing
// here touches a file, and nothing fails: every text, the empty one
// included, has a form.
//
// Identifier equality:
//   DOI, PDF digest  same bytes, ASCII letters compared without case
//   ISBN             isbn_match_key forms equal
//   arXiv            arxiv_match_key forms equal
// An empty form matches nothing, not even another empty form.

#include "cite/library/entry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// ASCII letters and digits lower-cased, other letters and numbers kept as
// they are ("É" stays "É"), everything else a single blank between words.
std::string normalise_match_text(std::string_view s);

// "family g" from "Family, Given" or "Given Family": the family name's match
// text and the first character of the given names. None when the name has
// no family part ("", ", John", "---").
std::optional<std::string> normalise_author_name(std::string_view name);

// What co-author matching needs of one authorship of a work: the author's
// id (a URL whose last segment is the short id), the display name, and the
// name as printed on the work when the registry has it.
struct AuthorshipName {
  std::string author_id;
  std::string display_name;
  std::optional<std::string> raw_author_name;
};

// The name keys of a work's authors other than `exclude_id` (a short id),
// in authorship order; authorships whose name gives no key are left out.
std::vector<std::string> coauthor_name_keys(const std::vector<AuthorshipName>& authorships,
                                            std::string_view exclude_id);

// The ASCII letters and digits of an ISBN, upper-cased: "0-201-89683-x"
// gives "020189683X"; letters are kept, so "ISBN 0201" gives "ISBN0201".
std::string isbn_match_key(std::string_view isbn);

// Trimmed, ASCII-lower-cased, and without a final "v<digits>".
std::string strip_arxiv_version(std::string_view id);

// The arXiv identity of an entry: its arxiv_id without version, else the id
// inside an arXiv-registered DOI (10.48550/arxiv.<id>), else none.
std::optional<std::string> arxiv_match_key(const Metadata& metadata);

// DOI and PDF-digest equality (see above): two texts are equal exactly when
// both are non-empty and their text::ascii_lower forms are the same bytes, so
// that form can key a lookup table.
bool doi_equal(std::string_view a, std::string_view b);
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace tamrow::cite

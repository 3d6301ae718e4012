#pragma once
// Comparing a library entry with a registry's record: registry title
// clean-up (markup, formulas, escaped characters), one text normalisation
// for matching, a title key, and the title and author-list tests that the
// audit steps decide their "title" and "authors" fields with. All pure.

#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

// ---- registry title clean-up ------------------------------------------------

// Drops every "<...>" tag; a '<' never closed drops the rest of the text.
std::string strip_markup_tags(std::string_view text);
// The local name of a tag from the text between '<' and '>': leading '/'
// skipped, namespace prefix dropped, lower-cased ("/mml:math" -> "math").
std::string markup_tag_name(std::string_view inside);
// Plain text of a registry title: inline formulas keep their text with a
// blank on each side, other tags go, a few escaped characters are decoded
// (one level only), and white space collapses to single blanks.
std::string strip_title_markup(std::string_view title);

// ---- matching -------------------------------------------------------------------

// Only a-z, 0-9 and single blanks: LaTeX commands and tags removed, a few
// letters transliterated, accents dropped, everything else a separator.
std::string normalize_for_matching(std::string_view text);
// The match text without a leading article and without blanks.
std::string title_match_key(std::string_view title);
// Same key, or one key a prefix (of at least 30 characters) of the other,
// or equal once every "the" is dropped. Symmetric.
bool titles_match(std::string_view a, std::string_view b);

struct AuthorKey {
  std::string surname;
  std::vector<char> initials;
  friend bool operator==(const AuthorKey&, const AuthorKey&) = default;
};

// "Family, Given" or "Given Family".
AuthorKey author_match_key(std::string_view name);

// True when the fetched authors are the entry's: the entry's trailing
// "et al." marker is dropped, and the entry may list a run of the fetched
// authors or only their first ones. Not symmetric: the entry's list first.
bool authors_match(const std::vector<std::string>& entry, const std::vector<std::string>& fetched);

// Splits at Unicode white space and joins with single blanks.
std::string collapse_white_space(std::string_view text);

}  // namespace tamrow::cite::audit

#pragma once
// Book catalogues (Open Library, Google Books): ISBN normalisation, the
// mapping of a catalogue's book fields into a library draft, and the
// comparison of a draft with an entry that both catalogues' audit steps use.

#include "cite/audit/outcome.hpp"
#include "cite/library/entry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

// The ISBN-13 of an ISBN-10 or ISBN-13 text (hyphens, blanks and other
// separators ignored); none when the text is neither. Both must carry their
// right check character (ISBN-10: modulo 11, X for ten; ISBN-13: EAN-13).
std::optional<std::string> normalize_isbn13(std::string_view text);

// What either catalogue supplies of a book.
struct BookFields {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::optional<std::string> date;
  std::optional<std::string> publisher;
};

// The draft: type book, "title: subtitle", authors in library form, the year
// found in the date text, the publisher and the looked-up ISBN-13.
Metadata metadata_from_book(const BookFields& book, std::string_view isbn13);

// "Given Family" -> "Family, Given"; names with a comma stay as they are.
std::string book_author_name(std::string_view name);
// The first four-digit run in 1900..=2199 ("c1999", "March 5, 2021").
std::optional<std::int32_t> year_from_date_text(std::string_view date);
// The first author's family name ("" without authors).
std::string first_author_key(const std::vector<std::string>& authors);

// "isbn" always matches; the catalogue title may add a subtitle to the
// entry's; first authors compare by family name; years must be equal.
AuditOutcome compare_book_metadata(const Metadata& entry, const Metadata& fetched);

}  // namespace tamrow::cite::audit

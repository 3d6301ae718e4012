/*
 * Turns catalogue book data into a library draft and compares such a draft with a stored entry.
 * ISBNs are brought to a checked 13-digit form, author names to family-first order, and dates to a
 * plausible year. The comparison relies on the family-name key, which reads both name orders, so
 * entries and drafts need not be written alike.
 */
#include "cite/audit/books.hpp"

#include "base/text.hpp"
#include "cite/audit/matching.hpp"

#include <fmt/format.h>

namespace tamrow::cite::audit {

namespace {

// Weights alternate 1 and 3. For "978030640615" the sum is 93, so the check digit is 7. A sum
// ending in 0 needs its own case, since 10 - 0 is not a single digit. Reads only the first twelve
// characters, which must be digits.
char ean_check_digit(std::string_view twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return static_cast<char>('0' + (sum % 10 == 0 ? 0 : 10 - sum % 10));
}

bool books_all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> normalize_isbn13(std::string_view input) {
  std::string s;
  for (char c : input)
    if ((c >= '0' && c <= '9') || c == 'X' || c == 'x') s.push_back(c);
  if (s.size() == 10) {
    if (!books_all_digits(std::string_view(s).substr(0, 9))) return std::nullopt;
    // The ISBN-10 check character: the weighted sum (10 down to 1) is a
    // multiple of 11, X standing for 10. Without this test any ten digits
    // (an arXiv number with its version, a phone number) would pass.
    int sum = 0;
    // For "0306406152" the first nine digits give 130; the check digit 2 makes 132, which is 12
    // times 11.
    for (std::size_t i = 0; i < 9; ++i) sum += static_cast<int>(10 - i) * (s[i] - '0');
    sum += (s[9] == 'X' || s[9] == 'x') ? 10 : s[9] - '0';
    if (sum % 11 != 0) return std::nullopt;
    // The old check character is dropped and a new one computed, because the two schemes weigh
    // digits differently: "0306406152" becomes "9780306406157".
    std::string twelve = "978" + s.substr(0, 9);
    return twelve + ean_check_digit(twelve);
  }
  if (s.size() == 13) {
    // The digit test runs first because the check sum is meaningless if an X is among the
    // characters.
    if (!books_all_digits(s) || s[12] != ean_check_digit(s)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// The last word is taken as the family name: "Jane Q. Doe" becomes "Doe, Jane Q.". A single word
// stays as it is, and blank text gives an empty name.
std::string book_author_name(std::string_view name) {
  const std::string_view t = text::trim(name);
  if (t.find(',') != std::string_view::npos) return std::string(t);
  const auto words = text::split_white_space(t);
  if (words.empty()) return {};
  if (words.size() == 1) return std::string(t);
  std::string given;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (i) given += ' ';
    given += words[i];
  }
  return fmt::format("{}, {}", words.back(), given);
}

std::optional<std::int32_t> year_from_date_text(std::string_view date) {
  // The window moves one character at a time, so "c1999" fails at "c199" and succeeds at "1999".
  // Four digits outside the range do not end the search.
  for (std::size_t i = 0; i + 4 <= date.size(); ++i) {
    const std::string_view w = date.substr(i, 4);
    if (!books_all_digits(w)) continue;
    const int v = (w[0] - '0') * 1000 + (w[1] - '0') * 100 + (w[2] - '0') * 10 + (w[3] - '0');
    if (v >= 1900 && v <= 2199) return v;
  }
  return std::nullopt;
}

// "Doe, Jane" and "Jane Doe" both give "Doe".
std::string first_author_key(const std::vector<std::string>& authors) {
  if (authors.empty()) return {};
  const std::string& first = authors.front();
  if (const auto comma = first.find(','); comma != std::string::npos)
    return std::string(text::trim(std::string_view(first).substr(0, comma)));
  const auto words = text::split_white_space(first);
  return words.empty() ? std::string() : std::string(words.back());
}

Metadata metadata_from_book(const BookFields& book, std::string_view isbn13) {
  Metadata d;
  d.type = EntryType::book;
  // An empty subtitle counts as none, which avoids a title ending in a bare colon.
  d.title = (book.subtitle && !book.subtitle->empty()) ? fmt::format("{}: {}", book.title, *book.subtitle)
                                                      : book.title;
  for (const std::string& a : book.authors) d.authors.push_back(book_author_name(a));
  if (book.date)
    if (const auto y = year_from_date_text(*book.date)) d.year = static_cast<std::uint32_t>(*y);
  d.publisher = book.publisher;
  d.isbn = std::string(isbn13);
  return d;
}

AuditOutcome compare_book_metadata(const Metadata& entry, const Metadata& fetched) {
  std::vector<std::string> matched{"isbn"}, changed;
  (title_match_key(fetched.title).starts_with(title_match_key(entry.title)) ? matched : changed)
      .push_back("title");
  const std::string a = first_author_key(entry.authors);
  const std::string b = first_author_key(fetched.authors);
  if (!b.empty()) (!a.empty() && text::ascii_iequals(a, b) ? matched : changed).push_back("authors");
  if (entry.year && fetched.year) (*entry.year == *fetched.year ? matched : changed).push_back("year");
  return AuditOutcome::from_fields(std::move(matched), std::move(changed));
}

}  // namespace tamrow::cite::audit

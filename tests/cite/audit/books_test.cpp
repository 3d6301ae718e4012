/*
 * Checks the helpers that turn a book record into metadata and compare it with a bibliography
 * entry. ISBNs are reduced to their 13-digit form, author names to `Surname, Given`, and free date
 * text to a year; these pieces come together when metadata is built from a record. The comparison
 * then sorts fields into matched and changed, and a single changed field makes the outcome Drift.
 */
#include "cite/audit/books.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

// Ten-digit input must pass its own check before it is converted. For 0-306-40615-2 the digits
// weighted 10 down to 1 sum to 132, a multiple of 11. The old check digit is then dropped, 978
// goes in front, and the weights 1 and 3 sum to 93, so the new check digit is 7. The arXiv-like
// 2303123452 sums to 120, which 11 does not divide, so it is refused.
TEST(NormalizeIsbn13, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0-306-40615-2", "9780306406157"},
      {"030640615X", std::nullopt},  // wrong ISBN-10 check character
      {"0-8044-2957-X", "9780804429573"},  // X stands for ten
      {"2303123452", std::nullopt},  // ten digits of an arXiv number, no ISBN-10
      {"978-0-306-40615-7", "9780306406157"},
      {"978-0-306-40615-8", std::nullopt},  // wrong check digit
      {"97803064061X7", std::nullopt},
      {"X306406152", std::nullopt},
      {"12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_isbn13(in), out);
  }
}

// Without a comma the last word becomes the surname, so particles stay with the given names. A
// name that already has a comma is kept as written.
TEST(BookAuthorName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ada Quill", "Quill, Ada"},
      {"Maria de la Vega", "Vega, Maria de la"},
      {" Quillon ", "Quillon"},
      {"de la Vega, Maria", "de la Vega, Maria"},
      {"  ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(book_author_name(in), out) << in;
}

// The first four-digit run inside the accepted range wins, and it may start within a longer
// number: in `12019`, 1201 is out of range and 2019 is taken. In `1899-2001` the first year is
// skipped for the same reason.
TEST(YearFromDateText, Table) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"c1999", 1999}, {"March 5, 2021", 2021}, {"1899-2001", 2001}, {"1850", std::nullopt},
      {"2200", std::nullopt}, {"12019", 2019}, {"199", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(year_from_date_text(in), out) << in;
}

TEST(MetadataFromBook, SetsOnlyTheBookFields) {
  BookFields b;
  b.title = "Deep Learning";
  b.subtitle = "Methods and Applications";
  b.authors = {"Ada Quill", "Ben Rowe"};
  b.date = "June 2016";
  b.publisher = "";
  Metadata expected;
  expected.type = EntryType::book;
  expected.title = "Deep Learning: Methods and Applications";
  expected.authors = {"Quill, Ada", "Rowe, Ben"};
  expected.year = 2016;
  expected.publisher = "";
  expected.isbn = "9780306406157";
  // Comparing whole objects also catches a field that should have stayed unset. The empty
  // publisher is expected as an empty string, not as a missing value.
  EXPECT_EQ(metadata_from_book(b, "9780306406157"), expected);

  b.subtitle = "";
  EXPECT_EQ(metadata_from_book(b, "9780306406157").title, "Deep Learning");
  b.title = "";
  b.subtitle = "Only";
  EXPECT_EQ(metadata_from_book(b, "9780306406157").title, ": Only");
}

Metadata book(std::string title, std::vector<std::string> authors, std::optional<std::uint32_t> year) {
  Metadata m;
  m.title = std::move(title);
  m.authors = std::move(authors);
  m.year = year;
  return m;
}

// The title rule works one way: an entry's short title may match a longer record title, but not
// the reverse. A record without authors skips that field, while an entry without authors counts as
// changed. A year missing on either side is skipped, and two years must be equal, with no
// tolerance as in the arXiv audit. `isbn` is listed as matched in each row although book() sets
// none, so the comparison takes it as given.
TEST(CompareBookMetadata, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Metadata entry, fetched;
    AuditOutcome::Kind kind;
    V matched, changed;
  };
  const Case cases[] = {
      {"short entry title matches a subtitled record", book("Deep Learning", {"quill, a."}, 2016),
       book("Deep Learning: Methods and Applications", {"Quill, Ada"}, 2016), AuditOutcome::Kind::Match,
       {"isbn", "title", "authors", "year"}, {}},
      {"entry title longer than the record's", book("Deep Learning: Methods", {}, std::nullopt),
       book("Deep Learning", {}, std::nullopt), AuditOutcome::Kind::Drift, {"isbn"}, {"title"}},
      {"only ASCII letters fold", book("T", {"M\u00fcller, A."}, std::nullopt),
       book("T", {"M\u00dcLLER, A."}, std::nullopt), AuditOutcome::Kind::Drift, {"isbn", "title"}, {"authors"}},
      {"entry without authors", book("T", {}, std::nullopt), book("T", {"Ada Quill"}, std::nullopt),
       AuditOutcome::Kind::Drift, {"isbn", "title"}, {"authors"}},
      {"record without authors", book("T", {"Quill, A."}, std::nullopt), book("T", {}, std::nullopt),
       AuditOutcome::Kind::Match, {"isbn", "title"}, {}},
      {"years must be equal", book("T", {}, 2015), book("T", {}, 2016), AuditOutcome::Kind::Drift,
       {"isbn", "title"}, {"year"}},
      {"bare record against a titled entry", book("Some Title", {}, 2015), book("", {}, std::nullopt),
       AuditOutcome::Kind::Drift, {"isbn"}, {"title"}},
      {"bare record against an untitled entry", book("", {}, 2015), book("", {}, std::nullopt),
       AuditOutcome::Kind::Match, {"isbn", "title"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuditOutcome o = compare_book_metadata(c.entry, c.fetched);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.fields_matched, c.matched);
    EXPECT_EQ(o.fields_changed, c.changed);
  }
}

// Only the first author counts. The key is the trimmed text before a comma, or the last word when
// there is none, so `de la Vega` survives whole only in the comma form. An empty list and a blank
// name both give an empty key.
TEST(FirstAuthorKey, Table) {
  EXPECT_EQ(first_author_key({}), "");
  EXPECT_EQ(first_author_key({" de la Vega , Maria", "x"}), "de la Vega");
  EXPECT_EQ(first_author_key({"Ada Quill"}), "Quill");
  EXPECT_EQ(first_author_key({"  "}), "");
}

}  // namespace
}  // namespace tamrow::cite::audit

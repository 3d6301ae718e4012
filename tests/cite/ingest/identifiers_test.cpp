/*
 * Checks how a typed identifier is classified, brought to normal form, written into a metadata
 * draft and matched against stored entries. The table tests work on plain strings; the lookup
 * tests fill a library and search it through a handle. That handle combines what is on disk with
 * the writes and removals of the running command, which must be reported to it.
 */
#include "cite/ingest/identifiers.hpp"

#include "ingest_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::cite::ingest {
namespace {

using testing::stored_entry;
using testing::TestLibrary;

// An empty want means the input is not valid for its kind. That differs from an empty string,
// which is what a bare label such as doi: comes to.
struct NormCase {
  IdentifierKind kind;
  std::string input;
  std::optional<std::string> want;
};

// DOIs lose one resolver or label prefix and go to lower case, ISBNs come out as thirteen digits,
// and web addresses are left alone, blanks included.
TEST(NormalizeIdentifier, Table) {
  // 0-8044-2957-X shows the ISBN-10 conversion: the X is dropped, 978 goes in front, and the
  // weighted sum of 978080442957 is 117, so the new check digit is 3.
  const std::vector<NormCase> cases = {
      {IdentifierKind::doi, "  10.1000/ABC  ", "10.1000/abc"},
      {IdentifierKind::doi, "HTTPS://DOI.ORG/10.1000/XyZ", "10.1000/xyz"},
      {IdentifierKind::doi, "http://dx.doi.org/10.1/a", "10.1/a"},
      {IdentifierKind::doi, "DOI:10.1/a", "10.1/a"},
      {IdentifierKind::doi, "doi: 10.1/a", " 10.1/a"},  // nothing trimmed after the label
      {IdentifierKind::doi, "doi:", ""},
      // only one prefix goes, and other hosts are not resolvers
      {IdentifierKind::doi, "https://doi.org/doi:10.1/a", "doi:10.1/a"},
      {IdentifierKind::doi, "https://www.doi.org/10.1/a", "https://www.doi.org/10.1/a"},
      {IdentifierKind::arxiv, "arXiv:2101.00001v3", "2101.00001v3"},
      {IdentifierKind::arxiv, "  hep-th/9901001 ", "hep-th/9901001"},
      {IdentifierKind::isbn, "0-8044-2957-X", "9780804429573"},
      {IdentifierKind::isbn, "978-0-306-40615-7", "9780306406157"},
      {IdentifierKind::isbn, "978-0-306-40615-8", std::nullopt},  // wrong check digit
      {IdentifierKind::isbn, "123456789", std::nullopt},
      {IdentifierKind::isbn, "080442957X1", std::nullopt},
      {IdentifierKind::isbn, "X804429573", std::nullopt},  // a letter among the nine digits
      {IdentifierKind::isbn, "2303.12345v2", std::nullopt},  // ten digits, ISBN-10 check fails
      {IdentifierKind::isbn, "0-8044-2957-1", std::nullopt},
      {IdentifierKind::url, " https://example.org/a ", " https://example.org/a "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_identifier(c.input, c.kind), c.want) << kind_name(c.kind) << " " << c.input;
  }
}

// What `cite add` takes each typed identifier for, prefixes in any case.
TEST(ClassifyIdentifier, Table) {
  // url is what remains when nothing else fits, so a mistyped ISBN and a host without a scheme
  // both land there. For 0306406152 the weighted sum is 132, a multiple of 11; with a final 3 it
  // is 133, and the number is no ISBN.
  const std::vector<std::pair<std::string, IdentifierKind>> cases = {
      {"10.1000/abc", IdentifierKind::doi},
      {"  10.1000/abc ", IdentifierKind::doi},
      {"HTTPS://DOI.ORG/10.1/a", IdentifierKind::doi},
      {"http://dx.doi.org/10.1/a", IdentifierKind::doi},
      {"Doi:10.1/a", IdentifierKind::doi},
      {"arXiv:2101.00001", IdentifierKind::arxiv},
      {"https://ARXIV.org/abs/2101.00001v2", IdentifierKind::arxiv},
      {"2101.00001", IdentifierKind::arxiv},
      {"hep-th/9901001", IdentifierKind::arxiv},
      {"978-0-306-40615-7", IdentifierKind::isbn},
      {"0-8044-2957-X", IdentifierKind::isbn},
      {"978-0-306-40615-8", IdentifierKind::url},  // a wrong check digit is no ISBN
      // ten digits with a version suffix are an arXiv number, not an ISBN-10
      {"2303.12345v2", IdentifierKind::arxiv},
      {"2303.12345", IdentifierKind::arxiv},
      {"0306406152", IdentifierKind::isbn},
      {"0306406153", IdentifierKind::url},  // ISBN-10 check digit wrong
      {"https://www.arxiv.org/pdf/2101.00001v2.pdf", IdentifierKind::arxiv},
      {"http://export.arxiv.org/abs/hep-th/9901001", IdentifierKind::arxiv},
      {"https://example.org/paper", IdentifierKind::url},
      {"HTTP://example.org/2101.00001", IdentifierKind::url},
      {"https://www.doi.org/10.1/a", IdentifierKind::url},  // not the resolver's own host
      {"example.org/paper", IdentifierKind::url},
  };
  for (const auto& [input, want] : cases)
    EXPECT_EQ(kind_name(classify_identifier(input)), kind_name(want)) << input;
}

// The X of an ISBN-10 goes too, leaving nine digits, so the result need not be a complete ISBN.
TEST(NormalizeIdentifier, IsbnDigitsDropsEverythingElse) {
  EXPECT_EQ(isbn_digits("0-8044-2957-X"), "080442957");
  EXPECT_EQ(isbn_digits(""), "");
}

// Three cases: a typed version replaces the reported one, an id without a version leaves the
// reported one in place, and text that is no arXiv id is stored as it is, with no version set.
TEST(ApplyIdentifier, ArxivVersionWrittenByTheUserWins) {
  Metadata m;
  m.arxiv_version = 5;  // what arXiv reported as latest
  apply_identifier_to_draft(m, IdentifierKind::arxiv, "2101.00001v2");
  EXPECT_EQ(m.arxiv_id, "2101.00001");
  EXPECT_EQ(m.arxiv_version, 2u);

  Metadata latest;
  latest.arxiv_version = 5;
  apply_identifier_to_draft(latest, IdentifierKind::arxiv, "2101.00001");
  EXPECT_EQ(latest.arxiv_version, 5u);

  Metadata unparsed;
  apply_identifier_to_draft(unparsed, IdentifierKind::arxiv, "not-an-id");
  EXPECT_EQ(unparsed.arxiv_id, "not-an-id");
  EXPECT_FALSE(unparsed.arxiv_version);
}

// A library of three entries that between them carry each kind of identifier, some in a form other
// than the normal one.
class FindEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    Entry a = stored_entry("a", "Alpha");
    // Stored in mixed case on purpose: the search text is in lower case and must still find it.
    a.metadata.doi = "10.1000/Mixed";
    a.metadata.arxiv_id = "2101.00001";
    lib.add(a);
    Entry b = stored_entry("b", "Beta");
    b.metadata.isbn = "0-8044-2957-X";  // stored as an ISBN-10
    b.metadata.url = "https://example.org/b";
    lib.add(b);
    Entry c = stored_entry("c", "Gamma");
    c.metadata.isbn = "978-0-306-40615-7";
    lib.add(c);
  }
  TestLibrary lib;
};

// The search text is already normalised. Stored DOIs match in any letter case and stored ISBNs
// with or without hyphens, while a web address has to match exactly.
TEST_F(FindEntry, MatchesByKind) {
  struct Case {
    IdentifierKind kind;
    std::string text;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {IdentifierKind::doi, "10.1000/mixed", "a"},
      {IdentifierKind::doi, "10.1000/mixed2", std::nullopt},
      {IdentifierKind::arxiv, "2101.00001v4", "a"},  // versions do not matter
      {IdentifierKind::arxiv, "2101.00002", std::nullopt},
      {IdentifierKind::isbn, "9780306406157", "c"},
      {IdentifierKind::isbn, "9780804429573", std::nullopt},  // the ISBN-10 form does not match
      {IdentifierKind::url, "https://example.org/b", "b"},
      {IdentifierKind::url, "https://example.org/B", std::nullopt},
  };
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  for (const auto& c : cases) {
    auto found = find_entry_by_identifier(*handle, c.text, c.kind);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.key) << c.text;
  }
}

// Through the handle, the first carrier in key order wins, whether the index
// or this command's own writes hold it; an entry this command removed no
// longer counts, and an unreadable file is passed over.
TEST_F(FindEntry, TheHandleSeesTheCommandsOwnWritesFirstInKeyOrder) {
  // An array that is never closed, so the file cannot be parsed; the searches below must still
  // succeed.
  std::ofstream(lib.root / "entries" / "broken.toml") << "key = [";
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  // Taken before the next entry is written, so the handle learns of the later changes through
  // remember and forget.
  auto run = handle->identities();
  ASSERT_TRUE(run) << run.error().message();
  // A digit sorts before the letters, so this key comes ahead of b and c, which carry the same web
  // address and the same ISBN.
  Entry earlier = stored_entry("0-earlier", "Zero");
  earlier.metadata.isbn = "978 0 306 40615 7";
  earlier.metadata.url = "https://example.org/b";
  lib.add(earlier);
  (*run)->remember(earlier);
  (*run)->forget("a");
  // Deleted on disk as well as forgotten, so that both views agree that the entry is gone.
  std::filesystem::remove(lib.root / "entries" / "a.toml");
  struct Case {
    IdentifierKind kind;
    std::string text;
    std::optional<std::string> key;
  };
  // The first two are held twice, by the new entry and by c or b, and the lower key wins. The last
  // two belonged to a alone, so nothing is found.
  const std::vector<Case> cases = {
      {IdentifierKind::isbn, "9780306406157", "0-earlier"},
      {IdentifierKind::url, "https://example.org/b", "0-earlier"},
      {IdentifierKind::doi, "10.1000/mixed", std::nullopt},
      {IdentifierKind::arxiv, "2101.00001", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_entry_by_identifier(*handle, c.text, c.kind);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.key) << c.text;
  }
}

}  // namespace
}  // namespace tamrow::cite::ingest

// A stored entry against a registry's record of the same work.
#include "cite/audit/compare.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using V = std::vector<std::string>;

TEST(JournalsMatch, Table) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Journal of Examples", "journal of examples", true},
      {"Phys. Rev. D", "Physical Review D", true},
      {"J. Math. Phys.", "Journal of Mathematical Physics", false},  // word counts differ
      {"Annals of Mathematics", "Annals of Physics", false},
      {"", "", true},
      {"Nature", "", false},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(journals_match(a, b), want) << a << " | " << b;
    EXPECT_EQ(journals_match(b, a), want) << b << " | " << a;
  }
}

TEST(CompareWithRecord, ComparesWhatTheRecordSpeaksTo) {
  Metadata stored;
  stored.doi = "10.1000/ABC";
  stored.title = "Graph minors";
  stored.authors = {"Alphason, Ann"};
  stored.year = 2020;
  stored.journal = "Journal of Examples";

  Metadata fetched = stored;
  fetched.doi = "10.1000/abc";
  fetched.year = 2021;  // one year off still agrees
  auto o = compare_with_record(stored, fetched);
  EXPECT_EQ(o.kind, AuditOutcome::Kind::Match);
  EXPECT_EQ(o.fields_matched, (V{"doi", "title", "authors", "year", "journal"}));

  fetched.journal = "Annals of Other Things";
  fetched.title = "Graph majors";
  o = compare_with_record(stored, fetched);
  EXPECT_EQ(o.kind, AuditOutcome::Kind::Drift);
  EXPECT_EQ(o.fields_changed, (V{"title", "journal"}));

  // A record without authors, year or journal says nothing about them; an
  // entry without a year differs from a record that has one.
  Metadata sparse;
  sparse.title = "Graph minors";
  stored.year.reset();
  o = compare_with_record(stored, sparse);
  EXPECT_EQ(o.fields_matched, V{"title"});
  EXPECT_TRUE(o.fields_changed.empty());
  sparse.year = 2020;
  EXPECT_EQ(compare_with_record(stored, sparse).fields_changed, V{"year"});
}

}  // namespace
}  // namespace tamrow::cite::audit

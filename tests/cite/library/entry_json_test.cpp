#include "cite/library/entry_json.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

// A new entry: every member in the entry file's order, absent values as
// null, and the members the file leaves out when empty (supplements,
// record_ident, locator, the PDF identity) left out here too.
TEST(EntryJson, MembersInFileOrder) {
  Entry e;
  e.key = "k";
  e.metadata.year = 2020;
  e.metadata.authors = {"Quill, Ada"};
  auto j = entry_json(e);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j,
            "{\"schema_version\":1,\"key\":\"k\",\"audit_status\":\"pending_doi\","
            "\"created_at\":\"1970-01-01T00:00:00Z\",\"updated_at\":\"1970-01-01T00:00:00Z\","
            "\"metadata\":{\"type\":\"misc\",\"title\":\"\",\"authors\":[\"Quill, Ada\"],\"year\":2020,"
            "\"edition\":null,\"series\":null,\"volume\":null,\"number\":null,\"pages\":null,"
            "\"publisher\":null,\"address\":null,\"journal\":null,\"booktitle\":null,\"isbn\":null,"
            "\"issn\":null,\"doi\":null,\"arxiv_id\":null,\"arxiv_version\":null,\"url\":null,"
            "\"eid\":null,\"langid\":null},"
            "\"pdf\":{\"present\":false,\"path\":null,\"sha256\":null,\"size_bytes\":null,"
            "\"acquired_from\":null},"
            "\"provenance\":{\"discovered_by\":\"manual\",\"discovered_at\":\"1970-01-01T00:00:00Z\","
            "\"source_of_truth\":\"manual\"},"
            "\"zotero\":{\"sync_enabled\":false,\"item_key\":\"\",\"last_pushed_at\":null,"
            "\"last_pushed_version\":null},"
            "\"audits\":[],"
            "\"embeddings\":{\"version\":0,\"sha256\":\"\",\"model_name\":\"\",\"dim\":0},"
            "\"citekey_algorithm_version\":3}");
}

// A stored path that is not UTF-8 cannot be written as JSON text: the
// whole value fails rather than coming out half-written.
TEST(EntryJson, PathsThatAreNotUtf8Fail) {
  Entry pdf;
  pdf.key = "k";
  pdf.pdf.present = true;
  pdf.pdf.path = std::filesystem::path("pdfs/\xff.pdf");
  auto a = entry_json(pdf);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "path contains invalid UTF-8 characters");

  Entry supplement;
  supplement.key = "k";
  supplement.supplements.push_back(Supplement{"s.csv", "supplements/\xfe.csv", "text/csv", "data", "ab", 2, {}});
  EXPECT_FALSE(entry_json(supplement));
  supplement.supplements[0].path = "supplements/k/s.csv";
  auto ok = entry_json(supplement);
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->find("\"supplements\":[{\"filename\":\"s.csv\",\"path\":\"supplements/k/s.csv\","
                     "\"media_type\":\"text/csv\",\"label\":\"data\",\"sha256\":\"ab\",\"size_bytes\":2,"
                     "\"added_at\":\"1970-01-01T00:00:00Z\"}],\"provenance\""),
            std::string::npos)
      << *ok;
}

}  // namespace
}  // namespace tamrow::cite

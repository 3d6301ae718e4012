/*
 * Checks the two steps that turn text into a code kind: code_kind_name widens short aliases and
 * hands back other text as it came, and parse_schema_kind accepts or refuses a dotted name.
 */
#include "rust-indexer/kinds.hpp"

#include <gtest/gtest.h>


namespace tamrow::rust_indexer {
namespace {

TEST(Kinds, AliasTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"fn", "tamrow.code.fn"},           {"function", "tamrow.code.fn"},
      {"mod", "tamrow.code.module"},      {"type", "tamrow.code.type_alias"},
      {"const", "tamrow.code.constant"},  {"assoc_const", "tamrow.code.assoc_const"},
      {"crate", "tamrow.code.crate"},     {"proc_macro", "tamrow.code.proc_macro"},
      // Passed through unchanged: full kinds, unknown words, other case, kinds without alias.
      {"tamrow.code.fn", "tamrow.code.fn"}, {"tamrow.code.", "tamrow.code."},
      {"Fn", "Fn"},                         {"doc_block", "doc_block"},
      {"structs", "structs"},               {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(code_kind_name(in), out) << in;
}

TEST(Kinds, ParseSchemaKindFollowsTheNamespaceRule) {
  // A split at the first dot accounts for these: `a..b` gives `a` and `.b`, and `a.b.` gives `a`
  // and `b.`, so both sides hold text.
  for (std::string_view ok : {"tamrow.code.fn", "a.b", "a..b", "a.b."}) {
    auto k = parse_schema_kind(ok);
    ASSERT_TRUE(k.has_value()) << ok;
    EXPECT_EQ(k->text(), ok);
  }
  // Here the dot is absent or has nothing on one side. The refused text must come back unchanged
  // in schema_kind, the empty one included.
  for (std::string_view bad : {"structs", "", ".fn", "fn."}) {
    auto k = parse_schema_kind(bad);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error().kind, IndexerError::Kind::BadSchemaKind);
    EXPECT_EQ(k.error().schema_kind, bad);
    EXPECT_EQ(k.error().text(), fmt::format("invalid schema kind {}: schema kind '{}' is malformed; expected "
                                            "'namespace.local-name'",
                                            bad, bad));
  }
}

}  // namespace
}  // namespace tamrow::rust_indexer

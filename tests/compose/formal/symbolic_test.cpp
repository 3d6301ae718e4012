// The symbolic results manifest and outcome file readers.
#include "compose/formal/symbolic.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose::formal {
namespace {

TEST(SymbolicManifest, ReadsBindingsAndRefusesBadValues) {
  // The version is 2^32 - 1, the largest a 32-bit field holds. The unknown key `extra` is ignored,
  // and a binding without stale_inputs reads as an empty list.
  auto m = deserialize_symbolic_results(
      "schema_version = 4294967295\n[[symbolic]]\nid = \"T1\"\nkind = \"cadabra\"\nverified_by = \"t1\"\n"
      "stale_inputs = [\"a.py\"]\nextra = 1\n[[symbolic]]\nid = \"T2\"\nkind = \"sympy\"\nverified_by = \"t2\"\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->schema_version, 4294967295u);
  ASSERT_EQ(m->symbolic.size(), 2u);
  EXPECT_EQ(m->symbolic[0].kind, SymbolicKind::Cadabra);
  EXPECT_EQ(m->symbolic[0].stale_inputs, std::vector<std::string>{"a.py"});
  EXPECT_TRUE(m->symbolic[1].stale_inputs.empty());

  struct Bad {
    const char* text;
    const char* message;
  };
  // Kinds match by exact case, so SymPy is refused where sympy is read. The two versions lie one
  // step outside the range 0 to 4294967295 on either side and must fail, not wrap.
  for (const auto& c : {Bad{"[[symbolic]]\nid = \"T\"\nkind = \"SymPy\"\nverified_by = \"t\"\n", "unknown variant `SymPy`"},
                        Bad{"[[symbolic]]\nkind = \"sympy\"\nverified_by = \"t\"\n", "missing field `id`"},
                        Bad{"schema_version = -1\n", "u32"},
                        Bad{"schema_version = 4294967296\n", "u32"}}) {
    auto r = deserialize_symbolic_results(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(SymbolicOutcomes, ReadsResultsWithBomRepeatsAndErrors) {
  // A leading byte order mark is skipped and unknown members are ignored. For a repeated key the
  // later value wins: t1 ends as skipped, and hash a as 2.
  auto r = deserialize_test_result(
      "\xEF\xBB\xBF{\"results\":{\"t1\":{\"outcome\":\"failed\"},\"t2\":{\"outcome\":\"passed\","
      "\"input_hashes\":{\"a\":\"1\",\"a\":\"2\"},\"duration\":3},\"t1\":{\"outcome\":\"skipped\"}},\"x\":1}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->at("t1").outcome, TestOutcome::Skipped);
  EXPECT_EQ(r->at("t2").input_hashes.at("a"), "2");
  auto none = deserialize_test_result("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Bad {
    const char* text;
    const char* message;
  };
  // Repeats are allowed for the keys inside `results`, but the `results` field itself may appear
  // only once. An input hash must be a string, so the number 1 is refused.
  for (const auto& c : {Bad{"{\"results\":{},\"results\":{}}", "duplicate field `results`"},
                        Bad{"{\"results\":{\"t\":{}}}", "missing field `outcome`"},
                        Bad{"{\"results\":{\"t\":{\"outcome\":\"ok\"}}}", "unknown variant `ok`"},
                        Bad{"{\"results\":{\"t\":{\"outcome\":\"passed\",\"input_hashes\":{\"a\":1}}}}", "invalid type"}}) {
    auto e = deserialize_test_result(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().message().find(c.message), std::string::npos) << e.error().message();
  }
}

}  // namespace
}  // namespace tamrow::compose::formal

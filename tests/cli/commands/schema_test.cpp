/*
 * Checks the compatibility document from its JSON text to its place in the rendered CLI schema.
 * Parsing is tested first, on the compiled-in text and on a table of broken ones that must all
 * give the same error code and exit status. Rendering is then tested with documents passed in by
 * the test, where a bad one must yield an error instead of text, and finally for the one-line and
 * indented layouts, which must hold the same value.
 */
#include "cli/commands/schema.hpp"

#include "base/json_value.hpp"
#include "cli/errors/codes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::cli::commands {
namespace {

output::EnvelopeMeta fixed_meta() { return output::new_envelope_meta_at("schema", {}, true); }

// A complete entry, compact and with its members in declared order, which is not alphabetical. The
// rendering test compares a dumped entry with this exact text, so neither spacing nor order may
// change.
constexpr const char* kChange =
    R"({"version":"1.0.0","field":"f","kind":"k","description":"d","remedy":"r"})";

TEST(CompatDocument, CompiledInDocumentLoads) {
  auto doc = parse_compat_document(compat_json_text());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The count is exact, so adding an entry to the compiled-in document means updating this test.
  // It is an ASSERT because the lines below index both entries.
  ASSERT_EQ(doc->changes.size(), 2u);
  EXPECT_EQ(doc->changes[0].kind, "binary-rename");
  EXPECT_EQ(doc->changes[1].version, "0.2.1");
  EXPECT_TRUE(doc->changes[1].remedy.find("FTS5 writer -- callers") != std::string::npos);
}

TEST(CompatDocument, EveryMalformedShapeIsE9001WithStatus70) {
  const std::string change = kChange;
  struct Case {
    std::string text;
    std::string message_part;  // "" when only the code matters
  };
  // Covers wrong versions on both sides of 1, missing and repeated fields, wrong types at both
  // levels, trailing text, and truncated or empty input. The last two leave the reason open, since
  // an empty message_part is found in any string.
  const Case cases[] = {
      {R"({"schema_version":2,"changes":[]})", "unsupported schema_version 2 (expected 1)"},
      {R"({"schema_version":0,"changes":[]})", "unsupported schema_version 0 (expected 1)"},
      {R"({"changes":[]})", "missing field `schema_version`"},
      {R"({"schema_version":1})", "missing field `changes`"},
      {R"({"schema_version":1,"schema_version":1,"changes":[]})", "duplicate field `schema_version`"},
      {R"({"schema_version":"1","changes":[]})", "invalid type"},
      {R"({"schema_version":1,"changes":[{"version":"1","field":"f","kind":"k","description":"d"}]})",
       "missing field `remedy`"},
      {R"({"schema_version":1,"changes":[{"version":1,"field":"f","kind":"k","description":"d","remedy":"r"}]})",
       "invalid type"},
      {R"({"schema_version":1,"changes":[]} x)", "trailing"},
      {R"({"schema_version":1,"changes":[)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A failed ASSERT leaves the whole test, not just this round, so the trace is what names the
    // input at fault.
    SCOPED_TRACE(c.text);
    auto doc = parse_compat_document(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().message().starts_with("compat.json is malformed: ")) << doc.error().message();
    EXPECT_NE(doc.error().message().find(c.message_part), std::string::npos) << doc.error().message();
    const auto code = errors::error_code_of(doc.error());
    EXPECT_EQ(code, errors::ErrorCode::E9001);
    EXPECT_EQ(errors::exit_code_for(code), 70);
  }
  // The loop matches the prefix and the reason separately; this pins the full message, with
  // nothing between or after them.
  EXPECT_EQ(parse_compat_document(R"({"schema_version":2,"changes":[]})").error().message(),
            "compat.json is malformed: unsupported schema_version 2 (expected 1)");
  // Counterpart to the table: the same kind of document with a complete entry parses, so the
  // rejections above come from their defects.
  auto ok = parse_compat_document(R"({"schema_version":1,"changes":[)" + change + "]}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->changes.at(0).remedy, "r");
}

TEST(RenderCliSchema, BadCompatDocumentProducesNoOutput) {
  // Version 2 is well-formed JSON, so the refusal has to come from the document check and reach
  // the caller with its code intact.
  auto text = render_cli_schema(true, fixed_meta(), R"({"schema_version":2,"changes":[]})");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(errors::error_code_of(text.error()), errors::ErrorCode::E9001);
}

TEST(RenderCliSchema, BreakingChangesComeFromTheDocumentInOrder) {
  const std::string doc = std::string(R"({"schema_version":1,"changes":[)") + kChange +
                          R"(,{"version":"2.0.0","field":"g","kind":"k","description":"d","remedy":"r"}]})";
  auto text = render_cli_schema(true, fixed_meta(), doc);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto v = json::parse(*text);
  ASSERT_TRUE(v.has_value());
  const auto& changes = (*v)["data"]["breaking_changes"];
  ASSERT_EQ(changes.size(), 2u);
  // Comparing the dump as text catches reordered members, which a comparison of single fields
  // would miss.
  EXPECT_EQ(changes[0].dump(), kChange);  // members in declared order
  EXPECT_EQ(changes[1]["version"], "2.0.0");
}

TEST(RenderCliSchema, MachineIsOneLineHumanIsIndentedSameValue) {
  auto machine = render_cli_schema(true, fixed_meta());
  auto human = render_cli_schema(false, fixed_meta());
  ASSERT_TRUE(machine.has_value() && human.has_value());
  // One newline in total, together with the ending checked below, places it at the very end, so
  // the document itself is a single line.
  EXPECT_EQ(std::count(machine->begin(), machine->end(), '\n'), 1);
  EXPECT_TRUE(machine->starts_with(R"({"ok":true,"data":{"cli":{"name":"tamrow",)"));
  EXPECT_TRUE(machine->ends_with(R"("meta":{"command":"schema","schema_version":"1","tamrow_version":"0.3.7"}})"
                                 "\n"));
  EXPECT_TRUE(human->starts_with("{\n  \"ok\": true,\n")) << human->substr(0, 40);
  EXPECT_TRUE(human->ends_with("}\n"));
  // Parsing both removes the whitespace, leaving layout as the only permitted difference.
  EXPECT_EQ(*json::parse(*human), *json::parse(*machine));
}

}  // namespace
}  // namespace tamrow::cli::commands

/*
 * Pins down the `explain` command at two levels: turning typed text into an error code, and
 * rendering the answer as plain text or as a JSON envelope. `render_explain` returns either the
 * whole output or an error, and for a refused code that error wraps the message of
 * `parse_error_code`. Expected texts are compared literally, so a changed title, version or number
 * of codes must be changed here too.
 */
#include "cli/commands/explain.hpp"

#include "base/json_value.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::commands {
namespace {

// Handed to `render_explain` as its meta builder. The command name it receives ends up in
// `meta.command`: `explain` for one code, `explain.list` for the list.
output::EnvelopeMeta fixed_meta(std::string_view command) { return output::new_envelope_meta_at(command, {}, true); }

TEST(ParseErrorCode, AcceptedSpellings) {
  // The suffix is read as a number, so leading zeros and a plus sign drop out: `E5` gives 5 and so
  // E0005.
  const std::pair<std::string, errors::ErrorCode> ok[] = {
      {"E3002", errors::ErrorCode::E3002}, {"e3002", errors::ErrorCode::E3002}, {"E03002", errors::ErrorCode::E3002},
      {"E+3002", errors::ErrorCode::E3002}, {"E5", errors::ErrorCode::E0005},   {"E0", errors::ErrorCode::E0000},
      {"E000000009006", errors::ErrorCode::E9006},
  };
  for (const auto& [text, code] : ok) EXPECT_EQ(parse_error_code(text), code) << text;
}

TEST(ParseErrorCode, RefusalsAndTheirMessages) {
  // Refusals come in three stages: prefix, number, lookup. The number must fit 32 unsigned bits:
  // 4294967296 (2^32) fails as a number, while 4294967295 parses and fails only at the lookup. The
  // middle message quotes just the text after the E, so `E 3` shows two blanks.
  const std::pair<std::string, std::string> bad[] = {
      {"", "error code must start with 'E', got: "},
      {"X3002", "error code must start with 'E', got: X3002"},
      {"3002", "error code must start with 'E', got: 3002"},
      {"E", "error code suffix is not a number: "},
      {"E+", "error code suffix is not a number: +"},
      {"E-3", "error code suffix is not a number: -3"},
      {"E 3", "error code suffix is not a number:  3"},
      {"E3002x", "error code suffix is not a number: 3002x"},
      {"E4294967296", "error code suffix is not a number: 4294967296"},
      {"E9999", "unknown error code: E9999"},
      {"E123456", "unknown error code: E123456"},
      {"E4294967295", "unknown error code: E4294967295"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_error_code(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(Explain, HumanAnswerAndList) {
  auto one = render_explain(ExplainArgs{"e+3002", false}, false, fixed_meta);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one,
            "E3002  stored citation drifted from upstream\n\nA stored bibliography entry diverges from upstream (DOI "
            "metadata, arXiv metadata, or the file the entry was extracted from). The diagnostic lists which fields "
            "drifted.\n");

  // --list ignores a code given with it, even a bad one.
  auto list = render_explain(ExplainArgs{"nonsense", true}, false, fixed_meta);
  ASSERT_TRUE(list.has_value());
  // One line per code, the last one ended too; the JSON list must hold the same 69.
  EXPECT_EQ(std::count(list->begin(), list->end(), '\n'), 69);
  EXPECT_EQ(list->substr(0, 21), "E0000  unknown error\n");
  EXPECT_TRUE(list->ends_with("E9006  daemon service not installed\nE9007  required component missing\n"));
}

TEST(Explain, EnvelopeAnswers) {
  auto one = render_explain(ExplainArgs{"E0", false}, true, fixed_meta);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one,
            R"({"ok":true,"data":{"code":"E0000","numeric":0,"title":"unknown error","explain":"An error occurred that )"
            R"(does not map to a more specific code in the taxonomy. This is a catch-all; if you see it repeatedly the )"
            R"(underlying call site should be retyped to emit a narrower code."},)"
            R"("meta":{"command":"explain","schema_version":"1","tamrow_version":"0.3.7"}})"
            "\n");

  auto list = render_explain(ExplainArgs{std::nullopt, true}, true, fixed_meta);
  ASSERT_TRUE(list.has_value());
  auto v = json::parse(*list);
  ASSERT_TRUE(v.has_value());
  const auto& codes = (*v)["data"]["codes"];
  ASSERT_EQ(codes.size(), 69u);
  // Index 68 is the last of 69. List entries carry just code and title, without the number and
  // explanation of a single answer.
  EXPECT_EQ(json::write(codes[68]), R"({"code":"E9007","title":"required component missing"})");
  EXPECT_EQ((*v)["meta"]["command"], "explain.list");
}

TEST(Explain, FailuresPrintNothing) {
  const std::pair<ExplainArgs, std::string> cases[] = {
      {ExplainArgs{std::nullopt, false}, "provide an error code (e.g. `tamrow explain E3002`) or use --list"},
      {ExplainArgs{"", false}, "unknown error code ``: error code must start with 'E', got: "},
      {ExplainArgs{"E-3", false}, "unknown error code `E-3`: error code suffix is not a number: -3"},
      {ExplainArgs{"E9999", false}, "unknown error code `E9999`: unknown error code: E9999"},
  };
  for (const auto& [args, message] : cases) {
    // Both output forms must fail with the same message, leaving no envelope to print.
    for (bool machine : {false, true}) {
      auto r = render_explain(args, machine, fixed_meta);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), message);
    }
  }
}

}  // namespace
}  // namespace tamrow::cli::commands

/*
 * Checks how an output format is parsed and chosen at start-up, and how the process-wide output
 * context is guarded. The choice takes the flag first, then the environment variable, and then
 * whether stdout is a terminal. The context tests cover its debug text and the rule that it is set
 * up once and before use.
 */
#include "output/context.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::output {
namespace {

TEST(OutputFormat, NamesInAnyCase) {
  // "text" and "auto" are other names for Human, and "jsonl" and "nd-json" for NdJson.
  const std::pair<std::string, OutputFormat> ok[] = {
      {"human", OutputFormat::Human}, {"TEXT", OutputFormat::Human},   {"Auto", OutputFormat::Human},
      {"json", OutputFormat::Json},   {"JSON", OutputFormat::Json},    {"ndjson", OutputFormat::NdJson},
      {"JsonL", OutputFormat::NdJson}, {"ND-JSON", OutputFormat::NdJson},
  };
  for (const auto& [name, f] : ok) EXPECT_EQ(parse_output_format(name), f) << name;
  // Names are not trimmed, so " json" is refused, and an underscore does not stand in for the
  // hyphen.
  for (std::string bad : {"", "yaml", " json", "nd_json"}) EXPECT_FALSE(parse_output_format(bad).has_value()) << bad;
}

TEST(OutputFormat, UnknownNameMessageAndDebugUseLowerCase) {
  auto r = parse_output_format("YAML");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown output format: yaml (want: human, json, ndjson)");
  EXPECT_EQ(r.error().debug(), "Unknown(\"yaml\")");
  // The two spaces are intended: the empty name sits between them.
  EXPECT_EQ(parse_output_format("").error().message(), "unknown output format:  (want: human, json, ndjson)");
}

TEST(OutputFormat, StartUpChoice) {
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> env;
    bool tty;
    std::optional<OutputFormat> expected;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, OutputFormat::Json},
      {std::nullopt, std::nullopt, true, OutputFormat::Human},
      {std::nullopt, "", false, OutputFormat::Human},         // empty value on a pipe
      {std::nullopt, "NDJSON", true, OutputFormat::NdJson},
      {std::nullopt, "auto", false, OutputFormat::Human},     // auto is not the terminal test
      {std::nullopt, "xml", true, std::nullopt},
      {std::nullopt, std::string("\xff"), true, OutputFormat::Human},  // not UTF-8: as if unset
      {std::nullopt, std::string("\xff"), false, OutputFormat::Json},
      {"human", "garbage", false, OutputFormat::Human},       // the flag wins; env never read
      {"", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    bool env_read = false;
    // The lookup is passed in as a function, so a row can supply a value without touching the real
    // environment, and the test can tell whether it was asked.
    auto env = [&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "TAMROW_FORMAT");
      env_read = true;
      return c.env;
    };
    auto r = choose_output_format(c.flag, c.tty, env);
    if (c.expected) {
      EXPECT_EQ(r, *c.expected);
    } else {
      EXPECT_FALSE(r.has_value());
    }
    // Holds for the empty flag too: it is refused outright and does not fall back to the
    // environment.
    if (c.flag) {
      EXPECT_FALSE(env_read);
    }
  }
}

TEST(OutputCtx, DeterministicOnlyForExactlyOne) {
  EXPECT_TRUE(deterministic_value("1"));
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("true"),
                                       std::optional<std::string>("01"), std::optional<std::string>("1 "),
                                       std::optional<std::string>("")})
    EXPECT_FALSE(deterministic_value(v));
}

TEST(OutputCtx, DebugRenderingNamesFieldsInOrder) {
  EXPECT_EQ(debug_string({OutputFormat::NdJson, true, 3, false, true}),
            "OutputCtx { format: NdJson, quiet: true, verbose: 3, stdout_is_tty: false, deterministic: true }");
}

// The statement in EXPECT_DEATH runs in a child process, so the `init` calls below leave no
// context behind in the test program.
TEST(OutputCtxDeathTest, MisuseStopsTheProcess) {
  // Before `init`, `try_ctx` reports the missing context as null, while `ctx` ends the process.
  EXPECT_EQ(try_ctx(), nullptr);
  EXPECT_DEATH(ctx(), "io::ctx called before io::init \\(this is a programmer error\\)");
  // The first `init` succeeds and the second stops the process. The expected text holds Human and
  // verbose 1, so the message describes the context that was refused.
  EXPECT_DEATH(
      {
        init({OutputFormat::Json, false, 0, false, false});
        init({OutputFormat::Human, false, 1, true, false});
      },
      "io::init called twice \\(this is a programmer error\\).*format: Human, quiet: false, verbose: 1");
}

}  // namespace
}  // namespace tamrow::output

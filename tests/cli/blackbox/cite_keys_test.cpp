// The `cite` subcommands that take library keys, given a key the library
// does not hold or no key at all: the JSON envelope and the exit status
// tell the same story (`ok` false and a non-zero status), and the failure
// carries the code of what went wrong, never the uncoded E0000.
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

// The envelope line: on standard output for a run that reports per key, on
// standard error for a failure that ends the command (after any lines the
// command wrote there first).
std::string envelope_line(const proc::RunResult& r) {
  for (const std::string* text : {&r.out, &r.err}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("{\"ok\"", 0) == 0) return line;
  }
  return {};
}

struct Case {
  std::vector<std::string> args;  // after `cite`
  std::string code;
  int exit_code;
};

TEST(CiteKeys, AnUnknownOrMissingKeyFailsInTheEnvelopeAndTheStatusAlike) {
  Harness h;
  TempDir work;
  // embed reaches its key only after loading a model; the tiny one is there.
  install_tiny_embedder(h, work / "models");
  const auto lib = work / "library";
  work.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds"}));
  const auto pdf = work.write("paper.pdf", "%PDF-1.4\n%%EOF\n");

  const Case cases[] = {
      {{"show", "nosuch"}, "E3001", 20},
      {{"mark-no-doi", "nosuch"}, "E3001", 1},
      {{"mark-no-doi", "heat", "nosuch"}, "E3001", 1},
      {{"verify", "nosuch"}, "E3001", 20},
      {{"backfill", "nosuch"}, "E3001", 20},
      {{"attach-supplement", "nosuch", pdf.string()}, "E3001", 20},
      {{"promote-url", "nosuch"}, "E3001", 1},
      {{"link", "--pdf", pdf.string(), "nosuch"}, "E3001", 20},
      {{"embed", "nosuch"}, "E3001", 20},
      {{"ocr", "nosuch"}, "E3001", 20},
      {{"mark-no-doi"}, "E0001", 2},
      {{"embed"}, "E0001", 2},
      {{"ocr"}, "E0001", 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("cite" + shown);
    std::vector<std::string> argv = {"--format", "json", "cite", "--library", lib.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = h.run({argv, "", work.path(), {}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string text = envelope_line(r);
    const auto env = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(env.is_discarded()) << r.out << r.err;
    EXPECT_EQ(env.at("ok"), false) << text;
    ASSERT_TRUE(env.contains("diagnostics")) << text;
    std::vector<std::string> codes;
    for (const auto& d : env.at("diagnostics")) codes.push_back(d.at("code").get<std::string>());
    EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << text;
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "E0000"), codes.end()) << text;
  }
  // What could be marked was marked, beside the key that could not.
  const auto shown = h.run({{"--format", "json", "cite", "--library", lib.string(), "show", "heat"}, "", work.path(), {}});
  EXPECT_NE(shown.out.find("no_doi"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace tamrow::testing

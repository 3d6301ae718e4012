/*
 * Stages the plugin folder into temporary roots and checks its text, its timestamps after a repeat
 * run and the stop at a failed write. The later tests stage the same folder in SetUp, then run its
 * locate.py under python3 against two small JSONL transcriptions. The fixture's run() passes
 * arguments and environment to the child process and hands back exit status, stdout and stderr, so
 * the script is judged by its output alone.
 */
#include "cli/commands/claude_plugin_path.hpp"

#include "base/process.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace tamrow::cli::commands {
namespace {

using testing::TempDir;

// Paths relative to the returned plugin folder. The first test uses the list to check existence,
// to age the files and to check their age again.
const char* const kFiles[] = {
    ".claude-plugin/plugin.json",
    ".mcp.json",
    "skills/backed-research/SKILL.md",
    "skills/backed-research/scripts/locate.py",
};

// The buffer starts zeroed and EXPECT does not stop the test, so a failed stat names the path and
// returns time 0, not the aged value 1000.
timespec mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

TEST(ClaudePluginPath, StagesFourFilesAndASecondRunChangesNothing) {
  TempDir root;
  auto dir = stage_claude_plugin(root.path(), "tamrow-daemon");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, root / "claude-plugin");
  for (const char* f : kFiles) EXPECT_TRUE(std::filesystem::is_regular_file(*dir / f)) << f;

  EXPECT_EQ(root.read("claude-plugin/.mcp.json"),
            "{\n  \"mcpServers\": {\n    \"tamrow\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
            "      \"command\": \"tamrow-daemon\"\n    }\n  }\n}\n");
  const std::string manifest = root.read("claude-plugin/.claude-plugin/plugin.json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(manifest.rfind("{\n  \"$schema\": ", 0), 0u) << manifest;
  EXPECT_NE(manifest.find("\n  \"name\": \"tamrow\",\n  \"version\": \"0.3.7\",\n"), std::string::npos);
  EXPECT_NE(manifest.find("\n  \"skills\": [\n    \"./skills\"\n  ]\n}\n"), std::string::npos);
  EXPECT_EQ(root.read("claude-plugin/skills/backed-research/SKILL.md").rfind(
                "---\nname: backed-research\ndescription: Use when about to assert a factual claim", 0),
            0u);

  // Age every file, run again: nothing is rewritten.
  for (const char* f : kFiles) {
    // Access and modification time both go to second 1000 of the epoch, so a rewrite shows even
    // when it falls in the same second as the first run.
    timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (*dir / f).c_str(), old, 0), 0);
  }
  ASSERT_TRUE(stage_claude_plugin(root.path(), "tamrow-daemon").has_value());
  for (const char* f : kFiles) EXPECT_EQ(mtime_of(*dir / f).tv_sec, 1000) << f;

  // A different daemon path rewrites only the registration.
  ASSERT_TRUE(stage_claude_plugin(root.path(), "/opt/t/tamrow-daemon").has_value());
  EXPECT_NE(mtime_of(*dir / ".mcp.json").tv_sec, 1000);
  EXPECT_EQ(mtime_of(*dir / "skills/backed-research/SKILL.md").tv_sec, 1000);
  EXPECT_NE(root.read("claude-plugin/.mcp.json").find("\"command\": \"/opt/t/tamrow-daemon\""), std::string::npos);
}

TEST(ClaudePluginPath, NamesTheDaemonBesideTheProgramOnlyWhenItIsAFile) {
  TempDir bin;
  const auto program = bin.write("tamrow", "");
  EXPECT_EQ(daemon_program_for(program), "tamrow-daemon");
  EXPECT_EQ(daemon_program_for(std::nullopt), "tamrow-daemon");
  // A directory with the daemon's name must not pass for the program. The bare name stays the
  // answer until a regular file replaces it.
  std::filesystem::create_directories(bin / "tamrow-daemon");
  EXPECT_EQ(daemon_program_for(program), "tamrow-daemon");
  std::filesystem::remove(bin / "tamrow-daemon");
  bin.write("tamrow-daemon", "");
  EXPECT_EQ(daemon_program_for(program), (bin / "tamrow-daemon").string());
}

TEST(ClaudePluginPath, FirstFailingWriteEndsTheRun) {
  TempDir root;
  // The file blocks the directory of the same name with ENOTDIR. The absent .mcp.json then shows
  // that the run did not go on to later files.
  root.write("claude-plugin/.claude-plugin", "a file where a directory belongs");
  auto dir = stage_claude_plugin(root.path(), "tamrow-daemon");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "creating " + (root / "claude-plugin/.claude-plugin").string() + ": Not a directory");
  EXPECT_FALSE(std::filesystem::exists(root / "claude-plugin/.mcp.json"));
}

// ---- the locator script on a small OCR fixture ----------------------------------

struct ScriptRun {
  // Stays -1 when there is no exit code, which matches none of the statuses 0, 1 and 2 expected
  // below.
  int status = -1;
  std::string out;
  std::string err;
};

class LocateScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = stage_claude_plugin(root.path(), "tamrow-daemon");
    ASSERT_TRUE(dir.has_value());
    script = *dir / "skills/backed-research/scripts/locate.py";
    // Deliberately uneven input: a header without blocks, repeated spaces and a line feed inside
    // text, a line that is not JSON, a blank block and a page that is a string. None of these may
    // end the scan.
    lib.write("ocr/smith2020.jsonl",
              R"({"schema_version":1,"backend":"pdf","page_count":2})" "\n"
              R"({"page":0,"blocks":[{"kind":"text","text":"We prove the   spectral gap\nbound here."}]})" "\n"
              "not json\n"
              R"({"page":1,"blocks":[{"kind":"equation","latex":"\\lambda_2 \\geq gap","label":"3"},)"
              R"({"kind":"figure","caption":"Gap versus size","label":"2"},)"
              R"({"kind":"text","text":"   "},{"kind":"table","text":"gap table","label":"Table 1"}]})" "\n"
              R"({"page":"x","blocks":[{"kind":"text","text":"odd gap page"}]})" "\n");
    lib.write("ocr/web-note.jsonl",
              R"({"backend":"web"})" "\n"
              R"({"page":0,"blocks":[{"kind":"text","text":"intro"},{"kind":"text","text":"a GAP in the web text"}]})"
              "\n");
  }

  // TAMROW_LIBRARY is removed from the inherited environment and HOME points at a temporary
  // directory, so the library of whoever runs the tests cannot affect a result. A case that wants
  // the variable passes it in env.
  ScriptRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    proc::RunOptions o;
    o.argv = {"python3", script.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_unset = {"TAMROW_LIBRARY"};
    o.env_set = std::move(env);
    o.env_set.emplace_back("HOME", home.path().string());
    auto r = proc::run(o);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->exit_code.value_or(-1), r->out, r->err};
  }

  TempDir root, lib, home;
  std::filesystem::path script;
};

TEST_F(LocateScript, PrintsKeyLocatorAndSnippetPerMatch) {
  // Context counts characters on each side after whitespace is collapsed: 8 before "gap" is
  // "pectral " and 8 after is " bound h". The caption's " versus " loses its outer space. Page 0
  // prints as p.1, a page that is no number as p.?, and the web text is located by block index.
  auto r = run({"gap", "--library", lib.path().string(), "--context", "8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "smith2020\tpdf p.1\tpectral gap bound h\n"
            "smith2020\teq. (3)\t_2 \\geq gap\n"
            "smith2020\tFigure 2\tGap versus\n"
            "smith2020\tTable 1\tgap table\n"
            "smith2020\tpdf p.?\todd gap page\n"
            "web-note\tblock 1\ta GAP in the\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(LocateScript, KeysLimitsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string out;
    std::string err;
  };
  const std::string l = lib.path().string();
  // Status 0 means a match, 1 no match, 2 a bad pattern or no store. A missing key is reported on
  // stderr but does not stop the search in the others.
  const std::vector<Case> cases = {
      {{"web text", "--key", "web-note", "--library", l, "--context", "0"}, {}, 0, "web-note\tblock 1\tweb text\n", ""},
      {{"gap", "--key", "nope", "--key", "also", "--library", l}, {}, 1, "",
       "no transcription for: nope, also. Run `tamrow cite ocr nope also` first.\nno match in the transcribed text\n"},
      {{"intro", "--key", "nope", "--key", "web-note", "--library", l}, {}, 0, "web-note\tblock 0\tintro\n",
       "no transcription for: nope. Run `tamrow cite ocr nope` first.\n"},
      {{"gap", "--max", "1", "--library", l}, {}, 0, "smith2020\tpdf p.1\tWe prove the spectral gap bound here.\n",
       "[stopped at --max 1; more may exist]\n"},
      {{"gap", "--key", "smith2020"}, {{"TAMROW_LIBRARY", l}}, 0, "", ""},
      {{"absent phrase", "--library", l}, {}, 1, "", "no match in the transcribed text\n"},
      {{"(", "--library", l}, {}, 2, "", "bad pattern: missing ), unterminated subpattern at position 0\n"},
      {{"gap", "--library", (lib / "ocr").string()}, {}, 2, "",
       "no OCR store at " + (lib / "ocr/ocr").string() + "\n"},
      {{"gap"}, {{"TAMROW_LIBRARY", ""}}, 2, "", "no OCR store at " + (home / ".tamrow/library/ocr").string() + "\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.env);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.status, c.status) << r.err;
    // Status 0 with an empty expected output marks the case checked by line count instead:
    // smith2020 alone gives five matches, the text block, equation, caption, table and odd page.
    if (!c.out.empty() || c.status != 0) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.status == 0 && c.out.empty()) {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tamrow::cli::commands

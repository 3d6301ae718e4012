/*
 * Checks the style check command at three levels: the functions that format reports from findings,
 * execute_style_check run in process against a string stream, and the whole command in a child
 * process for its exit status. Most tests write LaTeX sources into the fixture's temporary
 * directory, call run with options and an environment for human or JSON output, then compare the
 * returned outcome and the printed text. Expected reports are spelled out, rebuilt with the JSON
 * writer or read from a golden file. The LaTeX root comes from an environment variable or the
 * project's latex directory, so the fixture clears that variable before each test.
 */
#include "cli/commands/check.hpp"

#include "output/context.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tamrow::cli::commands {
namespace {

using tamrow::testing::TempDir;

output::EnvelopeMeta check_meta() {
  output::EnvelopeMeta meta;
  meta.command = "check";
  return meta;
}

// The first flag picks the form of the report: false gives text for people, true in json_env gives
// the JSON envelope.
StyleCheckEnv human_env() { return StyleCheckEnv{false, false, check_meta()}; }

// The version is pinned to a made-up value so that expected bytes do not change with a release.
StyleCheckEnv json_env() {
  output::EnvelopeMeta meta = check_meta();
  meta.tamrow_version = "0.0.0-test";
  return StyleCheckEnv{true, false, meta};
}

// Keeps the text next to the outcome even when the command failed, so a test can assert that a
// failing run printed nothing.
struct Run {
  Res<StyleCheckOutcome> outcome;
  std::string out;
};

// The project root is passed in, so the working directory of the test process stays as it is. Only
// run_in, further down, has to change it.
Run run(const StyleCheckOptions& o, const std::filesystem::path& root,
        const StyleCheckEnv& env = human_env()) {
  std::ostringstream out;
  auto r = execute_style_check(o, root, env, out);
  return {std::move(r), out.str()};
}

class CheckCommand : public ::testing::Test {
 protected:
  // Clearing here also covers an earlier test that set the variable and then left early through a
  // failed ASSERT, before reaching its own unsetenv.
  void SetUp() override { ::unsetenv("TAMROW_LATEX_ROOT"); }
  TempDir dir;
};

// Nothing checked is not clean: the command fails and prints no summary.
TEST_F(CheckCommand, ProjectWithoutLatexRootFails) {
  auto r = run({}, dir.path());
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.out, "");
  // The message has to name the variable, because setting it is one way to supply a root.
  EXPECT_NE(r.outcome.error().message().find("TAMROW_LATEX_ROOT"), std::string::npos);
}

TEST_F(CheckCommand, UnknownCheckNamesAreAUsageError) {
  EXPECT_FALSE(unknown_check_usage({"em_dashes", "quote_style"}));
  // Names must match in full: em_dash is refused although em_dashes exists. Only the start of the
  // usage text is compared, so checks added to the end of the list do not break this.
  auto usage = unknown_check_usage({"em_dashes", "em_dash"});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->rfind("error: invalid value 'em_dash' for '--check <CHECK>'\n  [possible values: "
                         "em_dashes, overfull, uv_only,",
                         0),
            0u)
      << *usage;
}

TEST_F(CheckCommand, HumanReportAndCheckFilter) {
  dir.write("latex/a.tex", "\\section{A}\nx---y and \"q\". More here.\n\nhonest words. Two.\n");
  const std::string file = "latex/a.tex";  // relative to the project it ran in
  auto r = run(StyleCheckOptions{.checks = {"quote_style", "em_dashes"}}, dir.path());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.out,
            "ERROR [em_dashes] " + file +
                ":2 -- em dash detected (use comma, colon, parens, or rephrase)\n"
                "ERROR [quote_style] " + file +
                ":2 -- straight ASCII double-quote in body prose; use ``...'' (backticks open, "
                "single-quotes close)\n"
                "\n2 errors, 0 warnings\n");
  EXPECT_EQ(r.outcome->errors, 2u);

  // A wrong name that reaches execute_style_check directly is an error there too, not a run with
  // zero checks that would look clean.
  auto none = run(StyleCheckOptions{.checks = {"nope"}}, dir.path());
  ASSERT_FALSE(none.outcome);
  EXPECT_EQ(none.out, "");
}

// Files are shown without "." steps however the LaTeX root was named;
// people read them relative to the project when they lie in it, machines
// always get the whole path.
TEST_F(CheckCommand, ShownPathsHoldNoDotSteps) {
  TempDir elsewhere;
  struct Case {
    std::string latex_root;
    std::filesystem::path file;  // as written, under the project or elsewhere
    std::string human;           // the path a person is shown
  };
  // The first two roots lie in the project, so people see a relative path. The third lies in
  // another temporary directory and keeps its whole path, only without the dot step.
  const std::vector<Case> cases = {
      {".", dir.path() / "appendix/b.tex", "appendix/b.tex"},
      {"./paper/./src", dir.path() / "paper/src/b.tex", "paper/src/b.tex"},
      {(elsewhere.path() / "." / "tex").string(), elsewhere.path() / "tex/b.tex",
       (elsewhere.path() / "tex/b.tex").string()},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "\\section{B}\nx---y. Two here.\n";
    ::setenv("TAMROW_LATEX_ROOT", c.latex_root.c_str(), 1);
    auto human = run(StyleCheckOptions{.checks = {"em_dashes"}}, dir.path());
    ASSERT_TRUE(human.outcome) << c.latex_root << ": " << human.outcome.error().message();
    // Cutting at " -- " compares label, path and line but leaves the wording of the message to
    // other tests.
    EXPECT_EQ(human.out.substr(0, human.out.find(" -- ")), "ERROR [em_dashes] " + c.human + ":2") << c.latex_root;
    auto json = run(StyleCheckOptions{.checks = {"em_dashes"}}, dir.path(), json_env());
    ASSERT_TRUE(json.outcome) << c.latex_root;
    EXPECT_EQ(nlohmann::json::parse(json.out).at("data").at("raw").at(0).at("file"), c.file.string()) << c.latex_root;
    // Each case starts without the files of the others. Otherwise a root of "." listed after
    // another case would find that case's file as well.
    std::filesystem::remove(c.file);
  }
  ::unsetenv("TAMROW_LATEX_ROOT");
}

TEST_F(CheckCommand, ColouredLabelsFollowTheSeverity) {
  std::vector<style::StyleFinding> fs = {
      {"a", "f.tex", 1, "m", style::StyleSeverity::Error},
      {"b", "g.tex", std::nullopt, "n", style::StyleSeverity::Warn},
      {"c", "h.tex", 3, "o", style::StyleSeverity::Info},
  };
  // A finding without a line shows the bare file name with no colon. The info finding is printed
  // but not counted in the summary, and the counts keep the plural even for 1.
  EXPECT_EQ(style_check_human_report(fs, true),
            "\x1b[1;31mERROR\x1b[0m [a] f.tex:1 -- m\n"
            "\x1b[1;33mWARN\x1b[0m [b] g.tex -- n\n"
            "\x1b[1;34mINFO\x1b[0m [c] h.tex:3 -- o\n"
            "\n1 errors, 1 warnings\n");
}

TEST_F(CheckCommand, BaselineWrittenThenReadSilencesExactlyThoseFindings) {
  dir.write("latex/a.tex", "\\section{A}\nx---y. Two here.\n");
  auto base = dir.path() / "base.txt";
  auto w = run(StyleCheckOptions{.write_baseline = base}, dir.path());
  ASSERT_TRUE(w.outcome);
  EXPECT_TRUE(w.outcome->wrote_baseline);
  EXPECT_EQ(w.out, "[tamrow check] wrote baseline with 1 entries to " + base.string() + "\n");
  // An entry is the path relative to the project, the line and the check name, joined by colons.
  EXPECT_EQ(dir.read("base.txt"), "latex/a.tex:2:em_dashes\n");

  auto quiet = run(StyleCheckOptions{.baseline = base}, dir.path());
  ASSERT_TRUE(quiet.outcome);
  // With every finding silenced the summary comes alone, without the blank line that separates it
  // from findings.
  EXPECT_EQ(quiet.out, "0 errors, 0 warnings\n");

  // The line is part of the key: the same finding one line lower is new.
  dir.write("latex/a.tex", "\\section{A}\n\nx---y. Two here.\n");
  auto moved = run(StyleCheckOptions{.baseline = base}, dir.path());
  ASSERT_TRUE(moved.outcome);
  EXPECT_EQ(moved.outcome->errors, 1u);

  // Both together write only what the old baseline did not silence.
  auto both = run(StyleCheckOptions{.baseline = base, .write_baseline = dir.path() / "b2.txt"},
                  dir.path());
  ASSERT_TRUE(both.outcome);
  EXPECT_EQ(dir.read("b2.txt"), "latex/a.tex:3:em_dashes\n");
}

TEST_F(CheckCommand, BaselineFileFormat) {
  dir.write("latex/a.tex", "\\section{A}\nx---y. Two here.\n");
  // This key uses the whole path, while a baseline written by the command uses the relative one.
  // Both forms have to match the same finding.
  auto key = (dir.path() / "latex/a.tex").string() + ":2:em_dashes";
  // Blank lines and remarks are passed over, even indented ones, and spaces around a key and a
  // carriage return at its end are dropped.
  dir.write("base.txt", "# remarks\n\n   # indented remark\n  " + key + "  \r\n");
  auto r = run(StyleCheckOptions{.baseline = dir.path() / "base.txt"}, dir.path());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->errors, 0u);

  // A baseline that cannot be read is an error. Treating it as empty would report old findings as
  // new without saying why. The system's reason after the colon is not compared.
  auto missing = run(StyleCheckOptions{.baseline = dir.path() / "none.txt"}, dir.path());
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().message().rfind(
                "reading baseline " + (dir.path() / "none.txt").string() + ":", 0),
            0u);

  dir.write("clean/latex/a.tex", "Nothing to report here. Really.\n");
  // The nested directory is a project of its own, so the dash in the outer latex/a.tex is not
  // seen. A baseline with no entries is a single newline, not an empty file.
  auto empty = run(StyleCheckOptions{.write_baseline = dir.path() / "empty.txt"},
                   dir.path() / "clean");
  ASSERT_TRUE(empty.outcome);
  EXPECT_EQ(dir.read("empty.txt"), "\n");

  // The path goes through a regular file as if it were a directory, which fails for any user,
  // whereas permission bits would not stop root.
  auto unwritable = run(StyleCheckOptions{.write_baseline = dir.path() / "latex/a.tex/x"}, dir.path());
  ASSERT_FALSE(unwritable.outcome);
  EXPECT_EQ(unwritable.outcome.error().message().rfind("writing baseline ", 0), 0u);
}

TEST_F(CheckCommand, FixPrintsItsCountThenReruns) {
  dir.write("latex/a.tex", "\\section{A}\nx---y \"q\". Two here.\n");
  auto r = run(StyleCheckOptions{.fix = true}, dir.path());
  ASSERT_TRUE(r.outcome);
  // Fixes are not counted like findings. A dash and a quoted letter on one line give 2 findings in
  // HumanReportAndCheckFilter, but 3 fixes here.
  EXPECT_EQ(r.out,
            "[tamrow check --fix] applied 3 auto-fixes; re-running rules...\n0 errors, 0 warnings\n");
  // In JSON form the progress line has to stay out, since anything before the opening brace would
  // make the output unparsable.
  auto j = run(StyleCheckOptions{.fix = true}, dir.path(), json_env());
  ASSERT_TRUE(j.outcome);
  EXPECT_EQ(j.out.find("[tamrow"), std::string::npos);
  EXPECT_EQ(j.out.front(), '{');
}

TEST_F(CheckCommand, JsonEnvelopeWithoutFindings) {
  dir.write("latex/a.tex", "Nothing to report here. Really.\n");
  auto r = run({}, dir.path(), json_env());
  ASSERT_TRUE(r.outcome);
  // Compared as raw bytes, so the order of members counts. With nothing to report there is no
  // diagnostics member and no list of skipped includes or sources.
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"verdict\":{\"kind\":\"clean\"},\"data\":{\"errors\":0,\"warnings\":0,"
            "\"infos\":0,\"raw\":[]},\"evidence\":\"ci:style-checks:v1\",\"meta\":{\"command\":"
            "\"check\",\"schema_version\":\"1\",\"tamrow_version\":\"0.0.0-test\"}}\n");
}

// Includes the walk passes over because of where they point are named, as
// a notice for people and as `skipped_includes` in JSON, each with its
// reason; includes that stay inside the LaTeX root (found or not) are not.
TEST_F(CheckCommand, IncludesThatAreNotFollowedAreNamed) {
  // Lies in the project but outside latex, so the link made below leads out of the LaTeX root even
  // though its own name is harmless.
  dir.write("outside.tex", "Outside text.\n");
  dir.write("latex/sections/intro.tex", "Intro text.\n");
  // Of the five includes, the first two are refused for how the path is written and the last for
  // where its link leads. The other two stay inside the root, and sections/later does not exist,
  // which must not cause a notice.
  dir.write("latex/main.tex",
            "\\documentclass{article}\n\\begin{document}\n\\input{/etc/passwd}\n"
            "{\\input{../../../../etc/hostname}}\n\\input{sections/intro}\n\\input{sections/later}\n"
            "\\include{escape}\n\\end{document}\n");
  std::filesystem::create_symlink(dir.path() / "outside.tex", dir.path() / "latex" / "escape.tex");
  // Notices give the including file by its whole path in both forms, unlike finding lines, which
  // shorten it for people.
  const std::string main = (dir.path() / "latex" / "main.tex").string();

  auto human = run({}, dir.path());
  ASSERT_TRUE(human.outcome) << human.outcome.error().message();
  for (const auto& line : {"notice: not followed: include of `/etc/passwd` in " + main + " (absolute path)\n",
                           "notice: not followed: include of `../../../../etc/hostname` in " + main +
                               " (parent-dir traversal)\n",
                           "notice: not followed: include of `escape` in " + main +
                               " (resolution escaped bundle root)\n"})
    EXPECT_NE(human.out.find(line), std::string::npos) << human.out;
  // Three notices: the includes that stay inside the root are not among them.
  std::size_t notices = 0;
  // Moving on by one character after each hit keeps the search from finding the same notice again.
  for (auto at = human.out.find("notice: "); at != std::string::npos; at = human.out.find("notice: ", at + 1)) ++notices;
  EXPECT_EQ(notices, 3u) << human.out;
  EXPECT_EQ(human.outcome->skipped_includes.size(), 3u);

  auto json = run({}, dir.path(), json_env());
  ASSERT_TRUE(json.outcome);
  const auto env = nlohmann::json::parse(json.out);
  const auto& skipped = env.at("data").at("skipped_includes");
  ASSERT_EQ(skipped.size(), 3u) << json.out;
  // Entries follow the order of the includes in main.tex. Comparing the first one whole also fixes
  // the set of member names.
  EXPECT_EQ(skipped[0], nlohmann::json({{"file", main}, {"reason", "absolute path"}, {"target", "/etc/passwd"}}));
  EXPECT_EQ(skipped[1].at("target"), "../../../../etc/hostname");
  EXPECT_EQ(skipped[2].at("reason"), "resolution escaped bundle root");
}

// A source the rules cannot read (here Latin-1) is named with why, and a
// run with nothing else to report is not clean: the verdict is unknown and
// the status 11. Findings elsewhere still flag the run as before.
TEST_F(CheckCommand, SourceTheRulesCannotReadIsNamedAndNeverClean) {
  dir.write("latex/a.tex", "\\section{A}\nPlain words. And more of them.\n");
  // The byte E9 followed by a space is not valid UTF-8. The space also ends the hex escape, which
  // would otherwise take in further hex digits. The dash and quotes would be findings if the file
  // were read, so they show that it is skipped as a whole.
  dir.write("latex/b.tex", "\\section{B}\nCaf\xE9 words---with a \"quote\".\n");
  auto human = run({}, dir.path());
  ASSERT_TRUE(human.outcome) << human.outcome.error().message();
  EXPECT_NE(human.out.find("notice: not checked: latex/b.tex (not valid UTF-8)\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("verdict: unknown: 1 source could not be checked\n"), std::string::npos) << human.out;
  EXPECT_EQ(style_check_status(*human.outcome), 11);

  auto json = run({}, dir.path(), json_env());
  ASSERT_TRUE(json.outcome);
  const auto env = nlohmann::json::parse(json.out);
  // The verdict carries the same reason that people see. The file in skipped_sources is the whole
  // path, while the notice above shows it relative to the project.
  EXPECT_EQ(env.at("verdict"), nlohmann::json({{"kind", "unknown"}, {"reason", "1 source could not be checked"}}));
  EXPECT_EQ(env.at("data").at("skipped_sources"),
            nlohmann::json::array({{{"file", (dir.path() / "latex/b.tex").string()}, {"reason", "not valid UTF-8"}}}));

  // Now a.tex has an error finding while b.tex is still unreadable. Findings win over the unknown
  // verdict, so the status goes from 11 to 10.
  dir.write("latex/a.tex", "\\section{A}\nA dash---here. And more of them.\n");
  auto flagged = run({}, dir.path(), json_env());
  ASSERT_TRUE(flagged.outcome);
  EXPECT_EQ(nlohmann::json::parse(flagged.out).at("verdict").at("kind"), "flagged");
  EXPECT_EQ(style_check_status(*flagged.outcome), 10);
}

// A fix the pass would not write (a source that links out of the project)
// is named, for people and in JSON.
TEST_F(CheckCommand, FixNotWrittenThroughALinkIsNamed) {
  TempDir outside;
  const auto theirs = outside.write("notes.tex", "A dash---here. And more of them.\n");
  dir.write("latex/a.tex", "\\section{A}\nPlain words. And more of them.\n");
  // The link itself is in the LaTeX root, so its text is checked, but writing a fix through it
  // would change a file that is not part of the project.
  std::filesystem::create_symlink(theirs, dir.path() / "latex/notes.tex");
  auto human = run(StyleCheckOptions{.fix = true}, dir.path());
  ASSERT_TRUE(human.outcome) << human.outcome.error().message();
  EXPECT_NE(human.out.find("notice: not fixed: latex/notes.tex (a link to " + theirs.string() +
                           ", outside the project)\n"),
            std::string::npos)
      << human.out;
  // The second run can report the same file again only because the first left the dash in place.
  auto json = run(StyleCheckOptions{.fix = true}, dir.path(), json_env());
  ASSERT_TRUE(json.outcome);
  const auto env = nlohmann::json::parse(json.out);
  const auto& not_fixed = env.at("data").at("not_fixed");
  ASSERT_EQ(not_fixed.size(), 1u) << json.out;
  EXPECT_EQ(not_fixed[0].at("file"), (dir.path() / "latex/notes.tex").string());
  // Read back after two fixing runs: the target must still have its original text.
  EXPECT_EQ(outside.read("notes.tex"), "A dash---here. And more of them.\n");
}

TEST_F(CheckCommand, JsonVerdictAndDiagnosticRanges) {
  // One warning is enough for a flagged verdict, while the info finding further down, on its own,
  // leaves it clean.
  std::vector<style::StyleFinding> warn_only = {
      {"figure_handdrawn", "f.tex", 4, "m", style::StyleSeverity::Warn},
      {"x", "", std::nullopt, "no file", style::StyleSeverity::Info},
  };
  auto line = style_check_envelope(warn_only, check_meta());
  EXPECT_NE(line.find("\"verdict\":{\"kind\":\"flagged\"}"), std::string::npos);
  EXPECT_NE(line.find("{\"range\":{\"file\":\"f.tex\",\"start\":{\"line\":3,\"character\":0},"
                      "\"end\":{\"line\":3,\"character\":0}},\"severity\":\"warning\",\"code\":"
                      "\"E7002\",\"source\":\"style-checks/figure_handdrawn\",\"message\":\"m\"}"),
            std::string::npos)
      << line;
  // With no file there is nothing to point at, so the diagnostic leaves out the range instead of
  // giving an empty path.
  EXPECT_NE(line.find("{\"severity\":\"information\",\"code\":\"E7002\",\"source\":"
                      "\"style-checks/x\",\"message\":\"no file\"}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"line\":null"), std::string::npos);

  std::vector<style::StyleFinding> info_only = {
      {"x", "a.tex", 1, "m", style::StyleSeverity::Info}};
  EXPECT_NE(style_check_envelope(info_only, check_meta())
                .find("\"verdict\":{\"kind\":\"clean\"}"),
            std::string::npos);
}

// A report far larger than the pieces it is written in comes out whole:
// the same bytes as the envelope assembled in one string from the findings'
// data and diagnostics, and the human form with one line per finding.
TEST_F(CheckCommand, LargeReportsAreWrittenWhole) {
  std::string body;
  // Uses the dash character itself rather than three hyphens; the rule reports both. Each line
  // gives exactly one finding, so line i + 1 belongs to index i.
  for (int i = 0; i < 4000; ++i) body += "Line " + std::to_string(i) + " has a dash \u2014 here.\n";
  dir.write("latex/a.tex", body);
  StyleCheckOptions only_dashes{{"em_dashes"}};

  auto json = run(only_dashes, dir.path(), json_env());
  ASSERT_TRUE(json.outcome);
  ASSERT_EQ(json.outcome->errors, 4000u);
  // The expected findings are written by hand instead of taken from the outcome, so a finding lost
  // by the command shows up as a difference. The file is the whole path because this is the JSON
  // form.
  std::vector<style::StyleFinding> findings;
  for (int i = 0; i < 4000; ++i)
    findings.push_back({"em_dashes", dir.path() / "latex/a.tex", static_cast<std::uint32_t>(i + 1),
                        "em dash detected (use comma, colon, parens, or rephrase)",
                        style::StyleSeverity::Error});
  std::string expected;
  // The writer appends to expected directly. The local variable called json does not get in the
  // way, because a name before :: is looked up only among namespaces and types.
  json::Writer w(expected);
  w.begin_object();
  w.key("ok").boolean(true);
  output::write_verdict_field(w, output::Verdict::flagged());
  w.key("data");
  write_style_findings_data(w, findings);
  output::write_diagnostics_field(w, style_findings_diagnostics(findings));
  output::write_evidence_field(w, output::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt});
  output::write_meta_field(w, json_env().meta);
  w.end_object();
  expected.push_back('\n');
  // Guards the test itself: below 262144 bytes the report might no longer be much larger than one
  // piece.
  ASSERT_GT(expected.size(), std::size_t{1} << 18);
  EXPECT_EQ(json.out, expected);

  auto human = run(only_dashes, dir.path());
  ASSERT_TRUE(human.outcome);
  std::istringstream lines(human.out);
  std::string line;
  std::size_t n = 0;
  // Stops at the blank line before the summary. With one finding per source line, the running
  // count n is also the expected line number.
  while (std::getline(lines, line) && !line.empty()) {
    ++n;
    EXPECT_EQ(line, fmt::format("ERROR [em_dashes] latex/a.tex:{} -- {}", n, findings.front().message));
  }
  EXPECT_EQ(n, 4000u);
  // The loop has already taken the blank line, so the next one read is the summary.
  std::getline(lines, line);
  EXPECT_EQ(line, "4000 errors, 0 warnings");
}

// A line that gives a rule more findings than are listed: both forms list
// the first hundred and one that says how many more there were, and both
// count every one of them.
TEST_F(CheckCommand, FindingsOfALinePastTheCapAreCountedWhole) {
  std::string line;
  for (int i = 0; i < 250; ++i) line += "honest ";
  dir.write("latex/a.tex", line + "\nhonest once.\n");
  const StyleCheckOptions only{{"honest_forbidden"}};
  const std::string standin =
      "150 more findings of this rule on this line are not listed (at most 100 are listed per rule and line)";

  auto json = run(only, dir.path(), json_env());
  ASSERT_TRUE(json.outcome);
  EXPECT_EQ(json.outcome->errors, 251u);
  const auto envelope = nlohmann::json::parse(json.out);
  EXPECT_EQ(envelope["data"]["errors"], 251);
  const auto& raw = envelope["data"]["raw"];
  ASSERT_EQ(raw.size(), 102u);
  EXPECT_EQ(raw[100]["line"], 1);
  EXPECT_EQ(raw[100]["message"], standin);
  EXPECT_EQ(raw[101]["line"], 2);
  EXPECT_EQ(envelope["diagnostics"].size(), 102u);

  auto human = run(only, dir.path());
  ASSERT_TRUE(human.outcome);
  EXPECT_EQ(human.outcome->errors, 251u);
  EXPECT_NE(human.out.find("ERROR [honest_forbidden] latex/a.tex:1 -- " + standin + "\n"), std::string::npos);
  EXPECT_NE(human.out.find("\n251 errors, 0 warnings"), std::string::npos) << human.out.substr(human.out.size() - 200);
}

// Every kind of finding the streamed writers meet: strings that need
// escaping in each place, findings with no line or no file, all severities,
// many rules and files, over enough findings to span many pieces. Each
// report must be what writing the findings one by one gives.
TEST_F(CheckCommand, StreamedReportsEqualTheFindingByFindingForm) {
  const std::vector<style::StyleFinding> kinds = {
      {"em_dashes", "latex/a.tex", 3, "plain message", style::StyleSeverity::Error},
      {"em_dashes", "latex/a.tex", 4, "plain message", style::StyleSeverity::Error},
      {"em_dashes", "latex/a.tex", 5, "plain massage", style::StyleSeverity::Error},
      {"quote\"rule\\", "latex/we\"ird\\path.tex", 1, "say \"hi\" \\ back", style::StyleSeverity::Warn},
      {"ctl", "latex/tab\there.tex", 0, "bell\x07 nl\n cr\r tab\t del\x7f", style::StyleSeverity::Info},
      {"utf", "latex/gr\xc3\xbc\xc3\x9f.tex", 4294967295u, "\xe2\x80\x94 dash \xf0\x9f\x98\x80",
       style::StyleSeverity::Error},
      {"no_line", "latex/b.tex", std::nullopt, "whole file", style::StyleSeverity::Warn},
      {"no_file", "", 7, "nowhere", style::StyleSeverity::Error},
      {"no_file", "", std::nullopt, "", style::StyleSeverity::Info},
  };
  std::vector<style::StyleFinding> findings;
  for (std::size_t i = 0; i < 3000; ++i) {
    auto f = kinds[i % kinds.size()];
    // 5 and the 9 kinds share no factor, so over the run each kind appears both with and without
    // the suffix.
    if (i % 5 == 0) f.message += " #" + std::to_string(i);  // not every message repeats
    findings.push_back(std::move(f));
  }

  // Every member is written out here instead of calling write_style_findings_data, so the expected
  // text does not depend on the code that writes findings.
  std::string expected;
  json::Writer w(expected);
  w.begin_object();
  w.key("ok").boolean(true);
  output::write_verdict_field(w, output::Verdict::flagged());
  w.key("data").begin_object();
  // 3000 findings are 333 rounds of the 9 kinds plus the first 3. A round has 5 errors, 2 warnings
  // and 2 infos, and the 3 extra are errors: 333 * 5 + 3 = 1668, and 333 * 2 = 666 for each of the
  // others. A change to kinds changes these numbers and the summary below.
  w.key("errors").unsigned_integer(1668);
  w.key("warnings").unsigned_integer(666);
  w.key("infos").unsigned_integer(666);
  w.key("raw").begin_array();
  for (const auto& f : findings) {
    w.begin_object();
    w.key("check").string(f.check);
    w.key("severity").string(style::severity_word(f.severity));
    // Written even when empty: raw keeps "" for a finding without a file, whereas the diagnostic
    // below drops its range.
    w.key("file").string(f.file.string());
    if (f.line) w.key("line").unsigned_integer(*f.line);
    else w.key("line").null();
    w.key("message").string(f.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("diagnostics").begin_array();
  for (const auto& f : findings) {
    output::Diagnostic d;
    d.severity = f.severity == style::StyleSeverity::Error  ? output::DiagnosticSeverity::Error
                 : f.severity == style::StyleSeverity::Warn ? output::DiagnosticSeverity::Warning
                                                            : output::DiagnosticSeverity::Information;
    // Given as a plain number; the report shows it as E7002.
    d.code = 7002;
    d.source = "style-checks/" + f.check;
    d.message = f.message;
    if (!f.file.empty()) {
      const std::uint32_t line = f.line.value_or(0) > 0 ? *f.line - 1 : 0;
      d.range = output::SourceSpan{f.file.string(), {line, 0}, {line, 0}};
    }
    output::write_diagnostic(w, d);
  }
  w.end_array();
  output::write_evidence_field(w, output::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt});
  output::write_meta_field(w, check_meta());
  w.end_object();
  expected.push_back('\n');
  EXPECT_EQ(style_check_envelope(findings, check_meta()), expected);

  for (const bool colour : {false, true}) {
    std::string human;
    for (const auto& f : findings) {
      const std::string label(style::severity_label(f.severity));
      const std::string where =
          f.line ? fmt::format("{}:{}", f.file.string(), *f.line) : f.file.string();
      const std::string shown =
          colour ? fmt::format("\x1b[1;3{}m{}\x1b[0m",
                               f.severity == style::StyleSeverity::Error  ? '1'
                               : f.severity == style::StyleSeverity::Warn ? '3'
                                                                          : '4',
                               label)
                 : label;
      human += fmt::format("{} [{}] {} -- {}\n", shown, f.check, where, f.message);
    }
    human += "\n1668 errors, 666 warnings\n";
    EXPECT_EQ(style_check_human_report(findings, colour), human) << "colour " << colour;
  }
}

// The bundled example project, copied so that its file times are fresh and
// its paths can be replaced by a placeholder.
TEST_F(CheckCommand, JsonGoldenForTheExampleProject) {
  std::filesystem::copy(std::filesystem::path(TAMROW_SOURCE_DIR) / "examples/paper",
                        dir.path() / "paper", std::filesystem::copy_options::recursive);
  auto r = run({}, dir.path() / "paper", json_env());
  ASSERT_TRUE(r.outcome) << r.outcome.error().message();
  std::string got = r.out;
  const std::string root = (dir.path() / "paper").string();
  // The search resumes at the placeholder just put in. It holds no slash and so cannot match a
  // path again, which lets the loop end.
  for (auto at = got.find(root); at != std::string::npos; at = got.find(root, at))
    got.replace(at, root.size(), "<root>");
  std::ifstream golden(std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/cli/commands/golden/check_paper.json");
  std::stringstream want;
  want << golden.rdbuf();
  // Only the exact value 1 rewrites the golden file. The test then counts as skipped, not passed,
  // because nothing was compared.
  if (const char* update = std::getenv("TAMROW_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/cli/commands/golden/check_paper.json") << got;
    GTEST_SKIP() << "golden rewritten";
  }
  EXPECT_EQ(got, want.str());
  // Keeps the golden comparison meaningful: the example has to contain errors, so an empty report
  // cannot become the accepted one.
  EXPECT_GT(r.outcome->errors, 0u);
}

// The command as the program runs it returns status 10 only when error
// findings remain, and 2 for an unknown check name; it never ends the
// process itself. The output context must exist, as it does in the program.
void run_in(const std::filesystem::path& root, const StyleCheckOptions& o) {
  // 99 marks a failed setup and matches none of the codes expected below.
  if (::chdir(root.c_str()) != 0) std::_Exit(99);
  output::init(output::OutputCtx{});
  auto s = run_style_check_command(o);
  // The offset of 50 proves that the command returned: status 0, 2 or 10 leaves as 50, 52 or 60.
  // Had the command ended the process itself, the bare status would show. An error result leaves
  // as 1.
  tamrow::testing::exit_removing_temp_dirs(s ? 50 + *s : 1);
}

TEST_F(CheckCommand, ExitStatus) {
  // In this style the test program is started again for each EXPECT_EXIT and runs the test up to
  // that statement. The child therefore repeats SetUp and the write below, in a temporary
  // directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dir.write("latex/a.tex", "\\section{A}\nx---y. Two here.\n\\begin{figure}\n\\includegraphics{a.png}\n\\end{figure}\n");
  EXPECT_EXIT(run_in(dir.path(), {}), ::testing::ExitedWithCode(60), "");
  // With only this check selected the dash does not count, and the status is 0.
  EXPECT_EXIT(run_in(dir.path(), StyleCheckOptions{.checks = {"figure_handdrawn"}}),
              ::testing::ExitedWithCode(50), "");
  // The last argument is matched against standard error, so the usage text has to go there and not
  // to standard output.
  EXPECT_EXIT(run_in(dir.path(), StyleCheckOptions{.checks = {"no_such_check"}}),
              ::testing::ExitedWithCode(52), "invalid value 'no_such_check'");
  // Writing a baseline returns 0 although the dash is still in the source, because recording
  // findings is not failing on them.
  EXPECT_EXIT(run_in(dir.path(), StyleCheckOptions{.write_baseline = dir.path() / "b.txt"}),
              ::testing::ExitedWithCode(50), "");
  // A baseline that cannot be read comes back as an error rather than a status, hence 1 without
  // the offset.
  EXPECT_EXIT(run_in(dir.path(), StyleCheckOptions{.baseline = dir.path() / "missing"}),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tamrow::cli::commands

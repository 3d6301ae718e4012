// The engine that runs rules over a project: every readable source reaches
// each rule once, cut into lines once; whole-manuscript rules get their
// per-file notes back in walk order; each rule's findings stay its own.
#include "style-checks/engine.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <mutex>

namespace tamrow::style {
namespace {

using testing::Project;

std::string rel(const Project& p, const Path& file) {
  return file.lexically_relative(p.root() / "latex").string();
}

// Reports every file it is given, with its line count as the line.
class PerFileProbe final : public StyleCheck {
 public:
  std::string_view name() const override { return "per_file_probe"; }
  CheckScope scope() const override { return CheckScope::EachFile; }
  void judge_file(const Path&, const SourceText& s, FindingSink& out) const override {
    out.add(static_cast<std::uint32_t>(s.lines.size()), s.lines.empty() ? "" : s.lines.front());
  }
};

// Keeps each file's first line as its notes; its one finding lists the
// notes in the order the engine hands them back ("-" for none).
class NotesProbe final : public StyleCheck {
 public:
  struct Notes final : FileNotes {
    std::string first;
  };
  std::string_view name() const override { return "notes_probe"; }
  CheckScope scope() const override { return CheckScope::Manuscript; }
  FileNotesPtr note_file(const Path&, const SourceText& s) const override {
    if (s.lines.empty()) return nullptr;
    auto n = std::make_unique<Notes>();
    n->first = std::string(s.lines.front());
    return n;
  }
  std::vector<StyleFinding> judge_notes(const Path&, const Path& latex_root,
                                        std::vector<FileNotesPtr> notes) const override {
    std::string order;
    for (const auto& n : notes) order += n ? static_cast<const Notes&>(*n).first + " " : "- ";
    return {StyleFinding{"notes_probe", latex_root, std::nullopt, order}};
  }
};

class ProjectProbe final : public StyleCheck {
 public:
  std::string_view name() const override { return "project_probe"; }
  std::vector<StyleFinding> run(const Path& root) const override {
    return {StyleFinding{"project_probe", root, std::nullopt, "ran"}};
  }
};

TEST(StyleEngine, EachRuleGetsEverySourceOnceInWalkOrderOnAnyNumberOfThreads) {
  Project p;
  for (int i = 0; i < 9; ++i) p.tex("c" + std::to_string(i) + ".tex", "f" + std::to_string(i) + "\nx\r\ny\n");
  p.tex("c4b.tex", "caf\xE9\n");  // not UTF-8: no rule sees it
  p.tex("empty.tex", "");
  const PerFileProbe per_file;
  const NotesProbe notes;
  const ProjectProbe project;
  std::vector<std::vector<StyleFinding>> first;
  for (std::size_t workers : {1u, 3u, 16u}) {
    auto r = run_style_checks({&notes, &project, &per_file}, p.root(), workers);
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r[0].size(), 1u);
    EXPECT_EQ(r[1], (std::vector<StyleFinding>{{"project_probe", p.root(), std::nullopt, "ran"}}));
    std::vector<std::string> seen;
    for (const auto& f : r[2]) {
      seen.push_back(rel(p, f.file) + ":" + std::to_string(f.line.value_or(0)) + ":" + f.message);
    }
    const auto paths = tex_source_paths(p.root() / "latex");
    std::vector<std::string> want;
    std::string order;
    for (const auto& path : paths) {
      auto name = rel(p, path);
      if (name == "c4b.tex") {
        order += "- ";
        continue;
      }
      if (name == "empty.tex") {
        want.push_back(name + ":0:");
        order += "- ";
        continue;
      }
      const auto f = "f" + name.substr(1, 1);
      want.push_back(name + ":3:" + f);
      order += f + " ";
    }
    EXPECT_EQ(seen, want) << workers;
    EXPECT_EQ(r[0][0].message, order) << workers;
    if (first.empty()) first = r;
    EXPECT_EQ(r, first) << workers;
  }
}

// Every source that reads as UTF-8 is handed over once, whole and exactly
// as it is on disk, with its index in walk order, whether rules read the
// sources or not; a worker that read a longer file before leaves nothing
// of it in a shorter one.
TEST(StyleEngine, EachSourceHearsEveryReadableSourceWholeAndOnce) {
  Project p;
  const std::string long_text = std::string(5000, 'a') + "\nlong\n";
  p.tex("a.tex", long_text);
  p.tex("b.tex", "bb\n");
  p.tex("c.tex", "");
  p.tex("d.tex", "caf\xE9\n");
  p.tex("e.tex", "no line feed");
  const auto paths = tex_source_paths(p.root() / "latex");
  std::vector<std::pair<std::size_t, std::string>> want;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto name = rel(p, paths[i]);
    if (name == "a.tex") want.emplace_back(i, long_text);
    if (name == "b.tex") want.emplace_back(i, "bb\n");
    if (name == "c.tex") want.emplace_back(i, "");
    if (name == "e.tex") want.emplace_back(i, "no line feed");
  }
  const PerFileProbe per_file;
  for (const auto& checks : {std::vector<const StyleCheck*>{&per_file}, std::vector<const StyleCheck*>{}}) {
    for (std::size_t workers : {1u, 4u}) {
      std::mutex mutex;
      std::vector<std::pair<std::size_t, std::string>> heard;
      (void)check_style(checks, p.root(), workers, 0, [&](std::size_t index, std::size_t, const Path& path, std::string_view text) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(path, paths.at(index));
        heard.emplace_back(index, std::string(text));
      });
      std::sort(heard.begin(), heard.end());
      EXPECT_EQ(heard, want) << checks.size() << " rules, " << workers << " workers";
    }
  }
}

// One worker reads a small file, one larger than the first room it takes
// (and than a huge page), then a small one again: each arrives whole, the
// large one's lines all counted, the last with nothing of the one before.
TEST(StyleEngine, OneWorkerReadsFilesOfEverySizeInTurn) {
  Project p;
  std::string large;
  for (int i = 0; large.size() < (std::size_t{5} << 20) / 2; ++i) large += "line " + std::to_string(i) + "\n";
  large += "last";
  p.tex("a.tex", "small\n");
  p.tex("b.tex", large);
  p.tex("c.tex", "x\n");
  const auto paths = tex_source_paths(p.root() / "latex");
  std::vector<std::string> heard;
  const PerFileProbe per_file;
  const auto table = check_style({&per_file}, p.root(), 1, 0,
                                 [&](std::size_t, std::size_t, const Path&, std::string_view text) { heard.emplace_back(text); });
  EXPECT_EQ(heard, (std::vector<std::string>{"small\n", large, "x\n"}));
  const auto found = to_findings(table);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].line, static_cast<std::uint32_t>(std::count(large.begin(), large.end(), '\n') + 1));
  EXPECT_EQ(found[1].message, "line 0");
  EXPECT_EQ(found[2].message, "x");
}

TEST(StyleEngine, OnlyTheGivenRulesRun) {
  Project p;
  p.tex("a.tex", "a\n");
  const PerFileProbe per_file;
  auto r = run_style_checks({&per_file}, p.root(), 4);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(r[0][0].check, "per_file_probe");
  EXPECT_TRUE(run_style_checks({}, p.root(), 4).empty());
}


// Gives, for each line "n k" of a file, k findings on line n (so a rule can
// come back to a line it left), with severity Warn when the line says "w".
class CountedFindings final : public StyleCheck {
 public:
  std::string_view name() const override { return "counted"; }
  CheckScope scope() const override { return CheckScope::EachFile; }
  void judge_file(const Path&, const SourceText& s, FindingSink& out) const override {
    for (auto line : s.lines) {
      unsigned at = 0, k = 0;
      char sev = 'e';
      std::sscanf(std::string(line).c_str(), "%u %u %c", &at, &k, &sev);
      for (unsigned i = 0; i < k; ++i)
        out.add(at, "finding " + std::to_string(i), sev == 'w' ? StyleSeverity::Warn : StyleSeverity::Error);
    }
  }
};

// At most kFindingsPerLine findings of a rule on a line are listed; one
// more stands in for the rest, says how many there were and counts for
// them, whether the rule gave a line's findings together or came back to it.
TEST(StyleEngine, FindingsPerLineAreCappedAndCountedWhole) {
  struct Case {
    const char* name;
    std::string text;
    // line -> findings listed, and the stand-in's weight (0: none)
    std::vector<std::tuple<std::uint32_t, std::size_t, std::uint32_t>> lines;
  };
  const auto standin = [](std::uint64_t n) {
    return std::to_string(n) + " more findings of this rule on this line are not listed (at most 100 are listed per rule and line)";
  };
  const Case cases[] = {
      {"at the limit", "1 100\n2 3\n", {{1, 100, 0}, {2, 3, 0}}},
      {"past the limit", "1 250\n2 3\n", {{1, 101, 150}, {2, 3, 0}}},
      {"one past", "7 101\n", {{7, 101, 1}}},
      {"a line the rule comes back to", "1 60\n2 5\n1 60\n", {{1, 101, 20}, {2, 5, 0}}},
  };
  CountedFindings rule;
  for (const auto& c : cases) {
    Project p;
    p.tex("a.tex", c.text);
    for (const std::size_t workers : {1, 4}) {
      const auto table = check_style({&rule}, p.root(), workers);
      std::map<std::uint32_t, std::size_t> listed;
      std::map<std::uint32_t, std::uint32_t> weight;
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < table.size(); ++i) {
        const auto f = table[i];
        ++listed[*f.line];
        total += f.weight;
        if (f.weight > 1 || f.message.find("more findings") != std::string_view::npos) {
          EXPECT_EQ(f.message, standin(f.weight)) << c.name;
          weight[*f.line] = f.weight;
        }
      }
      std::uint64_t expected_total = 0;
      for (const auto& [line, n, w] : c.lines) {
        EXPECT_EQ(listed[line], n) << c.name << " line " << line;
        EXPECT_EQ(weight[line], w) << c.name << " line " << line;
        expected_total += w == 0 ? n : n - 1 + w;
      }
      EXPECT_EQ(total, expected_total) << c.name;
    }
  }
  // The stand-in is as severe as the most severe finding it stands in for.
  Project p;
  p.tex("a.tex", "1 100 w\n1 5 w\n1 1 e\n");
  const auto table = check_style({&rule}, p.root(), 1);
  ASSERT_EQ(table.size(), 101u);
  EXPECT_EQ(table[100].severity, StyleSeverity::Error);
  EXPECT_EQ(table[100].weight, 6u);
  EXPECT_EQ(table[99].severity, StyleSeverity::Warn);
}

}  // namespace
}  // namespace tamrow::style

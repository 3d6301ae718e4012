// The engine that runs rules over a project: every readable source reaches
// each rule once, cut into lines once; whole-manuscript rules get their
// per-file notes back in walk order; each rule's findings stay its own.
#include "style-checks/style_check.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tamrow::style

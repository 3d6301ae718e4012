#pragma once
// Helpers private to the rule implementations.

#include "latex-bridge/project.hpp"
#include "style-checks/style_check.hpp"

#include <string>
#include <utility>

namespace tamrow::style::detail {

inline StyleFinding finding(std::string_view check, const Path& file,
                            std::optional<std::uint32_t> line, std::string message,
                            StyleSeverity severity = StyleSeverity::Error) {
  return StyleFinding{std::string(check), file, line, std::move(message), severity};
}

inline Path latex_root_of(const Path& project_root) {
  return latex_bridge::resolve_latex_root(project_root);
}

// The last path component as text (empty when the path has none).
inline std::string file_name_of(const Path& p) { return p.filename().native(); }

// A rule that judges each .tex source below the LaTeX root on its own; the
// subclass looks at one file at a time, its lines already cut.
class TexFileCheck : public StyleCheck {
 public:
  CheckScope scope() const override { return CheckScope::EachFile; }
  void judge_file(const Path&, const SourceText& source, FindingSink& out) const override {
    scan(source.file, source.lines, out);
  }

 protected:
  virtual void scan(const Path& file, const Lines& lines, FindingSink& out) const = 0;
};

}  // namespace tamrow::style::detail

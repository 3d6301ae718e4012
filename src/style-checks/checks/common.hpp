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

// A rule that reads each .tex source below the LaTeX root on its own; the
// subclass looks at one file at a time.
class TexFileCheck : public StyleCheck {
 public:
  std::vector<StyleFinding> run(const Path& project_root) const override {
    std::vector<StyleFinding> out;
    walk_tex_sources(latex_root_of(project_root),
                     [&](const Path& file, std::string_view text) { scan(file, text, out); });
    return out;
  }
  std::vector<StyleFinding> run_on(const Path&, const TexSources& sources) const override {
    std::vector<StyleFinding> out;
    for (const auto& f : sources.files) scan(f.path, f.text, out);
    return out;
  }
  bool judges_files_alone() const override { return true; }
  void judge_file(const Path& file, std::string_view text,
                  std::vector<StyleFinding>& out) const override {
    scan(file, text, out);
  }

 protected:
  virtual void scan(const Path& file, std::string_view text,
                    std::vector<StyleFinding>& out) const = 0;
};

}  // namespace tamrow::style::detail

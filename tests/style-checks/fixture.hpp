#pragma once
// A throw-away manuscript project for rule tests: files are written below a
// private temporary project root, and a rule's findings are reduced to what
// the tests compare.

#include "style-checks/checks/checks.hpp"
#include "style-checks/unlistable_dir.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::style::testing {

// A line number and message, the part of a finding most rule tests check.
struct Hit {
  std::optional<std::uint32_t> line;
  std::string message;
  friend bool operator==(const Hit&, const Hit&) = default;
};

inline void PrintTo(const Hit& h, std::ostream* os) {
  *os << (h.line ? std::to_string(*h.line) : std::string("-")) << ": " << h.message;
}

class Project {
 public:
  Project() { ::unsetenv("TAMROW_LATEX_ROOT"); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path write(const std::string& rel, const std::string& text) const {
    return dir_.write(rel, text);
  }
  // A .tex source of the default LaTeX root.
  std::filesystem::path tex(const std::string& name, const std::string& text) const {
    return dir_.write("latex/" + name, text);
  }

  std::vector<StyleFinding> run(const StyleCheck& check) const { return check.run(root()); }

  std::vector<Hit> hits(const StyleCheck& check) const {
    std::vector<Hit> out;
    for (const auto& f : check.run(root())) out.push_back(Hit{f.line, f.message});
    return out;
  }

 private:
  tamrow::testing::TempDir dir_;
};

// The findings of `check` on one file "latex/sec.tex" holding `text`.
inline std::vector<Hit> hits_in(const StyleCheck& check, const std::string& text) {
  Project p;
  p.tex("sec.tex", text);
  return p.hits(check);
}

// Only the lines of the findings.
inline std::vector<std::uint32_t> lines_of(const std::vector<Hit>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& h : hits) out.push_back(h.line.value_or(0));
  return out;
}

}  // namespace tamrow::style::testing

// A \claim that comes before any sectioning command of its file: claims
// live inside sections.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

namespace tamrow::style {
namespace {

constexpr std::string_view kOrphanClaimName = "orphan_claim";

bool file_left_out(const Path& file) {
  auto name = detail::file_name_of(file);
  if (!text::is_valid_utf8(name)) return false;
  return name.rfind("main", 0) == 0 || name == "preamble.tex" || name == "preface.tex";
}

// Whether a heading has been read, carried from piece to piece.
struct HeadingSeen {
  bool seen = false;
};

class OrphanClaim final : public detail::StreamedTexCheck<HeadingSeen> {
 public:
  std::string_view name() const override { return kOrphanClaimName; }

 protected:
  void scan(const Path& file, const Lines& lines, const LineTable& table, std::size_t first, HeadingSeen& heading,
            FindingSink& out) const override {
    if (heading.seen || file_left_out(file)) return;
    // Nothing after the first heading can be reported.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (table.has(i, LineTable::kComment)) continue;
      if (contains_any(line, {"\\chapter", "\\section", "\\subsection", "\\subsubsection",
                              "\\paragraph"})) {
        heading.seen = true;
        return;
      }
      if (contains(line, "\\claim"))
        out.add(line_number(first + i), "claim appears before any \\chapter/\\section in this file");
    }
  }
};

}  // namespace

StyleCheckPtr make_orphan_claim() { return std::make_shared<OrphanClaim>(); }

}  // namespace tamrow::style

// Figures whose graphics come from outside the generated-figure directories
// and that are not declared hand-made (\handdrawn) or permitted as sketches.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

// Gathers the lines inside each figure environment and judges the body as a whole once the end
// line is reached, giving at most one warning, placed on the line where the figure began. The open
// figure lives in the state that StreamedTexCheck hands from piece to piece, so a figure cut
// across two pieces is still judged in full. A figure that never ends is never judged.
constexpr std::string_view kFigureHanddrawnName = "figure_handdrawn";

// The path argument of the first \includegraphics, if it can be read.
std::optional<std::string_view> graphics_path(std::string_view body) {
  constexpr std::string_view kInclude = "\\includegraphics";
  auto at = body.find(kInclude);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = body.substr(at + kInclude.size());
  if (rest.empty()) return std::nullopt;
  // The options end at the first ']': "[width=3cm]{plots/a.pdf}" leaves "{plots/a.pdf}", from
  // which "plots/a.pdf" is returned.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    rest = rest.substr(close + 1);
  }
  rest = text::trim_start(rest);
  if (rest.empty() || rest.front() != '{') return std::nullopt;
  auto close = rest.find('}', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(1, close - 1);
}

// Returns the warning text, or nothing when the figure passes. A body without a readable graphics
// path passes too.
std::optional<std::string> evaluate(std::string_view body) {
  if (contains(body, "\\handdrawn") || contains(body, "\\sketchpermitted")) return std::nullopt;
  auto path = graphics_path(body);
  if (!path) return std::nullopt;
  // The path must begin with one of these directories; finding one further along does not count.
  for (std::string_view generated : {"numerics/", "figures/auto/", "figures/generated/"})
    if (path->substr(0, generated.size()) == generated) return std::nullopt;
  return fmt::format(
      "figure {} has neither \\handdrawn nor a numerics/* path; mark it or move it under "
      "figures/auto/",
      *path);
}

// The figure open, where it began and its body so far.
struct OpenFigure {
  bool open = false;
  std::uint32_t line = 0;
  std::string body;
};

class FigureHanddrawn final : public detail::StreamedTexCheck<OpenFigure> {
 public:
  std::string_view name() const override { return kFigureHanddrawnName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table, std::size_t first,
            OpenFigure& figure, FindingSink& out) const override {
    constexpr std::uint8_t kBegins = 1, kEnds = 2;
    auto& marks = detail::line_marks(lines.size());
    table.mark_environment("figure", kBegins, kEnds, marks);
    // Bound by reference, so that changes reach the state kept for the next piece.
    auto& [open, figure_line, body] = figure;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint8_t m = marks[i];
      // Outside a figure only a line that begins one matters.
      if (!open && (m & kBegins) == 0) continue;
      if (table.has(i, LineTable::kComment)) continue;
      auto line = lines[i];
      if ((m & kBegins) != 0) {
        open = true;
        // `i` counts within this piece only; with `first` 1000, index 4 is source index 1004.
        figure_line = line_number(first + i);
        body.clear();
      } else if (open && (m & kEnds) != 0) {
        if (auto message = evaluate(body))
          out.add(figure_line, *message, StyleSeverity::Warn);
        open = false;
        body.clear();
      } else if (open) {
        body.append(line);
        // The line end keeps words of neighbouring lines apart.
        body.push_back('\n');
      }
    }
  }
};

}  // namespace

StyleCheckPtr make_figure_handdrawn() { return std::make_shared<FigureHanddrawn>(); }

}  // namespace tamrow::style

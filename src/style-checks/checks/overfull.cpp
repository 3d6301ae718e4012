// Overfull boxes in the last LaTeX run's main.log wider than a threshold.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kOverfullName = "overfull";

// Digits with at most one point ("12.", ".5"); anything else reads as 0.
float read_points(std::string_view s) {
  std::size_t points = 0;
  std::size_t digits = 0;
  for (char c : s) {
    if (c == '.') ++points;
    else ++digits;
  }
  if (points > 1 || digits == 0) return 0.0f;
  return std::strtof(std::string(s).c_str(), nullptr);
}

// Shortest text that reads back as the same float, never with an exponent:
// 5 for 5.0, 12.5 for 12.5.
std::string shortest_fixed(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

class Overfull final : public StyleCheck {
 public:
  explicit Overfull(float threshold) : threshold_(threshold) {}

  std::string_view name() const override { return kOverfullName; }

  std::vector<StyleFinding> run(const Path& project_root) const override {
    static const regex::Regex kOverfull =
        compile_fixed("Overfull \\\\(?:hbox|vbox) \\(([0-9.]+)pt too wide\\)");
    std::vector<StyleFinding> out;
    auto log = read_text(detail::latex_root_of(project_root) / "main.log");
    if (!log) return out;
    for (auto line : source_lines(*log)) {
      if (!contains(line, "Overfull")) continue;
      auto m = first_match(kOverfull, line);
      if (!m) continue;
      float value = read_points(group_text(*m, 1));
      if (!(value > threshold_)) continue;
      out.push_back(detail::finding(
          kOverfullName, Path("main.log"), std::nullopt,
          fmt::format("overfull hbox/vbox of {}pt exceeds threshold of {}pt", shortest_fixed(value),
                      shortest_fixed(threshold_))));
    }
    return out;
  }

 private:
  float threshold_;
};

}  // namespace

StyleCheckPtr make_overfull(float threshold_points) {
  return std::make_shared<Overfull>(threshold_points);
}

}  // namespace tamrow::style

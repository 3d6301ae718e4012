#pragma once
// The manuscript's own markers (\claim, \novel, \tamrowthm, ...) as found in
// .tex sources and in the records LaTeX writes to .aux files.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::latex_bridge {

namespace marker {
struct Claim {
  std::string id;
  std::string text;
  std::vector<std::string> keys;
  friend bool operator==(const Claim&, const Claim&) = default;
};
struct Novel {
  std::string first, second, third;
  friend bool operator==(const Novel&, const Novel&) = default;
};
struct Theorem {
  std::string first, second;
  std::vector<std::string> list;
  std::string fourth;
  friend bool operator==(const Theorem&, const Theorem&) = default;
};
struct NumVerify {
  std::string first, second, third;
  friend bool operator==(const NumVerify&, const NumVerify&) = default;
};
struct SketchPermitted {
  std::string reason;
  friend bool operator==(const SketchPermitted&, const SketchPermitted&) = default;
};
struct HandDrawn {
  friend bool operator==(const HandDrawn&, const HandDrawn&) = default;
};
struct Reaffirm {
  std::string text;
  friend bool operator==(const Reaffirm&, const Reaffirm&) = default;
};
struct Formalize {
  std::string text;
  friend bool operator==(const Formalize&, const Formalize&) = default;
};
struct Uses {
  std::string subject;
  std::vector<std::string> items;
  friend bool operator==(const Uses&, const Uses&) = default;
};
}  // namespace marker

using ManuscriptMarker =
    std::variant<marker::Claim, marker::Novel, marker::Theorem, marker::NumVerify,
                 marker::SketchPermitted, marker::HandDrawn, marker::Reaffirm, marker::Formalize,
                 marker::Uses>;

// The markers of one .tex text, in text order. Never fails.
std::vector<ManuscriptMarker> scan_tex_file(std::string_view text);

// The markers recorded in the text of one .aux file, in line order.
std::vector<ManuscriptMarker> scan_aux_file(std::string_view text);

// Splits a list argument at `,`, trims each piece, drops empty ones.
std::vector<std::string> split_marker_list(std::string_view arg);

}  // namespace tamrow::latex_bridge

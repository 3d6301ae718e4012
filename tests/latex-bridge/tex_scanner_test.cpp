/*
 * Checks the two scanners that turn text into manuscript markers. scan_tex_file searches source
 * text for macros anywhere in a line, unless the line is a comment or a definition, while
 * scan_aux_file reads records that stand at the start of a line. Both return markers in text
 * order, so each table compares whole lists, and an empty list means that nothing was recognized.
 */
#include "latex-bridge/tex_scanner.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

using namespace marker;
using Markers = std::vector<ManuscriptMarker>;

struct ScanCase {
  const char* name;
  std::string text;
  Markers want;
};

class ScanTex : public ::testing::TestWithParam<ScanCase> {};
TEST_P(ScanTex, Markers) { EXPECT_EQ(scan_tex_file(GetParam().text), GetParam().want); }

// A macro with too few groups is dropped and its inside is searched again, so the reaffirm within
// a two-group claim counts, whereas a complete claim swallows it. Key lists are trimmed and lose
// empty entries: "x,,y " gives x and y. Other arguments keep their blanks, as in " why ". After
// \handdrawn a digit ends the name but a letter does not, even a non-ASCII one, so four of the six
// count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTex,
    ::testing::Values(
        ScanCase{"claim_with_list", "\\claim{c1}{Text}{key1, key2,}", {Claim{"c1", "Text", {"key1", "key2"}}}},
        ScanCase{"failed_claim_rescans_inside", "\\claim{c1}{See \\reaffirm{x}} and more", {Reaffirm{"x"}}},
        ScanCase{"claim_swallows_inner_macros", "\\claim{c1}{A \\reaffirm{x}}{k}", {Claim{"c1", "A \\reaffirm{x}", {"k"}}}},
        ScanCase{"groups_across_blanks", "\\numverify{a}\n{b} {c}", {NumVerify{"a", "b", "c"}}},
        ScanCase{"all_kinds",
                 "\\novel{a}{b}{c}\\tamrowthm{t}{s}{x,,y }{p}\\sketchpermitted{ why }"
                 "\\formalize{f}\\tamrowuses{u}{p, q}",
                 {Novel{"a", "b", "c"}, Theorem{"t", "s", {"x", "y"}, "p"}, SketchPermitted{" why "},
                  Formalize{"f"}, Uses{"u", {"p", "q"}}}},
        ScanCase{"handdrawn_boundaries",
                 "\\handdrawn \\handdrawn{}\\handdrawn1\\handdrawnfigure \\handdrawn\xC3\xA9 \\handdrawn",
                 {HandDrawn{}, HandDrawn{}, HandDrawn{}, HandDrawn{}}},
        ScanCase{"comment_line_skipped", "  % \\claim{a}{b}{c}\n", {}},
        ScanCase{"trailing_comment_not_skipped", "text % \\claim{a}{b}{c}", {Claim{"a", "b", {"c"}}}},
        ScanCase{"definition_line_skipped", "\\newcommand{\\claim}[3]{#1}\n\\reaffirm{y}", {Reaffirm{"y"}}},
        ScanCase{"definecolor_skips_its_line", "\\definecolor{x}{rgb}{1,0,0} \\claim{a}{b}{c}", {}},
        ScanCase{"forced_break_before_macro", "\\\\claim{a}{b}{c}", {Claim{"a", "b", {"c"}}}},
        ScanCase{"no_word_boundary", "\\claims{a}{b}{c}", {}},
        ScanCase{"unclosed_group", "\\reaffirm{x", {}},
        ScanCase{"crlf_comment_line", "% \\claim{a}{b}{c}\r\n\\formalize{z}\r\n", {Formalize{"z"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuxCase {
  const char* name;
  std::string text;
  Markers want;
};

class ScanAux : public ::testing::TestWithParam<AuxCase> {};
TEST_P(ScanAux, Records) { EXPECT_EQ(scan_aux_file(GetParam().text), GetParam().want); }

// This reading is looser than the source scan: an unclosed last group runs to the line end, text
// after the last group is ignored, and a \handdrawn record matches by prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAux,
    ::testing::Values(
        AuxCase{"trailing_text_ignored", "\\tamrow@claim{a}{b}{c}extra\n", {Claim{"a", "b", {"c"}}}},
        AuxCase{"too_few_groups", "\\tamrow@claim{a}{b}\n", {}},
        AuxCase{"unclosed_last_group", "\\tamrow@reaffirm{unclosed\n", {Reaffirm{"unclosed"}}},
        AuxCase{"handdrawn_prefix", "\\tamrow@handdrawnXYZ\r\n", {HandDrawn{}}},
        AuxCase{"indented_and_crlf",
                "  \\tamrow@thm{a}{b}{c}{d}\r\n\\citation{x}\r\n\\tamrow@sketchpermitted {r}\r\n",
                {Theorem{"a", "b", {"c"}, "d"}, SketchPermitted{"r"}}},
        AuxCase{"uses_has_no_record", "\\tamrow@uses{a}{b}\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamrow::latex_bridge

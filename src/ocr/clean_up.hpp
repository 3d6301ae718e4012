#pragma once
// The clean-up of OCR output before it is kept: equations lose the marks of
// recognition (letters spaced out inside font commands, blanks around
// sub- and superscript markers, \left and \right that lost their partner
// when an equation was cut), and running text gets its line-break hyphens
// joined. Pure text functions; nothing here fails.
//
// Positions are characters, never bytes inside one: multi-byte characters
// pass through every step unchanged.

#include "ocr/document.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ocr {

// Text blocks: dehyphenate_text; equation blocks: clean_equation_latex.
// Tables, figures, boxes and labels are left as they are.
void clean_ocr_document(OcrDocument& doc);
void clean_ocr_pages(std::vector<OcrPage>& pages);

// "exam- ple" becomes "example": a hyphen, one space and a lowercase ASCII
// letter, after a lowercase ASCII letter. Nothing else is joined.
std::string dehyphenate_text(std::string_view text);

// Trim, tighten font-command arguments, tighten scripts, and drop every
// \left and \right when their counts differ.
std::string clean_equation_latex(std::string_view latex);

// "\mathrm { d x }" becomes "\mathrm{dx}" for the font commands
// \operatorname \mathrm \mathbf \mathit \mathsf \mathtt \mathcal \mathbb
// \mathfrak \bm; arguments are cleaned recursively.
std::string normalise_font_commands(std::string_view s);

// "x _ { i  j }" becomes "x_{i j}".
std::string normalise_script_spacing(std::string_view s);

// Occurrences of `command` ("\left") not followed by an ASCII letter.
std::size_t count_command(std::string_view text, std::string_view command);

// The delimiter that may follow \left or \right.
enum class Delimiter {
  LBrace, RBrace, DoubleBar, LAngle, RAngle, LVert, RVert,
  LParen, RParen, Dot, Slash, LBracket, RBracket, Bar,
};

struct ParsedDelimiter {
  Delimiter delimiter = Delimiter::Dot;
  std::size_t consumed = 0;  // characters (all ASCII here, so also bytes)
};

// The delimiter at the start of `t`; "." with nothing consumed when there
// is none.
ParsedDelimiter parse_delimiter(std::string_view t);
// The text a delimiter is replaced by once its sizing command is dropped:
// "\langle " and "\rangle " gain a space, "." vanishes.
std::string_view delimiter_text(Delimiter d);

// Drops every \left and \right, keeping their delimiters as plain text.
std::string strip_left_right(std::string_view s);

}  // namespace tamrow::ocr

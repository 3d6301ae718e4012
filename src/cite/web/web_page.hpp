#pragma once
// Reading an HTML page: its title, site name, authors, publication year and
// readable body. The body is walked from the first content root that yields
// text into paragraphs, a paragraph that is a formula alone becoming an
// equation block; formula images of latex.php services are turned back into
// their LaTeX.

#include "ocr/document.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::web {

struct WebPage {
  std::optional<std::string> title;
  std::optional<std::string> site_name;
  std::vector<std::string> authors;  // "Family, Given" where the page allows
  std::optional<std::uint32_t> year;
  std::vector<ocr::OcrBlock> blocks;  // text and equation blocks, reading order
  std::size_t math_recovered = 0;     // formula images turned into LaTeX
};

// Parses the page (bytes that are not UTF-8 are replaced) and reads it.
WebPage read_web_page(std::string_view html);

// The one-page transcript of the blocks (schema 1, backend and model "web").
ocr::OcrDocument web_document(std::vector<ocr::OcrBlock> blocks);

// Every run of Unicode white space as one space, none at either end.
std::string collapse_white_space(std::string_view s);

// "Ada King Lovelace" -> "Lovelace, Ada King"; a name with a comma, or of
// one word, is kept (trimmed).
std::string author_comma_form(std::string_view name);

// The title without a trailing " | Site" (or en dash, em dash, hyphen)
// naming the site; the trimmed title when none does.
std::string strip_site_suffix(std::string_view title, std::string_view site_name);

// The year of a date-time text's first four bytes, when 1000..9999.
std::optional<std::uint32_t> year_of(std::string_view date);

// The LaTeX carried by a latex.php image address (its `latex` query
// parameter, decoded and trimmed); none when absent or empty.
std::optional<std::string> latex_of_image_src(std::string_view src);

// A text block, an equation block for "$...$" alone, or none for blank text.
std::optional<ocr::OcrBlock> make_block(std::string_view text);

}  // namespace tamrow::cite::web

#include "cli/cite_commands/pdf_text_scan.hpp"

#include "base/text.hpp"
#include "cli/support/routines.hpp"
#include "ocr/document.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tamrow::cli::cite_cmd {

namespace {

struct Line {
  std::string text;  // without surrounding white space
  std::size_t page = 0;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t page = 0;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) { out.push_back({std::string(text::trim(text.substr(start, end - start))), page}); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      flush(i);
      start = i + 1;
    } else if (text[i] == '\f') {
      // pdftotext ends every page with a form feed, so it usually stands at
      // the start of the next page's first line; text before it on the same
      // line still belongs to the page it ends.
      if (!text::trim(text.substr(start, i - start)).empty()) flush(i);
      start = i + 1;
      ++page;
    }
  }
  if (start < text.size()) flush(text.size());
  return out;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two digits or more in a row.
bool has_number(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9' && s[i + 1] >= '0' && s[i + 1] <= '9') return true;
  }
  return false;
}

// Mostly letters, and enough of them to name something.
bool substantial(std::string_view line) {
  if (line.size() > 300) return false;
  std::size_t letters = 0, others = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto d = text::decode_next(line, i);
    i += d.length;
    if (d.valid && text::is_white_space(d.cp)) continue;
    if (d.valid && text::is_alphabetic(d.cp))
      ++letters;
    else
      ++others;
  }
  return letters >= 4 && letters >= others;
}

bool all_of_chars(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

bool is_page_number_word(std::string_view w) {
  return all_of_chars(w, "0123456789") || (w.size() <= 8 && all_of_chars(w, "ivxlcdm"));
}

// "12", "xiv", "- 3 -", "Page 3", "Page 3 of 10", "3 / 10".
bool is_page_number(std::string_view line) {
  std::string s = text::ascii_lower(line);
  for (std::string_view dash : {"\u2013", "\u2014"}) {
    for (auto at = s.find(dash); at != std::string::npos; at = s.find(dash)) s.replace(at, dash.size(), "-");
  }
  std::vector<std::string_view> words = text::split_white_space(s);
  auto strip = [](std::string_view w) {
    while (!w.empty() && w.front() == '-') w.remove_prefix(1);
    while (!w.empty() && w.back() == '-') w.remove_suffix(1);
    return w;
  };
  std::vector<std::string_view> kept;
  for (auto w : words) {
    if (auto t = strip(w); !t.empty()) kept.push_back(t);
  }
  if (!kept.empty() && (kept.front() == "page" || kept.front() == "p.")) kept.erase(kept.begin());
  if (kept.size() == 1) {
    const auto slash = kept[0].find('/');
    if (slash == std::string_view::npos) return is_page_number_word(kept[0]);
    return is_page_number_word(kept[0].substr(0, slash)) && is_page_number_word(kept[0].substr(slash + 1));
  }
  if (kept.size() == 3) return is_page_number_word(kept[0]) && (kept[1] == "of" || kept[1] == "/") &&
                                is_page_number_word(kept[2]);
  return false;
}

// What stands above or below the text of every page of a journal, a preprint
// server or a conference rather than in the paper's own front matter.
bool looks_like_header(std::string_view line) {
  const std::string s = text::ascii_lower(line);
  if (s.starts_with("arxiv:")) return true;
  if (contains_any(s, {"doi:", "doi.org/", "issn", "isbn", "copyright", "\u00a9", "all rights reserved",
                       "under review", "preprint submitted", "licensed under"}))
    return true;
  // A venue with its volume, year or pages; a lone digit is more likely a
  // title's own ("with LaTeX 2e").
  return has_number(s) && contains_any(s, {"journal", "proceedings", "conference", "symposium", "workshop",
                                           "transactions", "vol.", "volume", "pp.", "preprint", "submitted",
                                           "to appear", "published", "draft"});
}

// "30 August 2022", "Revised March 3, 2021": the date of a version, which a
// title page often carries above or below the title.
bool is_date_line(std::string_view line) {
  if (!has_digit(line) || text::split_white_space(line).size() > 6) return false;
  const std::string s = text::ascii_lower(line);
  return contains_any(s, {"january", "february", "march", "april", "may ", "june", "july", "august", "september",
                          "october", "november", "december"});
}

// E-mail and web addresses, and the affiliation lines around them.
bool looks_like_address(std::string_view line) {
  const std::string s = text::ascii_lower(line);
  return contains_any(s, {"@", "http://", "https://", "www.", "e-mail", "email:", "department", "dept.",
                          "universit", "institut", "laborator", "college", "school of", "faculty of",
                          "centre for", "center for", "corresponding author"});
}

// A footnote ("* This file has version number 3.02") and a line of the
// table of contents with its dot leaders ("Welcome . . . . . 1").
bool is_footnote_or_contents_line(std::string_view line) {
  for (std::string_view mark : {"*", "\u2217", "\u2020", "\u2021"}) {
    if (line.starts_with(mark)) return true;
  }
  return line.find(". . .") != std::string_view::npos || line.find("....") != std::string_view::npos;
}

// Headings that open the front matter's parts, never a title.
bool is_section_heading(std::string_view line) {
  std::string s = text::ascii_lower(line);
  while (!s.empty() && (s.back() == ':' || s.back() == '.')) s.pop_back();
  static const std::set<std::string, std::less<>> kHeadings = {
      "abstract",     "contents", "table of contents", "keywords", "key words", "introduction", "preface",
      "acknowledgements", "acknowledgments", "references", "summary", "1 introduction", "1. introduction"};
  if (kHeadings.contains(s)) return true;
  return s.starts_with("abstract.") || s.starts_with("abstract:") || s.starts_with("abstract \u2014") ||
         s.starts_with("keywords:") || s.starts_with("key words:");
}

// A form of the line in which page numbers and years no longer differ.
std::string repeat_key(std::string_view line) {
  std::string out;
  bool in_digits = false;
  for (char c : text::ascii_lower(line)) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_digits) out.push_back('#');
    if (!digit) out.push_back(c);
    in_digits = digit;
  }
  return out;
}

// Lines with numbers in them that come back on other pages: "Journal of X
// 12 (2019) 4", "Under review at Y 2024". A title repeated as a running
// head without a number stays a title.
std::set<std::string> running_headers(const std::vector<Line>& lines) {
  std::map<std::string, std::set<std::size_t>> pages_of;
  for (const auto& l : lines) {
    if (!l.text.empty() && has_digit(l.text)) pages_of[repeat_key(l.text)].insert(l.page);
  }
  std::set<std::string> out;
  for (const auto& [key, pages] : pages_of) {
    if (pages.size() >= 2) out.insert(key);
  }
  return out;
}

bool ends_open(std::string_view line) {
  if (line.empty()) return false;
  if (line.back() == '-' || line.back() == ':' || line.back() == ',') return true;
  const auto space = line.find_last_of(' ');
  const std::string last = text::ascii_lower(space == std::string_view::npos ? line : line.substr(space + 1));
  static const std::set<std::string, std::less<>> kLittle = {
      "a",    "an",  "and",  "at",   "by",   "for",   "from",    "in",      "into",  "of",    "on",
      "or",   "the", "to",   "via",  "with", "under", "between", "towards", "toward", "using", "over"};
  return kLittle.contains(last);
}

// A line that goes on with a lower-case word carries on the one before.
bool starts_lower(std::string_view line) { return !line.empty() && line.front() >= 'a' && line.front() <= 'z'; }

// A title carries the mark of its footnote ("The colortbl package∗").
std::string without_footnote_marks(std::string_view title) {
  for (;;) {
    bool cut = false;
    for (std::string_view mark : {"*", "\u2217", "\u2020", "\u2021", "\u00a7", "\u00b6"}) {
      if (title.size() > mark.size() && title.ends_with(mark)) {
        title.remove_suffix(mark.size());
        cut = true;
      }
    }
    if (!cut) return std::string(text::trim(title));
  }
}

// An author line that names a person: the bare "Family, Given" form also
// fits an affiliation ("Department of Physics, Example University") and a
// title with a comma in it ("Attention, Learn to Solve Routing Problems"),
// whose given part runs on longer than anyone's given names.
constexpr std::size_t kMaxGivenWords = 4;

//
// A list of names written given name first ("Frank Miller, Ann Fischer,
// Bo Li") fits it too: a family part of several words with more commas
// after it.
bool is_name_line(std::string_view line) {
  if (!support::is_author_line(line) || looks_like_address(line)) return false;
  const auto comma = line.find(',');
  const std::string_view given = line.substr(comma + 1);
  if (text::split_white_space(given).size() > kMaxGivenWords) return false;
  return given.find(',') == std::string_view::npos || text::split_white_space(line.substr(0, comma)).size() < 2;
}

}  // namespace

PdfTextScan scan_pdf_text_lines(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  PdfTextScan scan;

  std::vector<std::string> top;
  for (std::size_t i = 0; i < lines.size() && i < kAuthorScanLines; ++i) top.push_back(lines[i].text);
  std::size_t cursor = 0;
  while (auto author = support::next_author_name_candidate(top, cursor)) {
    if (is_name_line(*author)) scan.authors.push_back(without_footnote_marks(*author));
  }

  const std::set<std::string> headers = running_headers(lines);
  auto passed_over = [&](const std::string& line) {
    return is_name_line(line) || headers.contains(repeat_key(line)) || looks_like_header(line) ||
           is_date_line(line) || is_page_number(line) || looks_like_address(line) || is_section_heading(line) ||
           is_footnote_or_contents_line(line);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i].text;
    if (line.empty() || !substantial(line) || passed_over(line)) continue;
    std::string title = line;
    std::string_view last = line;
    for (std::size_t j = i + 1; j < lines.size() && j < i + 3; ++j) {
      const Line& next = lines[j];
      if (next.text.empty() || next.page != lines[i].page || passed_over(next.text)) break;
      // A lower-case line after a finished sentence, or one that defines a
      // term ("afterpage: Place text after the page"), starts something new.
      if (!ends_open(last) && (!starts_lower(next.text) || last.ends_with('.') ||
                               next.text.find(": ") != std::string::npos))
        break;
      if (title.size() + 1 + next.text.size() > 300) break;
      // "Real-" and "Time" are one word again; anything else gets a blank.
      if (!title.ends_with('-')) title.push_back(' ');
      title += next.text;
      last = next.text;
    }
    scan.title = without_footnote_marks(title);
    break;
  }
  return scan;
}

std::string ocr_metadata_text(const ocr::OcrDocument& doc) {
  std::string out;
  bool first_page = true;
  for (const auto& page : doc.pages) {
    if (page.page >= kMetadataPages) continue;
    if (!first_page) out.push_back('\f');
    first_page = false;
    for (const auto& block : page.blocks) {
      const auto* t = std::get_if<ocr::TextBlock>(&block);
      if (t == nullptr) continue;
      out += t->text;
      // A blank line between blocks, as pdftotext leaves between paragraphs,
      // so a title is never continued into the next block.
      out += "\n\n";
    }
  }
  return out;
}

}  // namespace tamrow::cli::cite_cmd

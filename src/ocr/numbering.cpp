/*
 * Searches block text with four fixed patterns, each compiled once on first use, and stores the
 * captured number as the block's label. Labels are taken from the text as it stands at that moment
 * and do not follow later edits, so clean-up has to come before labelling.
 */
#include "ocr/numbering.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "ocr/clean_up.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

namespace tamrow::ocr {

namespace {

// The patterns are fixed, so a compile failure is a programming error.
regex::Regex compile(std::string_view pattern, regex::Flag flags = regex::Flag::none) {
  auto r = regex::Regex::compile(pattern, flags);
  if (!r) std::abort();
  return std::move(*r);
}

// The 0* takes leading zeros but gives one back when nothing else is left: "Fig. 007" yields "7"
// and "Fig. 0" yields "0".
const regex::Regex& figure_number() {
  static const regex::Regex r = compile(R"((?i)\bfig(?:ure|\.)?\s*0*(\d+[a-z]?)\b)");
  return r;
}
const regex::Regex& equation_tag() {
  static const regex::Regex r = compile(R"(\\tag\*?\{([^}]+)\})");
  return r;
}
// $ only at the very end: a final line feed is whitespace the \s* takes.
const regex::Regex& trailing_equation_number() {
  static const regex::Regex r = compile(R"(\((\d+(?:\.\d+)*[a-z]?)\)\s*$)", regex::Flag::dollar_endonly);
  return r;
}
// Case-sensitive and anchored at the start, so "see Lemma 2" gets no label. The closing \b refuses
// a number that runs on, as in "Lemma 2ab".
const regex::Regex& theorem_heading() {
  static const regex::Regex r = compile(
      R"(^\s*(Theorem|Proposition|Lemma|Corollary|Conjecture|Definition|Remark|Example|Exercise|Claim|Problem|Question|Observation)\s+(\d+(?:\.\d+)*[a-z]?)\b)");
  return r;
}

// Folds a matching error and a plain miss into one empty result; either way the caller leaves the
// label alone.
std::optional<regex::Match> search(const regex::Regex& r, std::string_view subject) {
  auto m = r.find(subject);
  if (!m || !*m) return std::nullopt;
  return std::move(**m);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void assign_block_labels(std::vector<OcrPage>& pages) {
  for (auto& page : pages)
    for (auto& block : page.blocks) {
      if (auto* t = std::get_if<TextBlock>(&block)) {
        if (auto m = search(theorem_heading(), t->text))
          t->label = fmt::format("{} {}", *m->text(1), *m->text(2));
      } else if (auto* e = std::get_if<EquationBlock>(&block)) {
        // A \tag wins over a number at the end: "x \tag{3} (4)" is labelled "3".
        if (auto m = search(equation_tag(), e->latex))
          e->label = std::string(text::trim(*m->text(1)));
        else if (auto n = search(trailing_equation_number(), text::trim(e->latex)))
          e->label = std::string(*n->text(1));
      } else if (auto* f = std::get_if<FigureBlock>(&block)) {
        if (auto m = search(figure_number(), f->caption)) f->label = ascii_lower(*m->text(1));
      }
    }
}

void clean_and_label_pages(std::vector<OcrPage>& pages) {
  clean_ocr_pages(pages);
  assign_block_labels(pages);
}

}  // namespace tamrow::ocr

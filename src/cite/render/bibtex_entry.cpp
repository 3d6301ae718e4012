#include "cite/render/bibtex_entry.hpp"

#include "cite/render/summaries.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace tamrow::cite {

namespace {

std::string_view bibtex_type(EntryType t) {
  using T = EntryType;
  switch (t) {
    case T::article: return "article";
    case T::book: return "book";
    case T::inproceedings: return "inproceedings";
    case T::techreport: return "techreport";
    case T::thesis: return "phdthesis";
    default: return "misc";
  }
}

void field(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format("  {} = {{{}}},\n", name, value);
}

// Free text passes through the .bib escaping; identifiers and numbers are
// written as stored.
void text_field(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value && !value->empty()) field(out, name, escape_html_text(*value));
}
void raw_field(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value && !value->empty()) field(out, name, *value);
}

}  // namespace

std::string render_bibtex_entry(const Entry& e) {
  const auto& m = e.metadata;
  std::string out = fmt::format("@{}{{{},\n", bibtex_type(m.type), e.key);
  if (!m.authors.empty()) {
    std::string joined;
    for (const auto& a : m.authors) joined += (joined.empty() ? "" : " and ") + a;
    field(out, "author", escape_html_text(joined));
  }
  if (!m.title.empty()) field(out, "title", escape_html_text(m.title));
  text_field(out, "journal", m.journal);
  text_field(out, "booktitle", m.booktitle);
  text_field(out, "series", m.series);
  raw_field(out, "volume", m.volume);
  raw_field(out, "number", m.number);
  raw_field(out, "pages", m.pages);
  if (m.edition) field(out, "edition", std::to_string(*m.edition));
  text_field(out, "publisher", m.publisher);
  text_field(out, "address", m.address);
  if (m.year) field(out, "year", std::to_string(*m.year));
  raw_field(out, "isbn", m.isbn);
  raw_field(out, "issn", m.issn);
  raw_field(out, "doi", m.doi);
  if (m.arxiv_id) {
    field(out, "eprint", m.arxiv_version ? fmt::format("{}v{}", *m.arxiv_id, *m.arxiv_version) : *m.arxiv_id);
    field(out, "archiveprefix", "arXiv");
  }
  raw_field(out, "url", m.url);
  out += "}\n";
  return out;
}

}  // namespace tamrow::cite

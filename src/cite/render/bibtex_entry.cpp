#include "cite/render/bibtex_entry.hpp"

#include "base/text.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/render/summaries.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <set>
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

const std::string* kept(const std::optional<BibSource>& bib, const char* name) {
  if (!bib) return nullptr;
  auto it = bib->fields.find(name);
  return it == bib->fields.end() ? nullptr : &it->second;
}

// A title the import joined as "title: subtitle", split again when the
// subtitle it kept still ends it; none when the title has changed since.
struct SplitTitle {
  std::string title;
  std::string subtitle;
};
std::optional<SplitTitle> split_title(const std::string& joined, const std::string* subtitle) {
  if (!subtitle || text::trim(*subtitle).empty()) return std::nullopt;
  if (joined == *subtitle) return SplitTitle{"", *subtitle};
  const std::string tail = ": " + *subtitle;
  if (joined.size() > tail.size() && joined.ends_with(tail))
    return SplitTitle{joined.substr(0, joined.size() - tail.size()), *subtitle};
  return std::nullopt;
}

}  // namespace

std::string render_bibtex_entry(const Entry& e) {
  const auto& m = e.metadata;
  const auto& bib = m.bib;
  // Fields written from the metadata; the kept ones of the same name are
  // not written a second time.
  std::set<std::string_view> written;
  auto mark = [&](std::string_view name) { written.insert(name); };

  // The record's own type while the entry still is that kind of work.
  std::string type(bibtex_type(m.type));
  if (bib && !bib->type.empty() && bib_entry_type(bib->type) == m.type) type = bib->type;
  std::string out = fmt::format("@{}{{{},\n", type, e.key);

  if (!m.authors.empty()) {
    // Editors that stood for the authors are written as editors (below).
    // A record's author field kept as written (its braces and TeX, or beside
    // an editor of the same names, saying the authors are its own) is
    // written so while it still gives the entry's authors: the braces decide
    // BibTeX's initials. An entry filed without it writes its names.
    const std::string* editor = kept(bib, "editor");
    const std::string* own = kept(bib, "author");
    const bool own_authors = own && !text::trim(*own).empty();
    if (own_authors && split_bib_names(*own) == m.authors) {
      field(out, "author", *own);
      mark("author");
    } else if (!editor || own_authors || split_bib_names(*editor) != m.authors) {
      std::string joined;
      for (const auto& a : m.authors) joined += (joined.empty() ? "" : " and ") + a;
      field(out, "author", escape_html_text(joined));
      mark("author");
    }
  }
  const auto title = split_title(m.title, kept(bib, "subtitle"));
  if (title) {
    if (!title->title.empty()) field(out, "title", escape_html_text(title->title));
  } else if (!m.title.empty()) {
    field(out, "title", escape_html_text(m.title));
  }
  mark("title");
  // A subtitle the title no longer ends with is the old title's.
  if (!title && kept(bib, "subtitle") && !text::trim(*kept(bib, "subtitle")).empty()) mark("subtitle");
  text_field(out, "journal", m.journal);
  if (m.booktitle) {
    const auto book = split_title(*m.booktitle, kept(bib, "booksubtitle"));
    if (book) {
      field(out, "booktitle", escape_html_text(book->title));
    } else {
      text_field(out, "booktitle", m.booktitle);
      if (kept(bib, "booksubtitle") && !text::trim(*kept(bib, "booksubtitle")).empty()) mark("booksubtitle");
    }
    mark("booktitle");
  }
  text_field(out, "series", m.series);
  raw_field(out, "volume", m.volume);
  raw_field(out, "number", m.number);
  raw_field(out, "pages", m.pages);
  // A year or edition kept as the record wrote it ("2020a", "Fall 2015")
  // is written so while it still gives the number the entry holds.
  const std::string* edition = kept(bib, "edition");
  if (edition && parse_bib_number(*edition) == m.edition) {
    field(out, "edition", *edition);
  } else if (m.edition) {
    field(out, "edition", std::to_string(*m.edition));
  }
  mark("edition");
  text_field(out, "publisher", m.publisher);
  text_field(out, "address", m.address);
  const std::string* year = kept(bib, "year");
  const std::string* date = kept(bib, "date");
  std::optional<std::uint32_t> year_read = year ? parse_bib_year(*year) : std::nullopt;
  if (year && !year_read && date) year_read = parse_bib_year(*date);
  if (year && year_read == m.year) {
    field(out, "year", *year);
  } else if (m.year) {
    field(out, "year", std::to_string(*m.year));
  }
  mark("year");
  raw_field(out, "isbn", m.isbn);
  raw_field(out, "issn", m.issn);
  raw_field(out, "doi", m.doi);
  if (m.arxiv_id) {
    field(out, "eprint", m.arxiv_version ? fmt::format("{}v{}", *m.arxiv_id, *m.arxiv_version) : *m.arxiv_id);
    field(out, "archiveprefix", "arXiv");
    mark("eprint");
    mark("archiveprefix");
    mark("eprinttype");
  }
  raw_field(out, "url", m.url);
  raw_field(out, "eid", m.eid);
  raw_field(out, "langid", m.langid);
  for (std::string_view name : {"journal", "series", "volume", "number", "pages", "publisher", "address", "isbn",
                                "issn", "doi", "url", "eid", "langid"})
    mark(name);
  // Everything else the record held, as it held it; but a month is written
  // as BibTeX's macro ("month = feb", which a style may abbreviate and
  // biber reads as a month), whichever of macro, name or number the record
  // used: the reader expanded the macro to the name.
  if (bib)
    for (const auto& [name, value] : bib->fields) {
      if (written.contains(name)) continue;
      if (name == "month")
        if (auto macro = latex_bridge::bib_month_macro(value)) {
          out += fmt::format("  month = {},\n", *macro);
          continue;
        }
      field(out, name, value);
    }
  out += "}\n";
  return out;
}

std::string render_bibtex_set(std::string_view key, const std::vector<std::string>& members) {
  return fmt::format("@set{{{},\n  entryset = {{{}}},\n}}\n", key, fmt::join(members, ","));
}

}  // namespace tamrow::cite

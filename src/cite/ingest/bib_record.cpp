#include "cite/ingest/bib_record.hpp"

#include "base/text.hpp"
#include "cite/ingest/bibname.hpp"

#include <map>

namespace tamrow::cite {

namespace {

// "Title: Subtitle", or the title alone when there is no subtitle.
std::string with_subtitle(std::string title, const std::optional<std::string>& subtitle) {
  if (!subtitle || text::trim(*subtitle).empty()) return title;
  if (text::trim(title).empty()) return *subtitle;
  return title + ": " + *subtitle;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " and ") + n;
  return out;
}

std::optional<std::string> field_of(const latex_bridge::BibEntry& r, const std::string& name) {
  auto it = r.fields.find(name);
  if (it == r.fields.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Metadata bib_record_to_metadata(const latex_bridge::BibEntry& record) {
  Metadata m;
  m.type = bib_entry_type(record.entry_type);
  // What no metadata field holds as written; each field the metadata takes
  // whole is struck off below.
  BibSource source{text::ascii_lower(record.entry_type), record.key, record.fields};
  auto take = [&](const char* name) -> std::optional<std::string> {
    auto it = source.fields.find(name);
    if (it == source.fields.end()) return std::nullopt;
    std::string value = std::move(it->second);
    source.fields.erase(it);
    return value;
  };
  // What another record lent is in the fields already; the names of the
  // file's keys mean nothing in the library.
  source.fields.erase("crossref");
  source.fields.erase("xdata");

  // biblatex keeps the subtitle apart; the work's title is both, and the
  // subtitle stays to tell them apart again.
  m.title = with_subtitle(take("title").value_or(""), field_of(record, "subtitle"));

  auto author = field_of(record, "author");
  if (author && !text::trim(*author).empty()) {
    m.authors = split_bib_names(*author);
    // The field stays as written when the names do not say all it did: its
    // braces (`{Lee-ann}`, `{\relax MA}`) decide how BibTeX abbreviates
    // and sorts, and its TeX is how the author wrote the name. An author
    // who is also the editor keeps it too: without it the record would read
    // as one whose editors stand for its authors, and be written back
    // without its author line. (The editor field stays in any case.)
    const auto editor = field_of(record, "editor");
    if ((!editor || split_bib_names(*editor) != m.authors) && joined_names(m.authors) == *author) take("author");
  } else if (auto editor = field_of(record, "editor")) {
    // The editors stand for the authors; the field stays, so the names
    // are written back as editors.
    m.authors = split_bib_names(*editor);
  }

  // A year or edition is taken whole only when its number says all it did.
  if (auto y = field_of(record, "year")) {
    m.year = parse_bib_year(*y);
    if (m.year && std::to_string(*m.year) == *y) take("year");
  }
  // biblatex writes the date instead: "2020-05-01", "2020/2021", "2020~".
  if (!m.year)
    if (auto d = field_of(record, "date")) m.year = parse_bib_year(*d);
  if (auto e = field_of(record, "edition")) {
    m.edition = parse_bib_number(*e);
    if (m.edition && std::to_string(*m.edition) == *e) take("edition");
  }
  m.series = take("series");
  m.volume = take("volume");
  m.number = take("number");
  m.pages = take("pages");
  m.publisher = take("publisher");
  m.address = take("address");
  if (!m.address) m.address = take("location");
  m.journal = take("journal");
  if (!m.journal) m.journal = take("journaltitle");
  m.booktitle = take("booktitle");
  if (m.booktitle) m.booktitle = with_subtitle(*m.booktitle, field_of(record, "booksubtitle"));
  m.isbn = take("isbn");
  m.issn = take("issn");
  m.doi = take("doi");
  m.arxiv_id = bib_arxiv_id(record);
  if (m.arxiv_id) {
    // Written back as eprint and archiveprefix.
    take("eprint");
    take("eprinttype");
    take("archiveprefix");
  }
  m.url = take("url");
  m.eid = take("eid");
  m.langid = take("langid");
  m.bib = std::move(source);
  return m;
}

std::optional<std::string> bib_arxiv_id(const latex_bridge::BibEntry& record) {
  auto eprint = field_of(record, "eprint");
  if (!eprint || text::trim(*eprint).empty()) return std::nullopt;
  std::optional<std::string> says = field_of(record, "eprinttype");
  if (!says || text::trim(*says).empty()) says = field_of(record, "archiveprefix");
  if (says && !text::trim(*says).empty())
    return text::ascii_lower(text::trim(*says)) == "arxiv" ? eprint : std::nullopt;
  return looks_like_arxiv_id(*eprint) ? eprint : std::nullopt;
}

bool looks_like_arxiv_id(std::string_view raw) {
  std::string_view s = text::trim(raw);
  if (s.size() > 6 && text::ascii_lower(s.substr(0, 6)) == "arxiv:") s.remove_prefix(6);
  auto digits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  auto version_ok = [&](std::string_view rest) { return rest.empty() || (rest[0] == 'v' && digits(rest.substr(1))); };
  // New scheme: YYMM.NNNN or YYMM.NNNNN, with an optional version.
  if (s.size() >= 9 && digits(s.substr(0, 4)) && s[4] == '.') {
    std::size_t n = 5;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    const std::size_t count = n - 5;
    const int month = (s[2] - '0') * 10 + (s[3] - '0');
    if ((count == 4 || count == 5) && month >= 1 && month <= 12) return version_ok(s.substr(n));
    return false;
  }
  // Old scheme: archive(.SUBJ)/YYMMNNN.
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  for (char c : s.substr(0, slash))
    if (!((c >= 'a' && c <= 'z') || c == '-' || c == '.' || (c >= 'A' && c <= 'Z'))) return false;
  const std::string_view num = s.substr(slash + 1);
  if (num.size() < 7 || !digits(num.substr(0, 7))) return false;
  return version_ok(num.substr(7));
}

namespace {

bool is_container(std::string_view t) {
  for (std::string_view c : {"book", "mvbook", "collection", "mvcollection", "proceedings", "mvproceedings",
                             "reference", "mvreference", "periodical"})
    if (t == c) return true;
  return false;
}

bool is_part(std::string_view t) {
  for (std::string_view c : {"inbook", "bookinbook", "suppbook", "incollection", "suppcollection", "inproceedings",
                             "conference", "inreference", "chapter"})
    if (t == c) return true;
  return false;
}

// Fields that belong to the record that names them, never to its children.
bool never_inherited(std::string_view name) {
  for (std::string_view c : {"ids", "crossref", "xref", "xdata", "entryset", "entrysubtype", "execute", "label",
                             "options", "presort", "related", "relatedoptions", "relatedstring", "relatedtype",
                             "shorthand", "shorthandintro", "sortkey"})
    if (name == c) return true;
  return false;
}

// Where a parent's title goes in the child: "book" for a part of a book or
// proceedings, "main" for a volume of a multi-volume work, "journal" for an
// article of a periodical; empty when titles are inherited as they stand.
std::string_view title_prefix(std::string_view parent, std::string_view child) {
  if (parent == "periodical") return "journal";
  if (is_container(parent) && is_part(child)) return "book";
  if (parent.starts_with("mv") && is_container(child)) return "main";
  return {};
}

void inherit(latex_bridge::BibEntry& child, const latex_bridge::BibEntry& parent) {
  const std::string_view prefix =
      title_prefix(text::ascii_lower(parent.entry_type), text::ascii_lower(child.entry_type));
  // `date` and `year` are one datum in two spellings: a child with either
  // has its own date.
  const bool dated = child.fields.contains("date") || child.fields.contains("year");
  for (const auto& [name, value] : parent.fields) {
    if (never_inherited(name)) continue;
    if (dated && (name == "date" || name == "year" || name == "month")) continue;
    std::string target = name;
    if (!prefix.empty()) {
      if (name == "title" || name == "subtitle" || name == "titleaddon") {
        target = std::string(prefix) + name;
      } else if (name == "shorttitle" || name == "sorttitle" || name == "indextitle" || name == "indexsorttitle") {
        continue;
      }
    }
    child.fields.try_emplace(std::move(target), value);
  }
}

std::string split_next(std::string_view& list) {
  const std::size_t comma = list.find(',');
  std::string_view item = list.substr(0, comma);
  list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  return text::ascii_lower(text::trim(item));
}

}  // namespace

namespace {

std::string key_form(std::string_view key) { return text::ascii_lower(text::trim(key)); }

// Fills `record` with the fields of the `@xdata` records it names, its own
// fields kept.
template <typename Find>
void lend_xdata(latex_bridge::BibEntry& record, Find find) {
  auto x = record.fields.find("xdata");
  if (x == record.fields.end()) return;
  const std::string names = x->second;
  std::string_view list = names;
  while (!list.empty()) {
    const std::string key = split_next(list);
    if (const latex_bridge::BibEntry* data = find(key))
      for (const auto& [name, value] : data->fields) record.fields.try_emplace(name, value);
  }
}

bool is_work(const latex_bridge::BibEntry& record) {
  const std::string t = text::ascii_lower(record.entry_type);
  return t != "set" && t != "xdata";
}

}  // namespace

void BibInheritance::note(const latex_bridge::BibEntry& record) {
  Names names;
  names.ordinal = noted_++;
  if (auto c = record.fields.find("crossref"); c != record.fields.end()) {
    names.crossref = key_form(c->second);
    wanted_.insert(*names.crossref);
  }
  if (auto x = record.fields.find("xdata"); x != record.fields.end()) {
    names.xdata = x->second;
    std::string_view list = x->second;
    while (!list.empty()) wanted_.insert(split_next(list));
  }
  first_.try_emplace(text::ascii_lower(record.key), std::move(names));
}

void BibInheritance::keep(const latex_bridge::BibEntry& record) {
  const std::size_t ordinal = kept_++;
  if (!settled_) {
    // A parent may take its crossref from an xdata record, and a
    // grandparent lends too: every record such a chain can reach is held.
    std::vector<std::string> open(wanted_.begin(), wanted_.end());
    while (!open.empty()) {
      const std::string key = std::move(open.back());
      open.pop_back();
      auto it = first_.find(key);
      if (it == first_.end()) continue;
      auto want = [&](const std::string& k) {
        if (wanted_.insert(k).second) open.push_back(k);
      };
      if (it->second.crossref) want(*it->second.crossref);
      if (it->second.xdata) {
        std::string_view list = *it->second.xdata;
        while (!list.empty()) want(split_next(list));
      }
    }
    settled_ = true;
  }
  const std::string key = text::ascii_lower(record.key);
  if (!wanted_.contains(key)) return;
  auto it = first_.find(key);
  if (it == first_.end() || it->second.ordinal != ordinal) return;
  as_written_.emplace(key, record);
}

std::optional<latex_bridge::BibEntry> BibInheritance::resolve(latex_bridge::BibEntry record) {
  const std::size_t ordinal = resolved_++;
  auto find_written = [&](const std::string& key) -> const latex_bridge::BibEntry* {
    auto it = as_written_.find(key);
    return it == as_written_.end() ? nullptr : &it->second;
  };
  if (with_data_.empty() && !as_written_.empty()) {
    // Copies first, so that a parent's own inheritance does not depend on
    // the order of the file, and a cycle cannot loop.
    for (const auto& [key, written] : as_written_) {
      latex_bridge::BibEntry lender = written;
      lend_xdata(lender, find_written);
      with_data_.emplace(key, std::move(lender));
    }
  }
  lend_xdata(record, find_written);
  if (auto c = record.fields.find("crossref"); c != record.fields.end()) {
    const std::string parent_key = key_form(c->second);
    auto parent_first = first_.find(parent_key);
    auto parent = with_data_.find(parent_key);
    if (parent_first != first_.end() && parent_first->second.ordinal != ordinal && parent != with_data_.end()) {
      inherit(record, parent->second);
      // A grandparent (a volume of a multi-volume work) gives what the parent lacked.
      if (auto g = parent->second.fields.find("crossref"); g != parent->second.fields.end()) {
        const std::string grand_key = key_form(g->second);
        auto grand_first = first_.find(grand_key);
        auto grand = with_data_.find(grand_key);
        if (grand_first != first_.end() && grand_first->second.ordinal != parent_first->second.ordinal &&
            grand != with_data_.end())
          inherit(record, grand->second);
      }
    }
  }
  if (!is_work(record)) return std::nullopt;
  return record;
}

std::vector<latex_bridge::BibEntry> resolve_bib_inheritance(std::vector<latex_bridge::BibEntry> records) {
  BibInheritance lenders;
  for (const auto& r : records) lenders.note(r);
  if (lenders.lends())
    for (const auto& r : records) lenders.keep(r);
  std::vector<latex_bridge::BibEntry> out;
  out.reserve(records.size());
  for (auto& r : records)
    if (auto work = lenders.resolve(std::move(r))) out.push_back(std::move(*work));
  return out;
}

}  // namespace tamrow::cite

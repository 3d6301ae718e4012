/*
 * Turns a pulled Zotero item into library metadata. zotero_item_metadata drives the rest: it turns
 * away items that cannot be cited, maps the item type, picks the creators to credit, searches the
 * free-form date for a year and passes the optional text fields through non_blank. The type is
 * settled before the publication title, because the choice between booktitle and journal reads it
 * back. The functions keep no state between calls.
 */
#include "cite/zotero/zotero_items.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tamrow::cite::zotero {

namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

EntryType zotero_entry_type(std::string_view item_type) {
  using T = EntryType;
  // Names match exactly, case included; one that is not in the table falls through to misc.
  static constexpr std::pair<std::string_view, T> kTypes[] = {
      {"journalArticle", T::article}, {"magazineArticle", T::article}, {"newspaperArticle", T::article},
      {"book", T::book},              {"conferencePaper", T::inproceedings}, {"preprint", T::preprint},
      {"webpage", T::online},         {"blogPost", T::online},         {"thesis", T::thesis},
      {"report", T::techreport},
  };
  for (const auto& [name, type] : kTypes)
    if (name == item_type) return type;
  return T::misc;
}

std::optional<std::uint32_t> zotero_year(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const std::string& d = *date;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Written as i + 4 <= size so that a text shorter than four characters skips the loop instead of
  // wrapping an unsigned subtraction.
  for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
    bool four = true;
    for (std::size_t j = i; j < i + 4; ++j) four = four && digit(d[j]);
    // A digit on either side rules the window out: "05/2020" gives 2020, but "20200501" gives no
    // year at all.
    const bool bounded = (i == 0 || !digit(d[i - 1])) && (i + 4 == d.size() || !digit(d[i + 4]));
    if (four && bounded) return static_cast<std::uint32_t>(std::stoul(d.substr(i, 4)));
  }
  return std::nullopt;
}

std::vector<std::string> zotero_authors(const std::vector<ZoteroCreator>& creators) {
  const bool any_author = std::any_of(creators.begin(), creators.end(),
                                      [](const auto& c) { return c.creator_type == "author"; });
  std::vector<std::string> out;
  for (const auto& c : creators) {
    if (any_author && c.creator_type != "author") continue;
    const auto last = text::trim(c.last_name);
    const auto first = text::trim(c.first_name);
    if (last.empty() && first.empty()) continue;
    // A creator with only one name part is written without a comma.
    if (last.empty()) out.emplace_back(first);
    else if (first.empty()) out.emplace_back(last);
    else out.push_back(fmt::format("{}, {}", last, first));
  }
  return out;
}

std::optional<Metadata> zotero_item_metadata(const ZoteroItem& item) {
  if (item.item_type == "note" || item.item_type == "attachment" || item.item_type == "annotation") return std::nullopt;
  if (text::trim(item.title).empty()) return std::nullopt;
  Metadata m;
  m.type = zotero_entry_type(item.item_type);
  m.title = std::string(text::trim(item.title));
  m.authors = zotero_authors(item.creators);
  m.year = zotero_year(item.date);
  m.doi = non_blank(item.doi);
  m.isbn = non_blank(item.isbn);
  m.url = non_blank(item.url);
  if (auto venue = non_blank(item.publication_title)) {
    if (m.type == EntryType::inproceedings) m.booktitle = std::move(venue);
    else m.journal = std::move(venue);
  }
  return m;
}

}  // namespace tamrow::cite::zotero

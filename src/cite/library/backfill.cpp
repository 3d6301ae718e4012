/*
 * Fills gaps in one metadata record from another and answers the names of the fields it changed,
 * type first and then in table order. Values already present win, so a second run with the same
 * source fills nothing.
 */
#include "cite/library/backfill.hpp"

#include "base/text.hpp"

namespace tamrow::cite {

namespace {

bool is_blank(const std::optional<std::string>& v) {
  if (!v) return true;
  const std::string& s = *v;
  for (std::size_t i = 0; i < s.size();) {
    auto d = text::decode_next(s, i);
    // A byte that does not decode counts as content, so a damaged target value is kept rather than
    // filled over.
    if (!d.valid || !text::is_white_space(d.cp)) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

std::vector<std::string> backfill_entry_metadata(Metadata& target, const Metadata& source) {
  std::vector<std::string> filled;
  if (target.type == EntryType::misc && source.type != EntryType::misc) {
    target.type = source.type;
    filled.emplace_back("type");
  }

  struct TextField {
    const char* name;
    std::optional<std::string> Metadata::*member;
  };
  static constexpr TextField kFields[] = {
      {"journal", &Metadata::journal}, {"publisher", &Metadata::publisher}, {"issn", &Metadata::issn},
      {"volume", &Metadata::volume},   {"number", &Metadata::number},       {"pages", &Metadata::pages},
      {"isbn", &Metadata::isbn},       {"series", &Metadata::series},
  };
  for (const auto& f : kFields) {
    auto& into = target.*(f.member);
    const auto& from = source.*(f.member);
    // A target volume of "  " is replaced by "12", while a blank source value is not copied or
    // reported.
    if (!is_blank(into) || is_blank(from)) continue;
    into = from;
    filled.emplace_back(f.name);
  }
  return filled;
}

}  // namespace tamrow::cite

#include "latex-bridge/bib_parser.hpp"

#include "base/text.hpp"

namespace tamrow::latex_bridge {
namespace {

using text::is_white_space;

// Structural characters are all ASCII, and a UTF-8 continuation byte never
// equals an ASCII byte, so byte scanning finds exactly the scalar positions.

// Reads a brace-balanced run starting after an opening `{` at depth 1.
// Returns the end of the content (position of the closing brace, or npos when
// the text ends first).
std::size_t find_closing_brace(std::string_view s, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

bool in_field_skip_set(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

void read_fields(std::string_view list, std::map<std::string, std::string>& fields) {
  std::size_t pos = 0;
  while (true) {
    while (pos < list.size() && in_field_skip_set(list[pos])) ++pos;
    if (pos >= list.size()) return;
    std::size_t eq = list.find('=', pos);
    if (eq == std::string_view::npos) return;
    std::string name = text::to_lower(text::trim(list.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < list.size()) {
      const auto dec = text::decode_next(list, pos);
      if (!is_white_space(dec.cp)) break;
      pos += dec.length;
    }
    std::string value;
    if (pos < list.size() && list[pos] == '"') {
      std::size_t close = list.find('"', pos + 1);
      if (close == std::string_view::npos) return;  // unterminated: drop it, stop
      value.assign(list.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else if (pos < list.size() && list[pos] == '{') {
      std::size_t close = find_closing_brace(list, pos + 1);
      if (close == std::string_view::npos) {
        // Only a cut-off entry gets here: keep the rest as the value and stop.
        fields[std::move(name)] = std::string(list.substr(pos + 1));
        return;
      }
      value.assign(list.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else {
      std::size_t stop = list.find_first_of(",\n", pos);
      if (stop == std::string_view::npos) stop = list.size();
      value.assign(text::trim(list.substr(pos, stop - pos)));
      pos = stop;
    }
    fields[std::move(name)] = std::move(value);
  }
}

}  // namespace

std::vector<BibEntry> parse_bib_entries(std::string_view text) {
  std::vector<BibEntry> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find('@', pos);
    if (at == std::string_view::npos) break;
    BibEntry e;
    std::size_t open = text.find('{', at + 1);
    if (open == std::string_view::npos) {
      e.entry_type.assign(text::trim(text.substr(at + 1)));
      e.key = "";
      out.push_back(std::move(e));
      break;
    }
    e.entry_type.assign(text::trim(text.substr(at + 1, open - at - 1)));
    std::size_t close = find_closing_brace(text, open + 1);
    std::string_view body = close == std::string_view::npos ? text.substr(open + 1)
                                                            : text.substr(open + 1, close - open - 1);
    std::size_t comma = body.find(',');
    if (comma == std::string_view::npos) {
      e.key.assign(text::trim(body));
    } else {
      e.key.assign(text::trim(body.substr(0, comma)));
      read_fields(body.substr(comma + 1), e.fields);
    }
    out.push_back(std::move(e));
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  return out;
}

}  // namespace tamrow::latex_bridge

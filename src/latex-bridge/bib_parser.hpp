#pragma once
// The one BibTeX reader of the system: a small, forgiving scanner that never
// fails and returns whatever it could read. No string macros, no `#`
// concatenation, no parenthesised entries.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

struct BibEntry {
  std::string entry_type;  // as written between `@` and `{`, trimmed
  std::string key;         // body up to its first `,`, trimmed; may be empty
  // Lower-cased field name -> raw value. Callers must not rely on the order.
  std::map<std::string, std::string> fields;

  friend bool operator==(const BibEntry&, const BibEntry&) = default;
};

// One entry per `@` found outside an entry body, in text order.
std::vector<BibEntry> parse_bib_entries(std::string_view text);

}  // namespace tamrow::latex_bridge

#pragma once
// The developer-facing debug rendering shared by every error enumeration of
// the components and by a few records: unit variants as their name,
// tuple variants as Name(value), struct variants as Name { a: 1, b: "x" },
// text quoted and escaped, durations in their largest fitting unit. The
// alternate (pretty) form puts each field on its own line, four spaces
// deeper than its parent, each followed by ",".
//
//   debug::Struct("EntryNotFound").field("key", debug::quoted_text(key)).str()
//     -> EntryNotFound { key: "smith2020" }

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::cli::errors::debug {

// Text in double quotes with quotes, backslashes and control characters
// escaped (\", \\, \n, \r, \t, \0, other controls as \u{1b}).
std::string quoted_text(std::string_view s);
// 60s, 1.5s, 250ms, 1.000001ms, 10µs, 7ns.
std::string duration(std::chrono::nanoseconds d);
inline std::string boolean(bool b) { return b ? "true" : "false"; }
template <class I>
std::string integer(I v) {
  return std::to_string(v);
}

// Name(a, b) or, pretty, Name(\n    a,\n    b,\n).
std::string tuple(std::string_view name, const std::vector<std::string>& items, bool pretty = false);
// [a, b] or, pretty, [\n    a,\n    b,\n]; an empty list is [] in both forms.
std::string list(const std::vector<std::string>& items, bool pretty = false);

// Name { a: x, b: y } or, pretty, Name {\n    a: x,\n    b: y,\n}.
// Field values are already rendered (in the same form: pretty inside pretty).
class Struct {
 public:
  explicit Struct(std::string name) : name_(std::move(name)) {}
  Struct& field(std::string name, std::string rendered) {
    fields_.emplace_back(std::move(name), std::move(rendered));
    return *this;
  }
  std::string str(bool pretty = false) const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tamrow::cli::errors::debug

#include "latex-bridge/bib_parser.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace tamrow::latex_bridge {
namespace {

// Structural characters are all ASCII, and a UTF-8 continuation byte never
// equals an ASCII byte, so byte scanning finds exactly the scalar positions.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "4 MiB", "64 KiB", "100 bytes".
std::string byte_count(std::size_t n) {
  if (n >= (std::size_t{1} << 20) && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// Characters BibTeX allows in entry types, field names and macro names.
bool is_ident_char(char c) {
  if (is_space(c)) return false;
  switch (c) {
    case '"': case '#': case '%': case '\'': case '(': case ')': case ',': case '=': case '{': case '}': case '@':
      return false;
    default:
      return true;
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMonths = {{
    {"jan", "January"}, {"feb", "February"}, {"mar", "March"},     {"apr", "April"},
    {"may", "May"},     {"jun", "June"},     {"jul", "July"},      {"aug", "August"},
    {"sep", "September"}, {"oct", "October"}, {"nov", "November"}, {"dec", "December"},
}};

struct Fault {
  std::string reason;
  // The rest of the record went with it (a value never closed, the text
  // ended): nothing after it can be read as a field.
  bool takes_the_record = false;
  // The record was read to its closing delimiter all the same: reading
  // goes on right after it.
  bool read_whole = false;
};

struct Slip {
  std::size_t line = 0;
  std::string reason;
};

// Partial results of one record, with where it went wrong.
struct Record {
  BibEntry entry;
  std::optional<std::string> fault;
  std::vector<Slip> slips;  // read past; the record was read on
  bool preamble = false;    // a `@preamble`: read past, only its type kept
};

class Parser {
 public:
  explicit Parser(std::string_view text, const BibLimits& limits = {}) : s_(text) {
    for (const auto& [abbr, name] : kMonths) macros_.emplace(std::string(abbr), std::string(name));
    value_bound_ = limits.value_bytes;
    expansion_budget_ = limits.expansion_bytes.value_or(bib_expansion_budget(text.size()));
    expansion_left_ = expansion_budget_;
  }

  std::vector<std::pair<Record, std::size_t>> run() {
    std::vector<std::pair<Record, std::size_t>> out;
    while (auto r = next()) {
      if (!r->first.preamble) out.push_back(std::move(*r));
    }
    return out;
  }

  // The next record with the line of its `@`, or nothing at the end.
  std::optional<std::pair<Record, std::size_t>> next() {
    while (true) {
      // Between records a `%` comments out the rest of its line: a record
      // copied there for reference is no record.
      const std::size_t at = s_.find_first_of("@%", pos_);
      if (at == std::string_view::npos) return std::nullopt;
      if (s_[at] == '%') {
        const std::size_t nl = s_.find('\n', at);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        continue;
      }
      pos_ = at + 1;
      skip_space();
      const std::string type(read_ident());
      skip_space();
      // Not an entry: an e-mail address or a stray `@` in the free text
      // between records, which BibTeX ignores too.
      if (type.empty() || pos_ >= s_.size() || (s_[pos_] != '{' && s_[pos_] != '(')) {
        pos_ = at + 1;
        continue;
      }
      const char close = s_[pos_] == '{' ? '}' : ')';
      ++pos_;
      const std::string kind = text::ascii_lower(type);
      const std::size_t line = line_of(at);
      if (kind == "comment") {
        skip_group(close);
        continue;
      }
      if (kind == "preamble") {
        skip_group(close);
        Record r;
        r.entry.entry_type = type;
        r.preamble = true;
        return std::pair{std::move(r), line};
      }
      over_.reset();
      if (kind == "string") {
        Record r;
        r.entry.entry_type = type;
        if (auto f = read_string_definition(close)) {
          r.fault = f->reason;
          if (!f->read_whole) resync();
          return std::pair{std::move(r), line};
        }
        continue;
      }
      Record r;
      r.entry.entry_type = type;
      slips_.clear();
      auto f = read_entry(close, r.entry);
      r.slips = std::move(slips_);
      slips_.clear();
      if (f) {
        r.fault = f->reason;
        resync();
      } else if (over_) {
        // Read to its end, so reading goes on right after it.
        r.fault = std::move(*over_);
      }
      over_.reset();
      return std::pair{std::move(r), line};
    }
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  std::string_view read_ident() {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
    return s_.substr(from, pos_ - from);
  }

  std::size_t line_of(std::size_t offset) {
    for (; line_scan_ < offset; ++line_scan_)
      if (s_[line_scan_] == '\n') ++line_;
    return line_;
  }

  // After a fault: go on at the next record start (the one the fault was
  // found at, when it was), the way a reader of the file would find the
  // next record.
  void resync() {
    if (pos_ < s_.size() && record_starts_at(pos_)) return;
    while (pos_ < s_.size()) {
      const std::size_t nl = s_.find('\n', pos_);
      if (nl == std::string_view::npos) {
        pos_ = s_.size();
        return;
      }
      pos_ = nl + 1;
      std::size_t p = pos_;
      while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
      if (p < s_.size() && record_starts_at(p)) {
        pos_ = p;
        return;
      }
    }
  }

  // Whether a record starts at `at`: a `@` first on its line (blanks
  // aside), an entry type and `{` or `(`. A record that is not closed ends
  // at the next one, so one missing brace costs only its own record.
  bool record_starts_at(std::size_t at) const {
    if (s_[at] != '@' || !line_starts_at(at)) return false;
    std::size_t p = at + 1;
    while (p < s_.size() && is_space(s_[p])) ++p;
    const std::size_t type = p;
    while (p < s_.size() && is_ident_char(s_[p])) ++p;
    if (p == type) return false;
    while (p < s_.size() && is_space(s_[p])) ++p;
    return p < s_.size() && (s_[p] == '{' || s_[p] == '(');
  }

  // Skips a `@comment` or `@preamble` body up to its closing delimiter, or
  // up to the next record start when it is never closed.
  void skip_group(char close) {
    int depth = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '@' && record_starts_at(pos_)) return;
      if (c == '{') {
        ++depth;
      } else if (c == '}' && depth > 0) {
        --depth;
      } else if (c == close && depth == 0) {
        ++pos_;
        return;
      }
    }
  }

  // A brace group or quoted string starting at pos_ (at the opening
  // delimiter); its content without the delimiters.
  std::optional<std::string_view> read_delimited() {
    const char open = s_[pos_];
    const std::size_t from = pos_ + 1;
    int depth = open == '{' ? 1 : 0;
    for (std::size_t i = from; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 0) return std::nullopt;  // a quoted value that closes a brace it never opened
        if (--depth == 0 && open == '{') {
          pos_ = i + 1;
          return s_.substr(from, i - from);
        }
      } else if (c == '"' && open == '"' && depth == 0) {
        // `M\"uller` in a quoted value: BibTeX would end the value at the
        // quote, but the writer meant the umlaut, and the rest of the
        // record is intact.
        if (i > from && s_[i - 1] == '\\' && i + 1 < s_.size() && is_ascii_letter(s_[i + 1])) {
          quote_accent_ = true;
          continue;
        }
        pos_ = i + 1;
        return s_.substr(from, i - from);
      } else if (c == '@' && record_starts_at(i)) {
        // A record starts inside the value: the value was never closed.
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  static bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // One value: parts joined by `#`, each a delimited text, a number or a
  // macro name.
  std::optional<Fault> read_value(const std::string& field, std::string& value) {
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) return Fault{"the text ends in the value of " + field, true};
      const char c = s_[pos_];
      if (c == '{' || c == '"') {
        const std::size_t at = pos_;
        quote_accent_ = false;
        auto part = read_delimited();
        if (!part) return Fault{"the value of " + field + " is not closed", true};
        if (quote_accent_)
          slip(at, "a \\\" inside the quoted value of " + field + " was read as an umlaut; write {\\\"u} there");
        append_part(field, value, *part, false);
      } else if (is_ident_char(c)) {
        const std::string_view word = read_ident();
        if (word.front() >= '0' && word.front() <= '9') {
          append_part(field, value, word, false);
        } else if (auto it = macros_.find(text::ascii_lower(word)); it != macros_.end()) {
          append_part(field, value, it->second, true);
        } else if (auto over = over_macros_.find(text::ascii_lower(word)); over != over_macros_.end()) {
          if (!over_) go_over(describe(field) + " uses @string " + over->first + ", which is", over->second);
        } else {
          // BibTeX would warn and leave it empty; the word as written loses less.
          append_part(field, value, word, false);
        }
      } else {
        return Fault{"the value of " + field + " is missing"};
      }
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == '#') {
        ++pos_;
        continue;
      }
      return std::nullopt;
    }
  }

  // Adds one part to a value being read, unless that takes the value past
  // its bound or the file's macros past their expansion budget:
  // macros joined with `#` can double a value at each step, so a few lines
  // would otherwise fill the memory. Past either bound the record fails
  // (over_) and is read on to its end.
  void append_part(const std::string& field, std::string& value, std::string_view part, bool expanded) {
    if (over_) return;
    if (value.size() > value_bound_ || part.size() > value_bound_ - value.size()) {
      go_over(describe(field) + " is", byte_count(value_bound_) + " on a value with its @string macros expanded");
      return;
    }
    if (expanded) {
      if (part.size() > expansion_left_) {
        go_over(describe(field) + " is", byte_count(expansion_budget_) + " on the @string text expanded in this file");
        return;
      }
      expansion_left_ -= part.size();
    }
    value += part;
  }

  void go_over(const std::string& what, std::string bound) {
    over_ = what + " over the bound of " + bound;
    over_bound_ = std::move(bound);
  }

  // How a fault names what was being read: a field or a macro.
  std::string describe(const std::string& field) const {
    return defining_ ? "@string " + field : "the value of " + field;
  }

  // `name = value`: the name lower-cased, the value with blanks collapsed.
  std::optional<Fault> read_assignment(std::string& name, std::string& value) {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ')' &&
           s_[pos_] != '{' && s_[pos_] != '"')
      ++pos_;
    name = text::to_lower(text::trim(s_.substr(from, pos_ - from)));
    if (name.empty() || pos_ >= s_.size() || s_[pos_] != '=') {
      const std::string shown = name.empty() ? std::string(1, pos_ < s_.size() ? s_[pos_] : ' ') : name;
      return Fault{"expected a field name and '=' at \"" + shown + "\""};
    }
    ++pos_;
    std::string raw;
    if (auto f = read_value(name, raw)) return f;
    value = collapse_blanks(raw);
    return std::nullopt;
  }

  static std::string collapse_blanks(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    bool blank = false;
    // A run of letters goes over whole: values are long, their blanks few.
    for (std::size_t i = 0; i < raw.size();) {
      if (is_space(raw[i])) {
        blank = true;
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < raw.size() && !is_space(raw[end])) ++end;
      if (blank) out.push_back(' ');
      blank = false;
      out.append(raw, i, end - i);
      i = end;
    }
    if (blank) out.push_back(' ');
    return out;
  }

  std::optional<Fault> read_string_definition(char close) {
    skip_space();
    std::string name, value;
    defining_ = true;
    auto f = read_assignment(name, value);
    defining_ = false;
    if (f) return f;
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != close) return Fault{"@string " + name + " is not closed"};
    ++pos_;
    if (over_) {
      // Its uses fail too, instead of reading as the bare name.
      macros_.erase(name);
      over_macros_[name] = over_bound_;
      Fault out{std::move(*over_)};
      out.read_whole = true;
      return out;
    }
    over_macros_.erase(name);
    macros_[std::move(name)] = std::move(value);
    return std::nullopt;
  }

  std::optional<Fault> read_entry(char close, BibEntry& e) {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != close && s_[pos_] != '=' && !next_record_at(pos_))
      ++pos_;
    e.key.assign(text::trim(s_.substr(from, pos_ - from)));
    if (pos_ >= s_.size() || next_record_at(pos_)) return Fault{"the record is not closed"};
    if (s_[pos_] == '=') {
      // `@misc{title = {X}}`: the fields are all there.
      e.key.clear();
      slip(from, "the record has no key");
      pos_ = from;
    }
    if (s_[pos_] == close) {
      ++pos_;
      return std::nullopt;
    }
    while (true) {
      while (pos_ < s_.size() && (s_[pos_] == ',' || is_space(s_[pos_]) || s_[pos_] == '%')) {
        // A field commented out with `%` (biber reads these; so do people).
        if (s_[pos_] == '%') {
          const std::size_t nl = s_.find('\n', pos_);
          pos_ = nl == std::string_view::npos ? s_.size() : nl;
          continue;
        }
        ++pos_;
      }
      if (pos_ >= s_.size() || next_record_at(pos_)) return Fault{"the record is not closed"};
      if (s_[pos_] == close) {
        ++pos_;
        return std::nullopt;
      }
      std::string name, value;
      const std::size_t at = pos_;
      if (auto f = read_assignment(name, value)) {
        if (f->takes_the_record) return f;
        slip(at, f->reason);
        if (auto g = read_on(close)) return g;
        continue;
      }
      // A value over the bound is not kept; the record fails at its end.
      if (!over_) e.fields[name] = std::move(value);
      skip_space();
      if (next_record_at(pos_)) return Fault{"the record is not closed"};
      if (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != close) {
        slip(pos_, "expected ',' after the value of " + name);
        if (auto g = read_on(close)) return g;
      }
    }
  }

  void slip(std::size_t at, std::string reason) { slips_.push_back({line_of(at), std::move(reason)}); }

  // After a slip inside a record: on to the next `name =` outside braces,
  // or to the record's end. A line that starts with `@` before either
  // means the record was never closed.
  std::optional<Fault> read_on(char close) {
    int depth = 0;
    bool boundary = true;  // the previous character cannot continue a name
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '{') {
        ++depth;
      } else if (c == '}' && depth > 0) {
        --depth;
      } else if (depth == 0 && c == close) {
        pos_ = i;
        return std::nullopt;
      } else if (c == '@' && record_starts_at(i)) {
        pos_ = i;
        return Fault{"the record is not closed"};
      } else if (depth == 0 && boundary && is_ident_char(c)) {
        std::size_t end = i;
        while (end < s_.size() && is_ident_char(s_[end])) ++end;
        std::size_t eq = end;
        while (eq < s_.size() && is_space(s_[eq])) ++eq;
        if (eq < s_.size() && s_[eq] == '=') {
          pos_ = i;
          return std::nullopt;
        }
      }
      boundary = !is_ident_char(c);
    }
    pos_ = s_.size();
    return Fault{"the record is not closed"};
  }

  bool next_record_at(std::size_t at) const { return at < s_.size() && s_[at] == '@' && record_starts_at(at); }

  // Whether only blanks stand between the line's start and `at`.
  bool line_starts_at(std::size_t at) const {
    std::size_t p = at;
    while (p > 0 && (s_[p - 1] == ' ' || s_[p - 1] == '\t')) --p;
    return p == 0 || s_[p - 1] == '\n' || s_[p - 1] == '\r';
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_scan_ = 0;
  std::map<std::string, std::string, std::less<>> macros_;
  // Macros whose definition went past a bound, with the bound.
  std::map<std::string, std::string, std::less<>> over_macros_;
  std::size_t value_bound_ = 0;
  std::size_t expansion_budget_ = 0;
  std::size_t expansion_left_ = 0;   // of expansion_budget_, in bytes of macro text copied
  std::optional<std::string> over_;  // why the record being read went past a bound
  std::string over_bound_;           // and which bound, as over_ names it
  bool defining_ = false;            // reading a `@string` definition
  std::vector<Slip> slips_;     // of the record being read
  bool quote_accent_ = false;   // the last quoted value held a `\"` before a letter
};

}  // namespace

std::optional<std::string_view> bib_month_macro(std::string_view value) {
  std::string_view v = text::trim(value);
  if (v.ends_with('.')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 2) return std::nullopt;
    const int n = v.size() == 1 ? v[0] - '0' : (v[0] - '0') * 10 + (v[1] - '0');
    if (n < 1 || n > 12) return std::nullopt;
    return kMonths[static_cast<std::size_t>(n - 1)].first;
  }
  const std::string lower = text::ascii_lower(v);
  for (const auto& [abbr, name] : kMonths)
    if (lower == abbr || lower == text::ascii_lower(name)) return abbr;
  return std::nullopt;
}

std::vector<std::string> bib_set_members(const BibEntry& record) {
  std::vector<std::string> out;
  if (!text::ascii_iequals(record.entry_type, "set")) return out;
  const auto set = record.fields.find("entryset");
  if (set == record.fields.end()) return out;
  std::string_view list = set->second;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view key = text::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (key.empty() || std::find(out.begin(), out.end(), key) != out.end()) continue;
    out.emplace_back(key);
  }
  return out;
}

std::size_t bib_expansion_budget(std::size_t text_bytes) {
  constexpr std::size_t kFloor = std::size_t{32} << 20;
  constexpr std::size_t kPerByte = 8;
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  if (text_bytes > kMost / kPerByte) return kMost;
  return std::max(kFloor, text_bytes * kPerByte);
}

BibFile parse_bib_file(std::string_view text, const BibLimits& limits) {
  BibFile file;
  for (auto& [record, line] : Parser(text, limits).run()) {
    for (auto& s : record.slips) file.warnings.push_back({record.entry.key, s.line, std::move(s.reason)});
    if (record.fault) {
      file.errors.push_back({record.entry.key, line, std::move(*record.fault)});
    } else {
      file.entries.push_back(std::move(record.entry));
    }
  }
  return file;
}

struct BibReader::Impl {
  explicit Impl(std::string_view text) : parser(text) {}
  Parser parser;
};

BibReader::BibReader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
BibReader::~BibReader() = default;
BibReader::BibReader(BibReader&&) noexcept = default;
BibReader& BibReader::operator=(BibReader&&) noexcept = default;

std::optional<BibRead> BibReader::next() {
  auto step = impl_->parser.next();
  if (!step) return std::nullopt;
  auto& [record, line] = *step;
  BibRead out;
  out.line = line;
  out.fault = std::move(record.fault);
  out.preamble = record.preamble;
  for (auto& s : record.slips) out.warnings.push_back({record.entry.key, s.line, std::move(s.reason)});
  out.entry = std::move(record.entry);
  return out;
}

void for_each_bib_entry(std::string_view text, const std::function<void(BibEntry&&)>& take,
                        const BibLimits& limits) {
  // Each record is taken as it is read, so that the parser's own records
  // (their faults and slips beside the entry) are never all held at once.
  Parser parser(text, limits);
  while (auto read = parser.next()) {
    Record& record = read->first;
    // A bad @string definition is not a record of its own.
    if (record.preamble || (record.fault && text::ascii_lower(record.entry.entry_type) == "string")) continue;
    take(std::move(record.entry));
  }
}

std::vector<BibEntry> parse_bib_entries(std::string_view text, const BibLimits& limits) {
  std::vector<BibEntry> out;
  for_each_bib_entry(text, [&](BibEntry&& e) { out.push_back(std::move(e)); }, limits);
  return out;
}

}  // namespace tamrow::latex_bridge

/*
 * Stateless text helpers for a JSON Schema validator: resolving URI references, splitting off
 * fragments, checking named string formats and running patterns under a match budget. resolve_uri
 * cuts both of its inputs into components, picks each component from the reference or the base,
 * and joins the result again. check_format picks one small predicate by format name and draft, and
 * the predicates share digit, host name and URI helpers. Bad input comes back as false or as an
 * error text, and the checks on length and digits run before the indexing and number conversion
 * that depend on them.
 */
#include "hypergraph-core/json_schema_detail.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

namespace tamrow::hypergraph::schema_detail {

// ---- URI references --------------------------------------------------------

namespace {

// An absent component differs from an empty one: "a#" holds an empty fragment and is composed back
// with its '#', while "a" holds none.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Never fails: whatever fits no other component ends up in the path. The fragment is cut first and
// the query second, because a '?', ':' or '/' behind those marks must not be taken for a
// delimiter.
UriParts parse_uri(std::string_view s) {
  UriParts p;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  auto colon = s.find(':');
  // A colon alone does not make a scheme. In "a/b:c" the text before it contains '/', so the whole
  // string stays a path.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool scheme_ok = true;
    for (char c : s.substr(0, colon))
      scheme_ok = scheme_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (scheme_ok) {
      p.scheme = std::string(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    auto slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

// Moves one segment at a time from input to out, and ".." takes the last one back. For
// "/a/b/../c", out grows to "/a/b", shrinks to "/a" and ends as "/a/c". Surplus ".." at the root
// vanishes, so "/../a" gives "/a".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  std::string input(in);
  while (!input.empty()) {
    if (input.rfind("../", 0) == 0) input.erase(0, 3);
    else if (input.rfind("./", 0) == 0) input.erase(0, 2);
    else if (input.rfind("/./", 0) == 0) input.erase(0, 2);
    else if (input == "/.") input = "/";
    else if (input.rfind("/../", 0) == 0 || input == "/..") {
      // Dropping three characters of "/../" keeps its last slash, so the remaining input still
      // starts a new segment.
      input = input == "/.." ? "/" : input.substr(3);
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search skips a leading slash; otherwise it would find that slash at 0, move nothing
      // and loop forever.
      size_t start = input[0] == '/' ? 1 : 0;
      size_t next = input.find('/', start);
      out += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return out;
}

std::string compose(const UriParts& p) {
  std::string s;
  if (p.scheme) s += *p.scheme + ":";
  if (p.authority) s += "//" + *p.authority;
  s += p.path;
  if (p.query) s += "?" + *p.query;
  if (p.fragment) s += "#" + *p.fragment;
  return s;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  const UriParts base = parse_uri(base_text);
  const UriParts ref = parse_uri(ref_text);
  UriParts t;
  if (ref.scheme) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = remove_dot_segments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = remove_dot_segments(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            auto slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base fragment is never inherited, so an empty reference yields the base without its
  // fragment.
  t.fragment = ref.fragment;
  return compose(t);
}

// Only the fragment is percent-decoded; the part before '#' is returned as written. A missing and
// an empty fragment both give an empty string.
std::pair<std::string, std::string> split_fragment(std::string_view uri) {
  auto hash = uri.find('#');
  if (hash == std::string_view::npos) return {std::string(uri), {}};
  std::string fragment;
  std::string_view raw = uri.substr(hash + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    // A malformed escape is kept literally. Decoding is a single pass, so "%2525" becomes "%25"
    // and not "%".
    if (raw[i] == '%' && i + 2 < raw.size() &&
        text::hex_digit_value(raw[i + 1]) >= 0 && text::hex_digit_value(raw[i + 2]) >= 0) {
      fragment.push_back(static_cast<char>(text::hex_digit_value(raw[i + 1]) * 16 + text::hex_digit_value(raw[i + 2])));
      i += 2;
    } else {
      fragment.push_back(raw[i]);
    }
  }
  return {std::string(uri.substr(0, hash)), fragment};
}

// ---- formats -----------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// std::stoi throws on text without digits and on overflow, so callers first check all_digits and a
// length of at most four.
int number(std::string_view s) { return std::stoi(std::string(s)); }

bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return false;
  int y = number(s.substr(0, 4)), m = number(s.substr(5, 2)), d = number(s.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 2024-02-29 passes with 28 + 1 days, while 1900-02-29 fails because 1900 is not divisible by
  // 400.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The zone is mandatory: eight characters for the clock plus at least one more. Second 60 is
// accepted for leap seconds, whatever the hour and minute.
bool is_time(std::string_view s) {
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!all_digits(s.substr(0, 2)) || !all_digits(s.substr(3, 2)) || !all_digits(s.substr(6, 2))) return false;
  if (number(s.substr(0, 2)) > 23 || number(s.substr(3, 2)) > 59 || number(s.substr(6, 2)) > 60) return false;
  size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // A dot needs at least one digit after it, so "12:00:00.Z" fails.
    if (j == i + 1) return false;
    i = j;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  return all_digits(zone.substr(1, 2)) && all_digits(zone.substr(4, 2)) &&
         number(zone.substr(1, 2)) <= 23 && number(zone.substr(4, 2)) <= 59;
}

// Walks the labels between dots. A leading, trailing or doubled dot produces an empty label and is
// refused.
bool is_hostname(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') || number(part) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_ipv6(const std::string& s) {
  unsigned char buf[16];
  // inet_pton returns 1 only for an address it could parse; the bytes in buf are not used.
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_json_pointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  // '~' is valid only as "~0" or "~1": "/a~1b" passes, "/a~" fails.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  return true;
}

bool is_relative_json_pointer(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // The leading number is required and may not be zero-padded. "0", "0#" and "1/a" pass, "01"
  // fails; a bare number passes because an empty rest is a valid JSON pointer.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  return rest == "#" || is_json_pointer(rest);
}

bool uri_chars_ok(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return false;
    // The length test comes first so that both digits after '%' exist before they are read.
    if (c == '%' && (i + 2 >= s.size() || text::hex_digit_value(s[i + 1]) < 0 || text::hex_digit_value(s[i + 2]) < 0))
      return false;
  }
  return true;
}

// Requires a scheme, so "a/b" fails here though it passes as a "uri-reference".
bool is_uri(std::string_view s) {
  auto p = parse_uri(s);
  return p.scheme.has_value() && uri_chars_ok(s);
}

bool is_email(std::string_view s) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  // The split was made at the last '@', so another one in the local part means the address had
  // several.
  return s.substr(0, at).find('@') == std::string_view::npos && is_hostname(s.substr(at + 1));
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (text::hex_digit_value(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A format that is unknown, or newer than the given draft, accepts every value: "date" under Draft
// 4 checks nothing. The comparisons rely on SchemaDraft listing its drafts from oldest to newest.
bool check_format(std::string_view format, const std::string& value, SchemaDraft draft) {
  if (format == "date-time") {
    auto t = value.find_first_of("Tt");
    // Position 10 also proves that the value has at least 11 characters, so substr(11) cannot
    // throw; a missing 'T' gives npos and fails.
    return t == 10 && is_date(std::string_view(value).substr(0, 10)) &&
           is_time(std::string_view(value).substr(11));
  }
  if (format == "date" && draft >= SchemaDraft::Draft7) return is_date(value);
  if (format == "time" && draft >= SchemaDraft::Draft7) return is_time(value);
  if (format == "email") return is_email(value);
  if (format == "hostname") return is_hostname(value);
  if (format == "ipv4") return is_ipv4(value);
  if (format == "ipv6") return is_ipv6(value);
  if (format == "uri") return is_uri(value);
  if (format == "uri-reference" && draft >= SchemaDraft::Draft6) return uri_chars_ok(value);
  if (format == "json-pointer" && draft >= SchemaDraft::Draft6) return is_json_pointer(value);
  if (format == "relative-json-pointer" && draft >= SchemaDraft::Draft7)
    return is_relative_json_pointer(value);
  if (format == "regex") return SchemaRegex::compile(value).has_value();
  if (format == "uuid" && draft >= SchemaDraft::Draft201909) return is_uuid(value);
  return true;
}

// ---- bounded regular expressions -----------------------------------------------

namespace {
// Backtracking budget for one match; enough for any sane pattern over a kind
// attribute, small enough that a catastrophic one fails in milliseconds.
constexpr regex::Limits kLimits{1'000'000, 10'000};
}  // namespace

// A pattern that does not compile is reported here as the engine's message, before any text is
// matched.
Result<std::unique_ptr<SchemaRegex>, std::string> SchemaRegex::compile(const std::string& pattern) {
  // ECMA-262 reads "$" as the end of the text only.
  auto re = regex::Regex::compile(pattern, regex::Flag::dollar_endonly, kLimits);
  if (!re) return tl::unexpected(re.error().to_error().message());
  return std::unique_ptr<SchemaRegex>(new SchemaRegex(std::move(*re)));
}

// Has three outcomes: match, no match, or an error text when the engine gives up, as when the
// budget in kLimits runs out. Callers must test for the error before reading the bool.
Result<bool, std::string> SchemaRegex::search(std::string_view text) const {
  auto found = regex_.is_match(text);
  if (!found) return tl::unexpected(found.error().message);
  return *found;
}

}  // namespace tamrow::hypergraph::schema_detail

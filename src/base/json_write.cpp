/*
 * Turns values into JSON text and keeps the output of a Writer well formed. A value passes through
 * before_value and a member name through key; these settle commas, indentation and the stack of
 * open containers before text is appended to the caller's string. With a spill function set, that
 * string is handed on and emptied between tokens, so a large document need not be held whole. The
 * whole-value functions walk a parsed tree and drive the same Writer. Calls must nest properly, as
 * a wrong order aborts the process.
 */
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tamrow::json {

std::string JsonError::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

Error to_error(const JsonError& e) { return Error(e.message()); }

namespace {

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "json::Writer misuse: %s (this is a programmer error)\n", what);
  std::abort();
}

// Lays out shortest round-trip digits the way ryu's "pretty" printer does:
// plain decimals while the decimal exponent stays within `max_int_digits`
// digits before the point or at most 5 zeros after it, scientific otherwise
// ("1e16", "1.5e300", "1e-7"). `sci` is std::to_chars' shortest scientific
// text, e.g. "-1.2345e+17" or "5e-324".
std::string layout(std::string_view sci, int max_int_digits) {
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  std::size_t e = sci.find('e', i);
  for (std::size_t j = i; j < e; ++j)
    if (sci[j] != '.') digits.push_back(sci[j]);
  int exp10 = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a '+' is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  // For "-1.2345e+17" the digits are 12345, so n is 5, k is 17 - 4 = 13 and kk is 18. With a limit
  // of 16 that is too long for plain digits, and the result is "-1.2345e17".
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;            // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= max_int_digits) {
    // "1.2e+03" has k 2 and kk 4, giving "1200.0"; the ".0" keeps a whole number recognisable as
    // floating point.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // "1.23e-03" has kk -2, so two zeros follow the point: "0.00123". 1e-5 has kk -4 and still
    // lands here as "0.00001"; 1e-6 has kk -5 and turns scientific.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_float(F v, int max_int_digits) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), max_int_digits);
}

}  // namespace

std::string format_f64(double v) { return format_float(v, 16); }
// Formatting at float width matters: 0.1f gives "0.1", while the same value widened to double
// would give "0.10000000149011612".
std::string format_f32(float v) { return format_float(v, 13); }

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when one of the eight bytes of `w` is below `n` (n at most 0x80).
constexpr bool byte_below(std::uint64_t w, std::uint64_t n) {
  // Subtracting n makes a smaller byte wrap and sets its high bit: 0x0A - 0x20 gives 0xEA. Masking
  // with ~w leaves out bytes that had the high bit already, such as UTF-8 text. A borrow can mark
  // a neighbouring byte wrongly, but only when a real hit lies below it, so the answer for the
  // whole word stays exact.
  return ((w - kEveryByte * n) & ~w & kHighBits) != 0;
}

// True when one of the eight bytes of `w` is a control character, '"' or
// '\\': the bytes a string must escape. Most text has none, and is passed
// over eight bytes at a time.
constexpr bool needs_escape(std::uint64_t w) {
  // The XOR turns a byte equal to the wanted character into zero, the only value below 1.
  return byte_below(w, 0x20) || byte_below(w ^ (kEveryByte * '"'), 1) ||
         byte_below(w ^ (kEveryByte * '\\'), 1);
}

}  // namespace

// Appends unescaped runs in one piece: `start` is the first byte not yet copied, and it moves past
// each escaped byte. Bytes from 0x80 up go through unchanged.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      if (!needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    // Goes byte by byte through at most eight bytes, either a word with something to escape or the
    // short tail, and then returns to the fast path.
    for (const std::size_t stop = std::min(s.size(), i + 8); i < stop; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s, start, i - start);
      start = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
    }
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// ---- Writer ----------------------------------------------------------------

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

Writer::Writer(std::string& out, Style style, std::size_t piece, Spill spill)
    : out_(out), style_(style), piece_(piece), spill_(std::move(spill)) {}

// Runs only before a key or a value, so a piece may exceed piece_ by the length of the last token.
// What remains at the end stays in out_ for the caller to pass on.
void Writer::maybe_spill() {
  if (!spill_ || out_.size() < piece_) return;
  spill_(out_);
  out_.clear();
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Must run before the text of a value is appended. In an array it writes the comma and
// indentation; in an object key() has done so already, and only the pending key is cleared. At the
// top level a second value is refused.
void Writer::before_value() {
  maybe_spill();
  if (stack_.empty()) {
    if (wrote_root_) misuse("second top-level value");
    wrote_root_ = true;
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) misuse("value without key inside an object");
    after_key_ = false;
    return;
  }
  if (top.has_items) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  top.has_items = true;
}

void Writer::open(bool object, char c) {
  // The separator belongs to the parent, so it is written before the new level is pushed.
  before_value();
  out_.push_back(c);
  stack_.push_back(Level{object, false});
}

// A key still waiting for its value also counts as unbalanced. The level is popped before
// indenting, so the bracket lines up with its parent's items; an empty container stays "{}" or
// "[]".
void Writer::close(bool object, char c) {
  if (stack_.empty() || stack_.back().object != object || after_key_) misuse("unbalanced end");
  const bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(stack_.size());
  out_.push_back(c);
}

Writer& Writer::begin_object() {
  open(true, '{');
  return *this;
}
Writer& Writer::end_object() {
  close(true, '}');
  return *this;
}
Writer& Writer::begin_array() {
  open(false, '[');
  return *this;
}
Writer& Writer::end_array() {
  close(false, ']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (stack_.empty() || !stack_.back().object || after_key_) misuse("key outside an object");
  maybe_spill();
  Level& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  top.has_items = true;
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::number(double v) {
  before_value();
  out_ += format_f64(v);
  return *this;
}
Writer& Writer::number_f32(float v) {
  before_value();
  out_ += format_f32(v);
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

// `next` appends a chunk on each call and returns true while more is to come. The chunks must
// together form one valid value, as nothing checks them. The string may be emptied between calls,
// so `next` can't count on earlier text being there.
Writer& Writer::raw_value(const std::function<bool(std::string&)>& next) {
  if (style_ != Style::Compact) misuse("raw value in a pretty document");
  before_value();
  while (next(out_)) maybe_spill();
  return *this;
}

// The string and escape state lasts from call to call, so a piece may end anywhere. If one ends in
// a backslash inside a string, a quote opening the next piece is kept as escaped and doesn't end
// the string.
void BlankStripper::feed(std::string_view piece, std::string& out) {
  for (char c : piece) {
    if (in_string_) {
      out.push_back(c);
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') in_string_ = true;
    out.push_back(c);
  }
}

Status write_in_pieces(Style style, const std::function<Status(std::string_view)>& out,
                       const std::function<void(Writer&)>& write) {
  // Few enough writes, little enough held.
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  Status failed;
  // `failed` starts as success and keeps the first error; later text is then discarded, though
  // `write` still runs to its end. The Writer holds a copy of this lambda, and the capture by
  // reference makes both share one status.
  auto pass = [&](std::string_view text) {
    if (failed && !text.empty()) failed = out(text);
  };
  std::string text;
  {
    Writer w(text, style, kPiece, pass);
    write(w);
  }
  pass(text);
  return failed;
}

// ---- whole values ----------------------------------------------------------

namespace {

// Recurses once per nesting level. Members come out in the iteration order of J: as inserted for
// ordered_json, sorted by key for json.
template <class J>
void write_value(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
    case nlohmann::json::value_t::boolean:
      w.boolean(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.integer(v.template get<std::int64_t>());
      break;
    // Kept apart from signed integers, as values above the signed 64-bit maximum wouldn't survive
    // that conversion.
    case nlohmann::json::value_t::number_unsigned:
      w.unsigned_integer(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.number(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.string(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      // Binary values never come out of our parser; write the bytes as an
      // array of numbers rather than losing them.
      w.begin_array();
      for (auto b : v.get_binary()) w.unsigned_integer(b);
      w.end_array();
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      break;
  }
}

template <class J>
std::string write_doc(const J& v, Style style) {
  std::string out;
  Writer w(out, style);
  write_value(w, v);
  return out;
}

}  // namespace

void write_to(Writer& w, const json& v) { write_value(w, v); }
void write_to(Writer& w, const ordered_json& v) { write_value(w, v); }
std::string write(const json& v, Style style) { return write_doc(v, style); }
std::string write(const ordered_json& v, Style style) { return write_doc(v, style); }
// Compact style adds no line breaks and those inside strings are escaped, so the value takes
// exactly one line.
std::string ndjson_line(const json& v) { return write_doc(v, Style::Compact) + "\n"; }
std::string ndjson_line(const ordered_json& v) { return write_doc(v, Style::Compact) + "\n"; }

}  // namespace tamrow::json

/*
 * Checks and converts the text of command-line values. The parse functions return either a number
 * or a message meant for the user, and value_problem picks the one that fits an argument's kind,
 * keeps the message and drops the number. parse_u32 builds on parse_u64 and recognises one of its
 * errors by its exact text. The UTF-8 check stands apart and is not called by the others. No state
 * is shared, so calls may come in any order.
 */
#include "cli/grammar/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tamrow::cli::grammar {

// Decodes one code point per round and checks its value as well as its bytes. For E2 82 AC the
// lead gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC. Empty input is
// valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (80 to BF) in lead position and the bytes F8 to FF end up here.
      return false;
    }
    // Must come before the loop below, which reads len - 1 bytes past the lead without looking at
    // the end again.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))
      return false;
    // F4 90 80 80, for example, is well formed bit by bit but decodes to 0x110000, one past the
    // limit.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

tl::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  // Strips a single plus sign: "+7" is 7, a lone "+" gets the empty-string message, and "++7" or
  // "-7" fails as an invalid digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes; for 6 the
    // bound drops to 1844674407370955160 and the value is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return tl::unexpected(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

// Parses at 64 bits and then narrows, so 4294967296 is refused by the range test rather than
// wrapping to 0. The error text matched below must stay identical to the one in parse_u64, or a
// longer number would lose its range message.
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v) {
    // A value past 64 bits is still just out of range for this kind.
    if (v.error() == "number too large to fit in target type")
      return tl::unexpected(std::string(s) + " is not in 0..=4294967295");
    return tl::unexpected(v.error());
  }
  if (*v > std::numeric_limits<std::uint32_t>::max())
    return tl::unexpected(std::string(s) + " is not in 0..=4294967295");
  return static_cast<std::uint32_t>(*v);
}

tl::expected<float, std::string> parse_f32(std::string_view s) {
  const std::string bad = "invalid float literal";
  // Check the shape first: from_chars alone would also take "inf", "nan"
  // and hexadecimal forms.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return tl::unexpected(bad);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return tl::unexpected(bad);
  }
  // Trailing characters are refused, spaces included.
  if (i != s.size()) return tl::unexpected(bad);

  // from_chars does not take a leading '+'.
  std::string_view body = s;
  // front() needs a non-empty body, which the digit count above guarantees.
  if (body.front() == '+') body.remove_prefix(1);
  float f = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), f);
  // This one code covers both too large and too small for a float, so the text is read again as a
  // double to tell them apart: 1e-50 becomes zero with its sign kept, 1e50 is refused.
  if (r.ec == std::errc::result_out_of_range) {
    double d = 0;
    auto rd = std::from_chars(body.data(), body.data() + body.size(), d);
    // Too small for a float: it rounds to zero; too large: refused.
    if (rd.ec == std::errc() && std::fabs(d) < 1.0) return std::signbit(d) ? -0.0f : 0.0f;
    if (rd.ec == std::errc::result_out_of_range && d == 0.0) return body.front() == '-' ? -0.0f : 0.0f;
    return tl::unexpected(std::string("number too large to fit in a 32-bit float"));
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return tl::unexpected(bad);
  return f;
}

// Returns nothing when the value is acceptable, otherwise the message.
std::optional<std::string> value_problem(const Arg& arg, std::string_view value) {
  switch (arg.kind) {
    case ValueKind::U64: {
      auto v = parse_u64(value);
      if (!v) return v.error();
      return std::nullopt;
    }
    case ValueKind::U32: {
      auto v = parse_u32(value);
      if (!v) return v.error();
      return std::nullopt;
    }
    case ValueKind::F32: {
      auto v = parse_f32(value);
      if (!v) return v.error();
      return std::nullopt;
    }
    // Matching is exact and case-sensitive. Aliases are accepted, but the message lists only the
    // main choices. It starts with a line break so that the list stands on its own line below the
    // error.
    case ValueKind::Choice: {
      for (const auto& c : arg.choices)
        if (c == value) return std::nullopt;
      for (const auto& [alias, target] : arg.aliases)
        if (alias == value) return std::nullopt;
      std::string list;
      for (const auto& c : arg.choices) list += (list.empty() ? "" : ", ") + c;
      return "\n  [possible values: " + list + "]";
    }
    // These kinds accept whatever text they get here, the empty string included; a path is not
    // looked up.
    case ValueKind::None:
    case ValueKind::Text:
    case ValueKind::Path:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tamrow::cli::grammar

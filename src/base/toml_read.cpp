/*
 * Reads typed values out of the TOML tree and words the errors when a value doesn't fit. Scalar
 * readers check the kind first and then the range, and report through the error builders, which
 * attach the value's span. Enumerations go through read_tag, which yields the variant's index and,
 * where the variant has content, a pointer to its payload. Records go through read_record_impl,
 * which matches keys to fields and hands each value to a callback. Errors return as values, and
 * key names are added to them on the way out.
 */
#include "base/toml_read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tamrow::toml {

namespace {

// The text in double quotes with the escapes a reader of the message needs
// to see where the text ends and which invisible characters it holds.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each named case uses `continue` to go on with the next byte, so only bytes without a short
    // escape reach the tests below the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      // Bytes of other multi-byte characters are copied one at a time and so arrive unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string float_shown(double d) {
  // These must be sorted out first, since shortest_decimal expects a finite number.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return shortest_decimal(d);
}

// How many characters a string holds (for the one-character reader).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts code points, not what a reader sees as one letter: "é" stored as C3 A9 counts 1, but
  // "e" followed by a combining accent counts 2.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    // The qualified name switches off argument-dependent lookup, so std::quoted cannot be
    // considered for this std::string argument.
    case Kind::String: return "string " + toml::quoted(v.as_string());
    case Kind::Integer: return fmt::format("integer `{}`", v.as_integer());
    case Kind::Float: return fmt::format("floating point `{}`", float_shown(v.as_float()));
    case Kind::Boolean: return fmt::format("boolean `{}`", v.as_boolean());
    // A date-time shares the wording of a table, so a reader wanting a string reports "invalid
    // type: map, expected a string" for one.
    case Kind::DateTime:
    case Kind::Table: return "map";
    case Kind::Array: return "sequence";
  }
  return "value";
}

ReadError error_at(std::string message, Span span) {
  // Keys and source stay empty here: in_key() adds the path as the error passes outward, and
  // read_document() attaches the text.
  ReadError e;
  e.message = std::move(message);
  e.span = span;
  return e;
}

// For a value of the wrong kind; invalid_value() is for the right kind with unacceptable content.
// Where u32 is wanted, true gives "invalid type: boolean `true`, expected u32" and -1 gives
// "invalid value: integer `-1`, expected u32".
ReadError invalid_type(const Value& found, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.span);
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return error_at(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.span);
}

ReadError missing_field(std::string_view name, const Value& table) {
  // An absent field has no place of its own, so the error points at the table that should hold it.
  return error_at(fmt::format("missing field `{}`", name), table.span);
}

std::string one_of(std::span<const std::string_view> names) {
  // Gives "one of `a`, `b`". An empty list would leave the phrase hanging, which is why
  // unknown_variant_message() handles that case before calling this.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

Result<std::size_t, std::string> variant_index(std::string_view name,
                                               std::span<const std::string_view> names) {
  // The match is exact, including case. The failure is bare text, since only a name and no Value
  // is known here; lookup() is the counterpart that adds a span.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return tl::unexpected(unknown_variant_message(name, names));
}

// ---------------------------------------------------------------------------
// Scalars

Read<std::string> read_string_expecting(const Value& v, std::string_view expected) {
  // `expected` affects only the error text; read_string() and read_path() accept the same values.
  if (!v.is_string()) return tl::unexpected(invalid_type(v, expected));
  return v.as_string();
}

Read<std::string> read_string(const Value& v) { return read_string_expecting(v, "a string"); }

Read<std::string> read_path(const Value& v) { return read_string_expecting(v, "path string"); }

Read<std::string> read_char(const Value& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a character"));
  // An empty string and one such as "ab" are both refused, as invalid values because their kind is
  // right. The result is a string since one character may take several bytes.
  if (char_count(v.as_string()) != 1) return tl::unexpected(invalid_value(v, "a character"));
  return v.as_string();
}

Read<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.as_boolean();
}

namespace {

Read<std::int64_t> integer_in(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
  // Floats are not converted, even whole ones: 1.0 fails with "invalid type: floating point `1.0`,
  // expected u32". Both bounds are inclusive.
  if (!v.is_integer()) return tl::unexpected(invalid_type(v, name));
  auto i = v.as_integer();
  if (i < lo || i > hi) return tl::unexpected(invalid_value(v, name));
  return i;
}

}  // namespace

Read<std::int64_t> read_i64(const Value& v) {
  return integer_in(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    "i64");
}

Read<std::uint32_t> read_u32(const Value& v) {
  // The range is checked in 64 bits and map() runs only on success, so the narrowing cast cannot
  // wrap: 4294967295 passes and 4294967296 is refused.
  return integer_in(v, 0, std::numeric_limits<std::uint32_t>::max(), "u32")
      .map([](std::int64_t i) { return static_cast<std::uint32_t>(i); });
}

// A TOML integer never exceeds the signed 64-bit range, so only the lower
// bound of the unsigned types can be crossed.
Read<std::uint64_t> read_u64(const Value& v) {
  return integer_in(v, 0, std::numeric_limits<std::int64_t>::max(), "u64")
      .map([](std::int64_t i) { return static_cast<std::uint64_t>(i); });
}

Read<std::size_t> read_usize(const Value& v) {
  return integer_in(v, 0, std::numeric_limits<std::int64_t>::max(), "usize")
      .map([](std::int64_t i) { return static_cast<std::size_t>(i); });
}

Read<double> read_f64(const Value& v) {
  if (v.is_float()) return v.as_float();
  // Whole numbers may be written without a point. Beyond 2^53 the conversion can round:
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  return tl::unexpected(invalid_type(v, "f64"));
}

namespace {

// Rounds to the nearest single-precision value; magnitudes past the largest
// one round to infinity instead of being undefined behaviour of the cast.
float narrow(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between kMax and 2^128
  // Between kMax and the halfway point the nearest float is still kMax, so 3.4028235e38 yields
  // kMax while 3.5e38 yields infinity. The halfway point itself counts as overflow, as in IEEE
  // round-to-nearest-even.
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    if (std::fabs(d) >= kOverflow) return d < 0 ? -std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::infinity();
    return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  }
  // NaN and infinities skip the block above and keep their meaning through the cast.
  return static_cast<float>(d);
}

}  // namespace

Read<float> read_f32(const Value& v) {
  if (v.is_float()) return narrow(v.as_float());
  // No range check is needed, as every 64-bit integer lies far inside float's range. Casting
  // straight to float also avoids rounding twice by way of double; 16777217 becomes 16777216.
  if (v.is_integer()) return static_cast<float>(v.as_integer());
  return tl::unexpected(invalid_type(v, "f32"));
}

// ---------------------------------------------------------------------------
// Enumerations

namespace {

std::string_view shape_word(Shape s) {
  switch (s) {
    case Shape::Unit: return "unit variant";
    case Shape::Newtype: return "newtype variant";
    case Shape::Tuple: return "tuple variant";
    case Shape::Struct: return "struct variant";
  }
  return "variant";
}

Read<std::size_t> lookup(std::string_view name, std::span<const Variant> variants, Span where) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i].name == name) return i;
  // The list of names is built only after the search has failed, for use in the message.
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& var : variants) names.push_back(var.name);
  return tl::unexpected(error_at(unknown_variant_message(name, names), where));
}

// A fieldless variant given as a one-key table carries an empty value.
Read<void> check_empty(const Value& payload) {
  // Either an empty table or an empty array will do. Anything else is named by its TOML kind, as
  // in "expected table, found string".
  switch (payload.kind()) {
    case Kind::Table:
      if (payload.as_table().empty()) return {};
      return tl::unexpected(error_at("expected empty table", payload.span));
    case Kind::Array:
      if (payload.as_array().empty()) return {};
      return tl::unexpected(error_at("expected empty array", payload.span));
    default:
      return tl::unexpected(
          error_at(fmt::format("expected table, found {}", kind_name(payload.kind())), payload.span));
  }
}

}  // namespace

Read<Tag> read_tag(const Value& v, std::span<const Variant> variants) {
  // A bare string can name only a variant without content. Naming another one this way is an error
  // about its shape, for example "invalid type: unit variant, expected newtype variant".
  if (v.is_string()) {
    auto idx = lookup(v.as_string(), variants, v.span);
    if (!idx) return tl::unexpected(std::move(idx.error()));
    if (variants[*idx].shape != Shape::Unit) {
      return tl::unexpected(error_at(
          fmt::format("invalid type: unit variant, expected {}", shape_word(variants[*idx].shape)), v.span));
    }
    return Tag{*idx, nullptr};
  }
  if (v.is_table()) {
    const auto& t = v.as_table();
    // In table form the single key is the variant's name, so no keys or several keys leave the
    // choice undecided.
    if (t.empty()) return tl::unexpected(error_at("wanted exactly 1 element, found 0 elements", v.span));
    if (t.size() > 1) return tl::unexpected(error_at("wanted exactly 1 element, more than 1 element", v.span));
    const auto& m = t.members().front();
    // Tables built with set() carry no key position; the table's own span is then the best one
    // available.
    auto idx = lookup(m.key, variants, m.key_span.known() ? m.key_span : v.span);
    if (!idx) return tl::unexpected(std::move(idx.error()));
    if (variants[*idx].shape == Shape::Unit) {
      // A unit variant may be written as a table too, with an empty payload: { off = {} } gives
      // the same Tag as "off", with a null pointer.
      auto ok = check_empty(m.value);
      if (!ok) return tl::unexpected(std::move(ok.error()).in_key(m.key));
      return Tag{*idx, nullptr};
    }
    // The pointer leads into `v`, so the caller must keep that value alive and unchanged while it
    // uses the Tag.
    return Tag{*idx, &m.value};
  }
  return tl::unexpected(error_at("wanted string or table", v.span));
}

Read<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  // Giving every name the Unit shape lets read_tag do the work, so both the string form and the
  // one-key table with an empty payload are accepted. The Tag's pointer is null for such variants,
  // and the index is all that is passed on.
  std::vector<Variant> variants;
  variants.reserve(names.size());
  for (auto n : names) variants.push_back(Variant{n, Shape::Unit});
  auto tag = read_tag(v, variants);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  return tag->index;
}

// ---------------------------------------------------------------------------
// Records

namespace detail {

Read<void> read_record_impl(const Value& v, std::string_view expecting, std::span<const FieldView> fields,
                            bool deny_unknown, const ReadField& read_field) {
  auto field_index = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].name == key) return i;
    return std::nullopt;
  };

  // An array fills the fields by position: element 0 goes to fields[0], and so on. A missing
  // optional field gets no callback. With two required fields and one element the message reads
  // "invalid length 1, expected ... with 2 elements".
  if (v.is_array()) {
    const auto& elems = v.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < elems.size()) {
        auto r = read_field(i, elems[i]);
        if (!r) return r;
      } else if (fields[i].required) {
        return tl::unexpected(error_at(fmt::format("invalid length {}, expected {} with {} element{}",
                                                   elems.size(), expecting, fields.size(),
                                                   fields.size() == 1 ? "" : "s"),
                                       v.span));
      }
    }
    return {};
  }

  if (!v.is_table()) return tl::unexpected(invalid_type(v, expecting));
  const auto& members = v.as_table().members();

  // Runs before any value is read, so an unknown key is reported ahead of a bad value. All unknown
  // keys are named together, at the position of the first: with fields a and b, keys x and y give
  // "unexpected keys in table: x, y, available keys: a, b".
  if (deny_unknown) {
    std::vector<std::string_view> extra;
    Span first;
    for (const auto& m : members) {
      if (field_index(m.key)) continue;
      if (extra.empty()) first = m.key_span.known() ? m.key_span : v.span;
      extra.push_back(m.key);
    }
    if (!extra.empty()) {
      std::string available;
      for (const auto& f : fields) {
        if (!available.empty()) available += ", ";
        available += f.name;
      }
      return tl::unexpected(error_at(
          fmt::format("unexpected keys in table: {}, available keys: {}", fmt::join(extra, ", "), available),
          first));
    }
  }

  // Indexed like `fields`; it serves both the duplicate check and the search for missing fields at
  // the end.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : members) {
    auto i = field_index(m.key);
    // Reached for unknown keys when deny_unknown is off; they are passed over without a duplicate
    // check.
    if (!i) continue;
    // Parsed TOML cannot repeat a key within a table, but a tree built with append() can. The
    // first occurrence has already gone to the callback by then.
    if (seen[*i]) {
      return tl::unexpected(
          error_at(fmt::format("duplicate field `{}`", m.key), m.key_span.known() ? m.key_span : v.span));
    }
    seen[*i] = true;
    auto r = read_field(*i, m.value);
    // Adding the key here, at each nesting level, builds the dotted path that is shown when the
    // error has no position.
    if (!r) return tl::unexpected(std::move(r.error()).in_key(m.key));
  }
  // Comes last, so a bad or repeated value is reported before a missing field. Among several
  // missing fields the first in the order of `fields` is named.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return tl::unexpected(missing_field(fields[i].name, v));
  return {};
}

}  // namespace detail

}  // namespace tamrow::toml

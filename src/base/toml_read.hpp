#pragma once
// Typed readers over the TOML tree: scalars with exact ranges, lists, free
// maps, enumerations and records described by field tables. They all report
// failures in one wording, the one the files' users see in every command:
//   missing field `x`             duplicate field `x`
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   unknown variant `x`, expected one of `a`, `b`
//   wanted exactly 1 element, found 0 elements
//   wanted string or table
//   unexpected keys in table: x, available keys: a, b
//   invalid length 2, expected struct X with 5 elements
// each located at the offending value (the table itself for a missing field).
//
// A record is described once, in declaration order:
//
//   const toml::Record<Pdf> kPdf{"struct Pdf", {
//       toml::req("present", &Pdf::present, toml::read_bool),
//       toml::opt("path", &Pdf::path, toml::read_path),
//       toml::opt("size_bytes", &Pdf::size_bytes, toml::read_u64),
//   }};
//   auto pdf = toml::read_record(value, kPdf);
//
// Keys are visited in document order and compared exactly; keys the record
// does not declare are skipped unless the record denies them. A record is
// also read by position from an array of its values in declaration order.

#include "base/toml.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::toml {

// ---------------------------------------------------------------------------
// Messages

// What was found, as the messages name it: `string "x"` (the text escaped),
// integer `5`, floating point `1.5`, boolean `true`, `map` for a table or a
// date-time, `sequence` for an array.
std::string describe(const Value& v);

ReadError error_at(std::string message, Span span);
ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError missing_field(std::string_view name, const Value& table);

// "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
// The index of `name` among `names` (exact match), else the unknown-variant
// message. For lookups of names that do not come from a TOML value.
Result<std::size_t, std::string> variant_index(std::string_view name,
                                               std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Scalars. Each names its expectation in the invalid-type message.

Read<std::string> read_string(const Value& v);                             // "a string"
Read<std::string> read_string_expecting(const Value& v, std::string_view expected);
Read<std::string> read_path(const Value& v);                               // "path string"
Read<std::string> read_char(const Value& v);  // one character, "a character"
Read<bool> read_bool(const Value& v);                                      // "a boolean"
Read<std::int64_t> read_i64(const Value& v);                               // "i64"
Read<std::uint32_t> read_u32(const Value& v);                              // 0..4294967295, "u32"
Read<std::uint64_t> read_u64(const Value& v);                              // 0.., "u64"
Read<std::size_t> read_usize(const Value& v);                              // 0.., "usize"
Read<double> read_f64(const Value& v);  // a float or an integer, "f64"
Read<float> read_f32(const Value& v);   // a float or an integer, narrowed, "f32"

// ---------------------------------------------------------------------------
// Lists and free maps

template <class F>
using reader_value_t = typename std::invoke_result_t<F, const Value&>::value_type;

// An array whose every element `elem` reads; else "invalid type: …, expected a sequence".
template <class F>
Read<std::vector<reader_value_t<F>>> read_seq(const Value& v, F&& elem) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<reader_value_t<F>> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    auto r = elem(e);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class F>
auto seq_of(F elem) {
  return [elem](const Value& v) { return read_seq(v, elem); };
}

// A table of free keys, in document order; else "invalid type: …, expected a map".
template <class F>
Read<std::vector<std::pair<std::string, reader_value_t<F>>>> read_map(const Value& v, F&& elem) {
  if (!v.is_table()) return tl::unexpected(invalid_type(v, "a map"));
  std::vector<std::pair<std::string, reader_value_t<F>>> out;
  for (const auto& m : v.as_table().members()) {
    auto r = elem(m.value);
    if (!r) return tl::unexpected(std::move(r.error()).in_key(m.key));
    out.emplace_back(m.key, std::move(*r));
  }
  return out;
}

template <class F>
auto map_of(F elem) {
  return [elem](const Value& v) { return read_map(v, elem); };
}

// ---------------------------------------------------------------------------
// Enumerations
//
// A variant without fields is written as its name and also read from a
// one-key table whose value is empty; a variant with fields is a one-key
// table holding them.

enum class Shape { Unit, Newtype, Tuple, Struct };

struct Variant {
  std::string_view name;
  Shape shape = Shape::Unit;
};

// Which variant, and its value when given in table form (null for a bare
// name, and for a unit variant's empty value).
struct Tag {
  std::size_t index = 0;
  const Value* payload = nullptr;
};

Read<Tag> read_tag(const Value& v, std::span<const Variant> variants);

// An enumeration whose variants have no fields.
Read<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

// A reader for a fieldless enumeration from its names in declaration order
// (kept by reference, so a static table):
//   constexpr std::array<std::pair<std::string_view, Status>, 2> kStatus{{
//       {"open", Status::Open}, {"closed", Status::Closed}}};
//   toml::req("status", &Issue::status, toml::enum_of(kStatus))
template <class E, std::size_t N>
auto enum_of(const std::array<std::pair<std::string_view, E>, N>& table) {
  return [&table](const Value& v) -> Read<E> {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = table[i].first;
    auto idx = read_unit_variant(v, names);
    if (!idx) return tl::unexpected(std::move(idx.error()));
    return table[*idx].second;
  };
}

// ---------------------------------------------------------------------------
// Records

template <class T>
struct Field {
  std::string name;
  bool required = true;
  // Reads the value into the record; errors are located at the value.
  std::function<Read<void>(const Value&, T&)> read;
};

template <class T>
struct Record {
  // The expectation text of the record: "struct Metadata",
  // "struct variant Locator::PageSpan".
  std::string expecting;
  std::vector<Field<T>> fields;
  // Refuse keys the record does not declare ("unexpected keys in table").
  bool deny_unknown_keys = false;
};

namespace detail {
template <class R, class V>
Read<void> assign(R&& r, V& slot) {
  if (!r) return tl::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}
}  // namespace detail

// A required field: its absence fails with "missing field".
template <class T, class M, class F>
Field<T> req(std::string name, M T::*member, F reader) {
  return Field<T>{std::move(name), true, [member, reader](const Value& v, T& out) {
                    return detail::assign(reader(v), out.*member);
                  }};
}

// An optional field held as std::optional: absent stays empty.
template <class T, class M, class F>
Field<T> opt(std::string name, std::optional<M> T::*member, F reader) {
  return Field<T>{std::move(name), false, [member, reader](const Value& v, T& out) {
                    return detail::assign(reader(v), out.*member);
                  }};
}

// A field with a default: absent keeps the value the record started with.
template <class T, class M, class F>
Field<T> dflt(std::string name, M T::*member, F reader) {
  return Field<T>{std::move(name), false, [member, reader](const Value& v, T& out) {
                    return detail::assign(reader(v), out.*member);
                  }};
}

namespace detail {
// Type-erased halves of read_record, so the loop is compiled once.
struct FieldView {
  std::string_view name;
  bool required;
};
using ReadField = std::function<Read<void>(std::size_t, const Value&)>;
Read<void> read_record_impl(const Value& v, std::string_view expecting,
                            std::span<const FieldView> fields, bool deny_unknown,
                            const ReadField& read_field);
}  // namespace detail

// Reads a record from a table (keys in document order) or from an array of
// its values in declaration order; an array may stop before the optional
// fields at the end, and values past the last field are not looked at.
// Fields not given keep their value in `init`, so defaults are set there.
template <class T>
Read<T> read_record(const Value& v, const Record<T>& rec, T init = T{}) {
  std::vector<detail::FieldView> views;
  views.reserve(rec.fields.size());
  for (const auto& f : rec.fields) views.push_back({f.name, f.required});
  auto r = detail::read_record_impl(
      v, rec.expecting, views, rec.deny_unknown_keys,
      [&](std::size_t i, const Value& fv) { return rec.fields[i].read(fv, init); });
  if (!r) return tl::unexpected(std::move(r.error()));
  return init;
}

// A reader for fields holding a record. `rec` is kept by reference: record
// tables are static.
template <class T>
auto record_of(const Record<T>& rec, T init = T{}) {
  return [&rec, init](const Value& v) { return read_record(v, rec, init); };
}

}  // namespace tamrow::toml

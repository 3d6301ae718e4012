#pragma once
// Typed reading and writing of records as JSON.
//
// A record is described once, as a list of fields (key, member, presence),
// and that description serves both directions: reading from text (with the
// reader's line and column on every error, duplicate keys reported) or from
// an already parsed value (no positions; the parse kept the last of equal
// keys), and writing in declared order. Errors use the wording agents and
// our peers already know: "missing field `x`", "duplicate field `x`",
// "invalid type: string \"x\", expected u32", "invalid length 1, expected
// struct X with 2 elements", "unknown variant `x`, expected one of `a`, `b`".
//
//   struct Warm { std::uint64_t warmed_ms = 0; std::optional<std::string> note; };
//   const json::Record<Warm>& json_record(json::Tag<Warm>) {
//     static const auto r = json::Record<Warm>("Warm")
//         .field("warmed_ms", &Warm::warmed_ms)
//         .field("note", &Warm::note, json::SkipIfNone);
//     return r;
//   }
//   auto warm = json::from_text<Warm>(line);      // JResult<Warm>
//   std::string out = json::to_text(*warm);       // {"warmed_ms":5}
//
// The describing function is found by argument-dependent lookup, so it lives
// in the record's own namespace. Enumerations without data describe their
// names with `json_enum(Tag<E>)`, internally tagged std::variant types with
// `json_tagged(Tag<V>)`.

#include "base/json.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::json {

// ---- messages --------------------------------------------------------------

// What a reader found where it wanted something else.
struct Unexpected {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;

  // null, boolean `true`, integer `5`, floating point `1.5`, string "x",
  // sequence, map, unit variant.
  std::string describe() const;
};

// A string written as a Rust string literal (used for found strings in
// messages): quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s);

// Appends the short escape a debug-quoted text gives `c`, when it has one:
// tab, carriage return, line feed, NUL, the backslash and `quote` (the quote
// the text stands between). True when it did; every other character is the
// caller's to show or to escape by its own measure of what prints.
bool append_debug_escape(std::string& out, char32_t c, char32_t quote = U'"');

JsonError custom_error(std::string text);
JsonError invalid_type(const Unexpected& found, std::string_view expected);
JsonError invalid_value(const Unexpected& found, std::string_view expected);
JsonError invalid_length(std::size_t len, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError unknown_field(std::string_view name, const std::vector<std::string>& expected);
JsonError unknown_variant(std::string_view name, const std::vector<std::string>& expected);

// ---- the reading protocol --------------------------------------------------
// A Source yields one value; a Visitor says what it accepts. The two sources
// (JSON text, parsed tree) differ only in positions, duplicate keys and the
// wording of a few structural errors, so every decoder is written once.

class Source;

// How a record given by position may end. Strict: one element per field.
// TrailingDefaults: the array may stop before trailing fields that are not
// required, which keep their initial values. Records inside an internally
// tagged variant are always strict.
enum class PositionalRecords { Strict, TrailingDefaults };

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // The source positioned at the next element, or nullptr after the last.
  virtual JResult<Source*> next() = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // Reads the next key; false after the last member.
  virtual JResult<bool> next_key(std::string& key) = 0;
  // The source positioned at the value of the key just read.
  virtual JResult<Source*> value() = 0;
};

// Hands each remaining element of `seq` to `each` (Source& -> JStatus),
// stopping at the first failure.
template <class F>
JStatus for_each_element(SeqAccess& seq, F&& each) {
  for (;;) {
    auto e = seq.next();
    if (!e) return jfail(e.error());
    if (*e == nullptr) return {};
    if (auto r = each(**e); !r) return r;
  }
}

// Hands each remaining member of `map` to `each` (const std::string& key,
// Source& value -> JStatus), stopping at the first failure. A visitor that
// judges a key before its value is read keeps its own loop.
template <class F>
JStatus for_each_member(MapAccess& map, F&& each) {
  std::string key;
  for (;;) {
    auto k = map.next_key(key);
    if (!k) return jfail(k.error());
    if (!*k) return {};
    auto v = map.value();
    if (!v) return jfail(v.error());
    if (auto r = each(std::as_const(key), **v); !r) return r;
  }
}

class Visitor {
 public:
  virtual ~Visitor() = default;
  // The expectation text of "invalid type: ..., expected {}".
  virtual std::string expecting() const = 0;
  // Each default refuses the value with "invalid type".
  virtual JStatus visit_null();
  virtual JStatus visit_bool(bool v);
  virtual JStatus visit_u64(std::uint64_t v);
  virtual JStatus visit_i64(std::int64_t v);
  virtual JStatus visit_f64(double v);
  virtual JStatus visit_str(std::string_view v);
  virtual JStatus visit_seq(SeqAccess& seq);
  virtual JStatus visit_map(MapAccess& map);
};

// The content of an enumeration value once its variant is known.
class VariantAccess {
 public:
  virtual ~VariantAccess() = default;
  virtual JStatus unit() = 0;
  virtual JStatus newtype(const std::function<JStatus(Source&)>& read) = 0;
  virtual JStatus struct_variant(Visitor& v) = 0;
};

class EnumVisitor {
 public:
  virtual ~EnumVisitor() = default;
  // Picks the variant by name, or fails with "unknown variant".
  virtual JStatus identify(std::string_view name) = 0;
  virtual JStatus content(VariantAccess& access) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Any value; containers are entered.
  virtual JStatus any(Visitor& v) = 0;
  // A scalar; an array or object is refused as "sequence"/"map" unread.
  virtual JStatus scalar(Visitor& v) = 0;
  // An array (objects refused unread).
  virtual JStatus seq(Visitor& v) = 0;
  // An object (arrays refused unread).
  virtual JStatus map(Visitor& v) = 0;
  // An object or, by position, an array.
  virtual JStatus record(Visitor& v) = 0;
  // Consumes a null and returns true; otherwise consumes nothing.
  virtual JResult<bool> take_null() = 0;
  // A string naming a variant, or a one-key object {"variant": content}.
  virtual JStatus enumeration(EnumVisitor& v) = 0;
  // Reads and discards one value.
  virtual JStatus skip() = 0;
  // How records read from this source may be given by position.
  virtual PositionalRecords positional_records() const { return PositionalRecords::Strict; }
};

// Runs `body` on a source over `text`, then requires that only whitespace
// follows the value ("trailing characters at line L column C").
JStatus decode_text(std::string_view text, const std::function<JStatus(Source&)>& body);
// Runs `body` on a source over `text` and stops at the end of the value:
// what follows it is not looked at (a request body read as its first value).
JStatus decode_text_first(std::string_view text, const std::function<JStatus(Source&)>& body,
                          PositionalRecords positional = PositionalRecords::Strict);

// ---- primitive decoders ----------------------------------------------------

JStatus read_unsigned(Source& s, std::uint64_t& out, std::uint64_t max, std::string_view name);
JStatus read_signed(Source& s, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view name);
JStatus read_f64(Source& s, double& out);
JStatus read_f32(Source& s, float& out);
JStatus read_bool(Source& s, bool& out);
// `expecting` lets a caller name its own string form, e.g. "an RFC 3339
// formatted date and time string".
JStatus read_string(Source& s, std::string& out, std::string_view expecting = "a string");
// An array; `each` reads one element.
JStatus read_seq(Source& s, std::string_view expecting, const std::function<JStatus(Source&)>& each);
// An array of exactly `n` elements ("invalid length 3, expected an array of length 4").
JStatus read_tuple(Source& s, std::size_t n, std::string_view expecting,
                   const std::function<JStatus(std::size_t, Source&)>& each);
// An object with free keys; `each` reads one member's value.
JStatus read_map(Source& s, std::string_view expecting,
                 const std::function<JStatus(const std::string&, Source&)>& each);
// A unit-only enumeration: a string or {"name": null}; `index` gets the
// position of the matching name.
JStatus read_unit_enum(Source& s, const std::vector<std::string>& names, std::size_t& index);

template <class T>
struct Tag {};

// Decode<T>::read(Source&, T&) and Encode<T>::write(Writer&, const T&).
template <class T, class Enable = void>
struct Decode;
template <class T, class Enable = void>
struct Encode;

template <class T>
JStatus decode(Source& s, T& out) {
  return Decode<T>::read(s, out);
}
template <class T>
void encode(Writer& w, const T& v) {
  Encode<T>::write(w, v);
}

// ---- records ---------------------------------------------------------------

// Field options, combined with |.
enum FieldOpt : unsigned {
  Required = 0,
  MayBeAbsent = 1,   // reading: an absent key keeps the member's initial value
  SkipIfNone = 2,    // writing: an empty std::optional is left out (else null)
  SkipIfEmpty = 4,   // writing: an empty string or container is left out
  WideF32 = 8,       // writing: a float member written as the f64 it widens to
};
constexpr FieldOpt operator|(FieldOpt a, FieldOpt b) {
  return static_cast<FieldOpt>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct FieldDesc {
  std::string name;
  bool required = true;
  std::function<JStatus(Source&, void*)> read;
  std::function<void(Writer&, const void*)> write;
  std::function<bool(const void*)> omit;  // writing: leave the member out
};

class RecordDesc {
 public:
  explicit RecordDesc(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  bool denies_unknown() const { return deny_unknown_; }

 protected:
  std::string name_;
  std::vector<FieldDesc> fields_;
  bool deny_unknown_ = false;
};

// Reads a record into `obj` from an object or a positional array.
// `expecting` is "struct X" or "struct variant E::V"; the array form's
// length text appends " with N elements".
JStatus read_record(Source& s, const RecordDesc& d, void* obj, std::string_view expecting);
// Writes the members of a record (without the braces).
void write_record_members(Writer& w, const RecordDesc& d, const void* obj);

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

template <class T>
class Record : public RecordDesc {
 public:
  // `name` is the record's name in messages: "struct {name}".
  explicit Record(std::string name) : RecordDesc(std::move(name)) {}

  template <class M>
  Record&& field(std::string key, M T::*member, FieldOpt opts = Required) && {
    add(std::move(key), member, opts);
    return std::move(*this);
  }
  template <class M>
  Record& field(std::string key, M T::*member, FieldOpt opts = Required) & {
    add(std::move(key), member, opts);
    return *this;
  }
  // Keys the record does not list fail with "unknown field `k`, expected ...".
  Record&& deny_unknown() && {
    deny_unknown_ = true;
    return std::move(*this);
  }

 private:
  template <class M>
  void add(std::string key, M T::*member, FieldOpt opts) {
    FieldDesc f;
    f.name = std::move(key);
    f.required = !is_optional<M> && !(opts & MayBeAbsent);
    f.read = [member](Source& s, void* obj) { return Decode<M>::read(s, static_cast<T*>(obj)->*member); };
    if constexpr (std::is_same_v<M, float>) {
      if (opts & WideF32)
        f.write = [member](Writer& w, const void* obj) {
          w.number(static_cast<double>(static_cast<const T*>(obj)->*member));
        };
    }
    if (!f.write)
      f.write = [member](Writer& w, const void* obj) { Encode<M>::write(w, static_cast<const T*>(obj)->*member); };
    if constexpr (is_optional<M>) {
      if (opts & SkipIfNone)
        f.omit = [member](const void* obj) { return !(static_cast<const T*>(obj)->*member).has_value(); };
    }
    if constexpr (requires(const M& m) { m.empty(); }) {
      if (opts & SkipIfEmpty)
        f.omit = [member](const void* obj) { return (static_cast<const T*>(obj)->*member).empty(); };
    }
    fields_.push_back(std::move(f));
  }
};

// A unit-only enumeration: each value and its text form.
template <class E>
struct EnumNames {
  std::vector<std::pair<E, std::string>> items;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [v, n] : items) out.push_back(n);
    return out;
  }
};

// An internally tagged sum type (a std::variant): {"tag": "name", ...fields}
// with the tag anywhere among the keys, or by position ["name", fields...].
//
// Externally tagged sum types are written "name" for a variant without
// fields and {"name": content} otherwise; they read either form.
struct TaggedAlt {
  std::string tag_value;                     // "scan"
  std::string variant_name;                  // "Scan" in messages
  const RecordDesc* record = nullptr;        // fields inline; null otherwise
  std::size_t index = 0;                     // alternative index in the variant
  std::function<void*(void*)> emplace;       // makes the alternative, returns it
  // A variant holding one value of its own type.
  std::function<JStatus(Source&, void*)> read_newtype;
  std::function<void(Writer&, const void*)> write_newtype;
};

class TaggedDesc {
 public:
  TaggedDesc(std::string enum_name, std::string tag_key)
      : enum_name_(std::move(enum_name)), tag_key_(std::move(tag_key)) {}
  const std::string& enum_name() const { return enum_name_; }
  const std::string& tag_key() const { return tag_key_; }
  const std::vector<TaggedAlt>& alts() const { return alts_; }
  bool external() const { return external_; }

 protected:
  std::string enum_name_;
  std::string tag_key_;
  std::vector<TaggedAlt> alts_;
  bool external_ = false;
};

JStatus read_tagged(Source& s, const TaggedDesc& d, void* variant_obj);

template <class V>
class Tagged : public TaggedDesc {
 public:
  // Internally tagged by `tag_key`.
  Tagged(std::string enum_name, std::string tag_key) : TaggedDesc(std::move(enum_name), std::move(tag_key)) {}
  // Externally tagged: "name" or {"name": content}.
  static Tagged externally_tagged(std::string enum_name) {
    Tagged t(std::move(enum_name), "");
    t.external_ = true;
    return t;
  }

  // A variant with fields, described by `rec` (its name is the variant's
  // name in messages: "struct variant {enum}::{rec.name()}"). `rec` must
  // outlive this description (a function-local static).
  template <class A>
  Tagged&& variant(std::string tag_value, const Record<A>& rec) && {
    add<A>(std::move(tag_value), rec.name(), &rec);
    return std::move(*this);
  }
  // A variant without fields.
  template <class A>
  Tagged&& unit(std::string tag_value, std::string variant_name) && {
    add<A>(std::move(tag_value), std::move(variant_name), nullptr);
    return std::move(*this);
  }
  // A variant holding one value of type A: {"name": <A>} when externally
  // tagged; when internally tagged, A is a record whose members stand beside
  // the tag.
  template <class A>
  Tagged&& newtype(std::string tag_value, std::string variant_name) && {
    add<A>(std::move(tag_value), std::move(variant_name), nullptr);
    alts_.back().read_newtype = [](Source& s, void* alt) { return Decode<A>::read(s, *static_cast<A*>(alt)); };
    alts_.back().write_newtype = [](Writer& w, const void* alt) { Encode<A>::write(w, *static_cast<const A*>(alt)); };
    return std::move(*this);
  }

  const TaggedAlt* alt_of(const V& v) const {
    for (const auto& a : alts_)
      if (a.index == v.index()) return &a;
    return nullptr;
  }

 private:
  template <class A, std::size_t I = 0>
  static constexpr std::size_t index_of() {
    static_assert(I < std::variant_size_v<V>, "type is not an alternative of the variant");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, A>)
      return I;
    else
      return index_of<A, I + 1>();
  }
  template <class A>
  void add(std::string tag_value, std::string variant_name, const RecordDesc* rec) {
    TaggedAlt a;
    a.tag_value = std::move(tag_value);
    a.variant_name = std::move(variant_name);
    a.record = rec;
    a.index = index_of<A>();
    a.emplace = [](void* obj) -> void* { return &static_cast<V*>(obj)->template emplace<A>(); };
    alts_.push_back(std::move(a));
  }
};

// Lookup hooks, found by argument-dependent lookup in the type's namespace.
void json_record() = delete;
void json_enum() = delete;
void json_tagged() = delete;

template <class T>
concept DescribedRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires { json_enum(Tag<T>{}); };
template <class T>
concept DescribedTagged = requires { json_tagged(Tag<T>{}); };

// ---- decoders --------------------------------------------------------------

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_unsigned_v<T>) {
      switch (sizeof(T)) {
        case 1: return "u8";
        case 2: return "u16";
        case 4: return "u32";
        default: return "u64";
      }
    } else {
      switch (sizeof(T)) {
        case 1: return "i8";
        case 2: return "i16";
        case 4: return "i32";
        default: return "i64";
      }
    }
  }
  static JStatus read(Source& s, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      auto r = read_unsigned(s, v, std::numeric_limits<T>::max(), type_name());
      if (r) out = static_cast<T>(v);
      return r;
    } else {
      std::int64_t v = 0;
      auto r = read_signed(s, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name());
      if (r) out = static_cast<T>(v);
      return r;
    }
  }
};

// usize: the same range as u64 here, named as such in messages.
struct Usize {
  std::size_t value = 0;
  bool operator==(const Usize&) const = default;
};
template <>
struct Decode<Usize> {
  static JStatus read(Source& s, Usize& out) {
    std::uint64_t v = 0;
    auto r = read_unsigned(s, v, std::numeric_limits<std::size_t>::max(), "usize");
    if (r) out.value = static_cast<std::size_t>(v);
    return r;
  }
};

template <>
struct Decode<bool> {
  static JStatus read(Source& s, bool& out) { return read_bool(s, out); }
};
template <>
struct Decode<double> {
  static JStatus read(Source& s, double& out) { return read_f64(s, out); }
};
template <>
struct Decode<float> {
  static JStatus read(Source& s, float& out) { return read_f32(s, out); }
};
template <>
struct Decode<std::string> {
  static JStatus read(Source& s, std::string& out) { return read_string(s, out); }
};

template <class T>
struct Decode<std::optional<T>> {
  static JStatus read(Source& s, std::optional<T>& out) {
    auto null = s.take_null();
    if (!null) return jfail(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    T v{};
    auto r = Decode<T>::read(s, v);
    if (r) out = std::move(v);
    return r;
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static JStatus read(Source& s, std::vector<T>& out) {
    out.clear();
    return read_seq(s, "a sequence", [&out](Source& e) -> JStatus {
      T v{};
      auto r = Decode<T>::read(e, v);
      if (r) out.push_back(std::move(v));
      return r;
    });
  }
};

template <class T, std::size_t N>
struct Decode<std::array<T, N>> {
  static JStatus read(Source& s, std::array<T, N>& out) {
    return read_tuple(s, N, fmt::format("an array of length {}", N),
                      [&out](std::size_t i, Source& e) { return Decode<T>::read(e, out[i]); });
  }
};

template <class T>
struct Decode<std::map<std::string, T>> {
  static JStatus read(Source& s, std::map<std::string, T>& out) {
    out.clear();
    return read_map(s, "a map", [&out](const std::string& k, Source& e) -> JStatus {
      T v{};
      auto r = Decode<T>::read(e, v);
      if (r) out.insert_or_assign(k, std::move(v));
      return r;
    });
  }
};

template <DescribedRecord T>
struct Decode<T> {
  static JStatus read(Source& s, T& out) {
    const auto& d = json_record(Tag<T>{});
    return read_record(s, d, &out, "struct " + d.name());
  }
};

template <DescribedEnum E>
struct Decode<E> {
  static JStatus read(Source& s, E& out) {
    const auto& names = json_enum(Tag<E>{});
    std::size_t i = 0;
    auto r = read_unit_enum(s, names.names(), i);
    if (r) out = names.items[i].first;
    return r;
  }
};

template <DescribedTagged V>
struct Decode<V> {
  static JStatus read(Source& s, V& out) { return read_tagged(s, json_tagged(Tag<V>{}), &out); }
};

// ---- encoders --------------------------------------------------------------

template <class T>
struct Encode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.unsigned_integer(v);
    else
      w.integer(v);
  }
};
template <>
struct Encode<Usize> {
  static void write(Writer& w, Usize v) { w.unsigned_integer(v.value); }
};
template <>
struct Encode<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Encode<double> {
  static void write(Writer& w, double v) { w.number(v); }
};
template <>
struct Encode<float> {
  static void write(Writer& w, float v) { w.number_f32(v); }
};
template <>
struct Encode<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Encode<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.string(v); }
};
template <class T>
struct Encode<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Encode<T>::write(w, *v);
    else
      w.null();
  }
};
template <class T>
struct Encode<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Encode<T>::write(w, e);
    w.end_array();
  }
};
template <class T, std::size_t N>
struct Encode<std::array<T, N>> {
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Encode<T>::write(w, e);
    w.end_array();
  }
};
// std::map orders std::string keys bytewise, which is the order free maps
// are written in.
template <class T>
struct Encode<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Encode<T>::write(w, e);
    }
    w.end_object();
  }
};
template <DescribedRecord T>
struct Encode<T> {
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_record_members(w, json_record(Tag<T>{}), &v);
    w.end_object();
  }
};
template <DescribedEnum E>
struct Encode<E> {
  static void write(Writer& w, E v) {
    for (const auto& [e, n] : json_enum(Tag<E>{}).items)
      if (e == v) {
        w.string(n);
        return;
      }
    w.null();  // a value outside the described set
  }
};
template <DescribedTagged V>
struct Encode<V> {
  static void write(Writer& w, const V& v) {
    const auto& d = json_tagged(Tag<V>{});
    const TaggedAlt* a = d.alt_of(v);
    if (d.external()) {
      write_external(w, a, v);
      return;
    }
    w.begin_object();
    w.key(d.tag_key());
    if (a == nullptr) {
      w.null();
    } else {
      w.string(a->tag_value);
      if (a->record != nullptr)
        std::visit([&](const auto& alt) { write_record_members(w, *a->record, &alt); }, v);
    }
    w.end_object();
  }

 private:
  static void write_external(Writer& w, const TaggedAlt* a, const V& v) {
    if (a == nullptr) {
      w.null();
      return;
    }
    if (a->record == nullptr && !a->write_newtype) {
      w.string(a->tag_value);
      return;
    }
    w.begin_object().key(a->tag_value);
    std::visit(
        [&](const auto& alt) {
          if (a->record != nullptr) {
            w.begin_object();
            write_record_members(w, *a->record, &alt);
            w.end_object();
          } else {
            a->write_newtype(w, &alt);
          }
        },
        v);
    w.end_object();
  }
};

// ---- entry points ----------------------------------------------------------

// Reads a T from JSON text; errors carry the line and column.
template <class T>
JResult<T> from_text(std::string_view text) {
  T out{};
  auto r = decode_text(text, [&out](Source& s) { return Decode<T>::read(s, out); });
  if (!r) return jfail(std::move(r.error()));
  return out;
}

template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  std::string out;
  Writer w(out, style);
  Encode<T>::write(w, v);
  return out;
}

// One NDJSON line: the compact form of `v` and "\n".
template <class T>
std::string ndjson_line(const T& v) {
  return to_text(v) + "\n";
}

}  // namespace tamrow::json

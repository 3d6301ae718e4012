/*
 * Walks one rustdoc JSON document and fills a rustdoc::Crate from it. The two functions at the end
 * run a DocumentVisitor, which notes the format version and, when given a crate, sends the index
 * entries through read_item and the path entries through a one-field record. The readers beneath
 * it share a pattern: read_record drives an object from a field table, read_tagged drives an
 * enumeration by variant name, and both hand nested values to further readers. A value must be
 * read or skipped before the walk moves on, and a failing reader ends the walk with its error.
 */
#include "rust-indexer/parse.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>
#include <limits>
#include <type_traits>

namespace tamrow::rust_indexer {

namespace {

using json::JResult;
using json::JsonError;
using json::JStatus;
using json::MapAccess;
using json::SeqAccess;
using json::Source;
using json::Visitor;
using rustdoc::Type;

// ---- generic readers ------------------------------------------------------

// An object whose members go to `on_member(key, value source)`; the callee
// reads or skips each value.
template <class F>
struct ObjectVisitor final : Visitor {
  std::string_view what;
  // Held by reference, so the callable must outlive the visitor; read_object ensures this by
  // keeping both alive for its single map() call.
  F& on_member;
  // One buffer serves all members, so the view given to on_member holds only until the next
  // next_key call. A callee that wants to keep the key has to copy it.
  std::string key;
  ObjectVisitor(std::string_view w, F& f) : what(w), on_member(f) {}
  std::string expecting() const override { return std::string(what); }
  JStatus visit_map(MapAccess& map) override {
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return json::jfail(std::move(more.error()));
      if (!*more) return {};
      auto value = map.value();
      if (!value) return json::jfail(std::move(value.error()));
      if (auto r = on_member(std::string_view(key), **value); !r) return r;
    }
  }
};

template <class F>
JStatus read_object(Source& s, std::string_view what, F&& on_member) {
  ObjectVisitor<std::remove_reference_t<F>> v(what, on_member);
  return s.map(v);
}

// Which members of a record were seen: duplicates and missing required
// members fail as the JSON layer words them.
class Seen {
 public:
  // The bit is the field's position in its table, so one Seen covers at most 32 fields; the
  // longest table here, read_item's, has nine. Marking bit 1 on a fresh Seen leaves bits_ at 2,
  // and marking it again fails as a duplicate.
  JStatus mark(unsigned bit, std::string_view name) {
    if (bits_ & (1u << bit)) return json::jfail(json::duplicate_field(name));
    bits_ |= 1u << bit;
    return {};
  }
  bool has(unsigned bit) const { return (bits_ & (1u << bit)) != 0; }
  JStatus require(unsigned bit, std::string_view name) const {
    if (!has(bit)) return json::jfail(json::missing_field(name));
    return {};
  }

 private:
  std::uint32_t bits_ = 0;
};

// An externally tagged enumeration: "variant" or {"variant": content}.
// `on_variant(name, content)` gets a null content for the string form.
template <class F>
struct TaggedVisitor final : Visitor {
  std::string_view what;
  F& on_variant;
  std::string key;
  TaggedVisitor(std::string_view w, F& f) : what(w), on_variant(f) {}
  std::string expecting() const override { return std::string(what); }
  JStatus visit_str(std::string_view v) override { return on_variant(v, nullptr); }
  // The content is read before the search for a second key, so an error inside it is reported
  // ahead of a wrong member count. `{}` fails with length 0, while `{"a": 1, "b": 2}` passes a's
  // content to on_variant and then fails with length 2, b's value unread.
  JStatus visit_map(MapAccess& map) override {
    auto first = map.next_key(key);
    if (!first) return json::jfail(std::move(first.error()));
    if (!*first) return json::jfail(json::invalid_length(0, "map with a single key"));
    auto value = map.value();
    if (!value) return json::jfail(std::move(value.error()));
    if (auto r = on_variant(std::string_view(key), *value); !r) return r;
    std::string extra;
    auto second = map.next_key(extra);
    if (!second) return json::jfail(std::move(second.error()));
    if (*second) return json::jfail(json::invalid_length(2, "map with a single key"));
    return {};
  }
};

// Goes through any() because the value may be a string or an object; the visitor's two overrides
// bring both forms to the same callback.
template <class F>
JStatus read_tagged(Source& s, std::string_view what, F&& on_variant) {
  TaggedVisitor<std::remove_reference_t<F>> v(what, on_variant);
  return s.any(v);
}

// A value that may be null: `out` stays empty for null, else `read` fills it.
template <class T, class F>
JStatus read_nullable(Source& v, std::optional<T>& out, F&& read) {
  // After a false answer the value must still be there to read, since `read` takes it from the
  // same source below.
  auto null = v.take_null();
  if (!null) return json::jfail(std::move(null.error()));
  if (*null) return {};
  // Engaged before reading so that `read` can fill the object in place. If that read fails, `out`
  // stays engaged and may be partly filled, so the caller must go by the returned status.
  out.emplace();
  return read(v, *out);
}

// A unit variant: no content, or a null one.
JStatus unit_content(Source* content) {
  // A null pointer is the bare string form, `"infer"`; the other accepted form is `{"infer":
  // null}`. Content other than null is an error.
  if (content == nullptr) return {};
  auto null = content->take_null();
  if (!null) return json::jfail(std::move(null.error()));
  if (!*null) return json::jfail(json::custom_error("expected unit variant content null"));
  return {};
}

// Guards the variants that carry data. Callers dereference `content` right after this check, so it
// has to come first: the bare string `"slice"` arrives here as a null pointer and fails as a unit
// variant where `wanted` was expected.
JStatus no_unit(Source* content, std::string_view wanted) {
  if (content == nullptr) {
    json::Unexpected u;
    u.kind = json::Unexpected::Kind::UnitVariant;
    return json::jfail(json::invalid_type(u, wanted));
  }
  return {};
}

template <class T>
JStatus read_plain(Source& s, T& out) {
  return json::Decode<T>::read(s, out);
}

JStatus read_id(Source& s, rustdoc::Id& out) { return read_plain(s, out); }

JStatus read_ids(Source& s, std::vector<rustdoc::Id>& out) {
  // The list replaces whatever the vector held; without this a second read into the same vector
  // would append.
  out.clear();
  return json::read_seq(s, "a sequence", [&out](Source& e) -> JStatus {
    rustdoc::Id id = 0;
    if (auto r = read_id(e, id); !r) return r;
    out.push_back(id);
    return {};
  });
}

// ---- records ---------------------------------------------------------------

// How one member's value is read: a callable borrowed for the one
// read_record call whose table names it, so a table costs no allocation.
class MemberReader {
 public:
  // The constraint leaves copying to the ordinary copy constructor, so a copied reader points at
  // the same callable instead of wrapping the other reader.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MemberReader>)
  MemberReader(const F& f)  // NOLINT(google-explicit-constructor): a table row names a lambda
      : fn_(&f), call_([](const void* fn, Source& v) -> JStatus { return (*static_cast<const F*>(fn))(v); }) {}
  JStatus operator()(Source& v) const { return call_(fn_, v); }

 private:
  // Not owned. A temporary made by into() lives until the end of the full expression with the
  // read_record call, which is long enough; a table stored in a variable would be left pointing at
  // dead temporaries.
  const void* fn_;
  // Remembers the callable's type that fn_ has lost: the function stored here casts the pointer
  // back to the F the constructor saw.
  JStatus (*call_)(const void*, Source&);
};

enum Need {
  kRequired,    // a missing member fails
  kOptional,    // may be absent
  kRepeatable,  // may be absent or repeated; the last one read stays
};

struct Field {
  std::string_view key;
  Need need;
  MemberReader read;
};

// A record whose members are the table's fields (other members skipped).
// A field given twice fails as a duplicate before its second value is read,
// unless it is repeatable; once the object is read, the first required
// field that did not appear, in table order, fails as missing.
JStatus read_record(Source& s, std::string_view what, std::initializer_list<Field> fields) {
  // Bits follow table positions, and both loops must count every row, whatever its Need, to agree
  // on them. For read_span, an object with only `filename` and `end` sets bits 0 and 2, so the
  // second loop stops at bit 1 and reports `begin` as missing.
  Seen seen;
  auto r = read_object(s, what, [&](std::string_view k, Source& v) -> JStatus {
    unsigned bit = 0;
    for (const Field& f : fields) {
      if (f.key == k) {
        // A repeatable field is not marked, so its second value is simply read over the first. The
        // later check asks only about required fields and does not miss the bit.
        if (f.need != kRepeatable)
          if (auto m = seen.mark(bit, k); !m) return m;
        return f.read(v);
      }
      ++bit;
    }
    // Members outside the table still have to be consumed, or the walk would not reach the next
    // key.
    return v.skip();
  });
  // An error in a member's value is returned before the check for missing fields, which would mean
  // little on a half-read object.
  if (!r) return r;
  unsigned bit = 0;
  for (const Field& f : fields) {
    if (f.need == kRequired)
      if (auto q = seen.require(bit, f.key); !q) return q;
    ++bit;
  }
  return {};
}

// A field reader that reads the value into `out` with `read`, by default
// with the value type's own decoder.
template <class T, class Read>
auto into(T& out, Read read) {
  // `out` is captured by reference and must outlive the read, while `read` is copied into the
  // closure. The plain form below passes a function pointer, so both forms yield a closure that a
  // table row can borrow.
  return [&out, read](Source& v) -> JStatus { return read(v, out); };
}
template <class T>
auto into(T& out) {
  return into(out, read_plain<T>);
}

// ---- the model's parts ----------------------------------------------------

JStatus read_span(Source& s, rustdoc::Span& out) {
  return read_record(s, "struct Span",
                     {{"filename", kRequired, into(out.filename)},
                      {"begin", kRequired, into(out.begin)},
                      {"end", kRequired, into(out.end)}});
}

JStatus read_path(Source& s, rustdoc::Path& out) {
  return read_record(s, "struct Path", {{"path", kRequired, into(out.path)}});
}

JStatus read_type(Source& s, Type& out);

// read_type casts a position in this list straight to Type::Form, so the order here must match the
// enumerators. `"slice"`, for example, is position 6. A name added or moved on one side only would
// give types the wrong form without any error.
const std::vector<std::string>& type_variants() {
  static const std::vector<std::string> names = {
      "resolved_path", "dyn_trait", "generic", "primitive", "function_pointer", "tuple",  "slice",
      "array",         "pat",       "impl_trait", "infer", "raw_pointer",      "borrowed_ref", "qualified_path"};
  return names;
}

// Reads the bounds of an `impl Trait` type. Only the element at position 0 can set
// first_trait_bound: from trait bounds A and B, A is kept. Later elements are still read, so a
// malformed one fails the document.
JStatus read_bounds(Source& s, Type& out) {
  bool first = true;
  return json::read_seq(s, "a sequence", [&](Source& e) -> JStatus {
    // Copied out before `first` is cleared, because the inner callback runs after the clearing and
    // needs the answer for this element.
    const bool is_first = first;
    first = false;
    return read_tagged(e, "enum GenericBound", [&](std::string_view name, Source* content) -> JStatus {
      if (name == "trait_bound") {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        rustdoc::Path path;
        if (auto r = read_record(*content, "struct variant GenericBound::TraitBound",
                                 {{"trait", kRequired, into(path, read_path)}});
            !r)
          return r;
        if (is_first) out.first_trait_bound = std::move(path.path);
        return {};
      }
      if (name == "outlives" || name == "use") {
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        return content->skip();
      }
      return json::jfail(json::unknown_variant(name, {"trait_bound", "outlives", "use"}));
    });
  });
}

// Picks the form from the variant name, then reads only what that form needs. `{"array": {"type":
// {"primitive": "u8"}, "len": "4"}}` gives form Array, text "4" and one inner type, a Primitive
// with text "u8". Nested types come from recursion into `inner`.
JStatus read_type(Source& s, Type& out) {
  using F = Type::Form;
  return read_tagged(s, "enum Type", [&](std::string_view name, Source* content) -> JStatus {
    const auto& names = type_variants();
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    // Unknown names are turned away before the cast, so the form always comes from a position
    // inside the list, 0 to 13.
    if (i == names.size()) return json::jfail(json::unknown_variant(name, names));
    out.form = static_cast<F>(i);
    switch (out.form) {
      case F::Infer:
        return unit_content(content);
      case F::ResolvedPath: {
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        rustdoc::Path p;
        if (auto r = read_path(*content, p); !r) return r;
        out.text = std::move(p.path);
        return {};
      }
      case F::Generic:
      case F::Primitive:
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        return read_plain(*content, out.text);
      case F::Tuple:
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        return json::read_seq(*content, "a sequence", [&out](Source& e) -> JStatus {
          // The recursive call fills the new element and its own children but never grows this
          // vector, so the reference to back() stays valid until that call returns. An empty tuple
          // leaves `inner` with no elements added.
          out.inner.emplace_back();
          return read_type(e, out.inner.back());
        });
      case F::Slice:
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        // One slot is made first so that the element type can be read in place as inner[0]; Array
        // and the two pointer forms do the same.
        out.inner.resize(1);
        return read_type(*content, out.inner[0]);
      case F::Array:
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        out.inner.resize(1);
        return read_record(*content, "struct variant Type::Array",
                           {{"type", kRequired, into(out.inner[0], read_type)}, {"len", kRequired, into(out.text)}});
      case F::ImplTrait:
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        return read_bounds(*content, out);
      case F::RawPointer:
      case F::BorrowedRef: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        out.inner.resize(1);
        // Named locals, since both tables below use these readers and a row only borrows its
        // callable.
        const auto type = into(out.inner[0], read_type);
        const auto is_mutable = into(out.is_mutable);
        if (out.form == F::RawPointer)
          return read_record(*content, "struct variant Type::RawPointer",
                             {{"type", kRequired, type}, {"is_mutable", kRequired, is_mutable}});
        return read_record(*content, "struct variant Type::BorrowedRef",
                           {{"type", kRequired, type},
                            {"is_mutable", kRequired, is_mutable},
                            {"lifetime", kOptional, into(out.lifetime)}});
      }
      case F::DynTrait:
      case F::FunctionPointer:
      case F::Pat:
      case F::QualifiedPath:
        // Rendered as "_": the content is not read.
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        return content->skip();
    }
    return {};
  });
}

// The three variants without data set `out` and fall through to the shared unit_content check, so
// `"public"` and `{"public": null}` both pass. `restricted` must carry content, which is skipped,
// so only the fact of the restriction is kept.
JStatus read_visibility(Source& s, rustdoc::Visibility& out) {
  using V = rustdoc::Visibility;
  return read_tagged(s, "enum Visibility", [&](std::string_view name, Source* content) -> JStatus {
    if (name == "public") out = V::Public;
    else if (name == "default") out = V::Default;
    else if (name == "crate") out = V::Crate;
    else if (name == "restricted") {
      out = V::Restricted;
      if (auto u = no_unit(content, "struct variant"); !u) return u;
      return content->skip();
    } else {
      return json::jfail(json::unknown_variant(name, {"public", "default", "crate", "restricted"}));
    }
    return unit_content(content);
  });
}

// Three content shapes occur: Rust has none, Other holds a string, and the rest hold an object
// with a required `unwind`. `{"C": {"unwind": false}}` gives position 1 with unwind false, and the
// bare string `"C"` fails. The list order must match Abi::Kind, as the position is cast to it.
JStatus read_abi(Source& s, rustdoc::Abi& out) {
  using K = rustdoc::Abi::Kind;
  static const std::vector<std::string> names = {"Rust",  "C",     "Cdecl",  "Stdcall", "Fastcall",
                                                 "Aapcs", "Win64", "SysV64", "System",  "Other"};
  return read_tagged(s, "enum Abi", [&](std::string_view name, Source* content) -> JStatus {
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) return json::jfail(json::unknown_variant(name, names));
    out.kind = static_cast<K>(i);
    if (out.kind == K::Rust) return unit_content(content);
    if (auto u = no_unit(content, out.kind == K::Other ? "newtype variant" : "struct variant"); !u) return u;
    if (out.kind == K::Other) return read_plain(*content, out.other);
    return read_record(*content, "struct variant Abi", {{"unwind", kRequired, into(out.unwind)}});
  });
}

// As with the ABI names, the position in the list becomes the Kind, so the two orders must agree.
// The switch then groups the kinds by the shape of their content: none, a single string, or an
// object with named fields.
JStatus read_attribute(Source& s, rustdoc::Attribute& out) {
  using K = rustdoc::Attribute::Kind;
  static const std::vector<std::string> names = {"non_exhaustive", "must_use", "macro_export", "export_name",
                                                 "link_section", "automatically_derived", "repr", "no_mangle",
                                                 "target_feature", "other"};
  return read_tagged(s, "enum Attribute", [&](std::string_view name, Source* content) -> JStatus {
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) return json::jfail(json::unknown_variant(name, names));
    out.kind = static_cast<K>(i);
    switch (out.kind) {
      case K::NonExhaustive:
      case K::MacroExport:
      case K::AutomaticallyDerived:
      case K::NoMangle:
        return unit_content(content);
      case K::ExportName:
      case K::LinkSection:
      case K::Other: {
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        // Read into a local first, so out.text changes only once the string has been read in full.
        std::string text;
        if (auto r = read_plain(*content, text); !r) return r;
        out.text = std::move(text);
        return {};
      }
      case K::MustUse: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        return read_record(*content, "struct variant Attribute::MustUse", {{"reason", kRepeatable, into(out.text)}});
      }
      case K::TargetFeature: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        return read_record(*content, "struct variant Attribute::TargetFeature",
                           {{"enable", kRequired, into(out.enable)}});
      }
      case K::Repr: {
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        // The position in `kinds` is cast to ReprKind, which ties this short list to that
        // enumeration's order as well. The reader is a named local because the table below borrows
        // it.
        const auto kind = [&out](Source& v) -> JStatus {
          static const std::vector<std::string> kinds = {"rust", "c", "transparent", "simd"};
          std::size_t idx = 0;
          if (auto q = json::read_unit_enum(v, kinds, idx); !q) return q;
          out.repr_kind = static_cast<rustdoc::Attribute::ReprKind>(idx);
          return {};
        };
        return read_record(*content, "struct AttributeRepr",
                           {{"kind", kRequired, kind}, {"int", kRepeatable, into(out.repr_int)}});
      }
    }
    return {};
  });
}

// Fills the inputs and output of the Function itself, which is why read_function passes its whole
// `out` for `sig`. Each input is a pair, `["x", type]`: part 0 goes to the name and part 1 to
// read_type.
JStatus read_signature(Source& s, rustdoc::Function& out) {
  const auto inputs = [&out](Source& v) -> JStatus {
    out.inputs.clear();
    return json::read_seq(v, "a sequence", [&](Source& e) -> JStatus {
      out.inputs.emplace_back();
      // Plain references: clang 14 cannot capture a structured binding.
      auto& pname = out.inputs.back().first;
      // Both references point into the last element and stay valid because the pair is finished
      // before the next emplace_back can move the vector's storage.
      auto& ptype = out.inputs.back().second;
      return json::read_tuple(e, 2, "a tuple of size 2", [&](std::size_t i, Source& part) -> JStatus {
        return i == 0 ? read_plain(part, pname) : read_type(part, ptype);
      });
    });
  };
  // A null output and an absent one both leave out.output empty, so later code cannot tell them
  // apart.
  const auto output = [&out](Source& v) { return read_nullable(v, out.output, read_type); };
  return read_record(s, "struct FunctionSignature", {{"inputs", kRequired, inputs}, {"output", kOptional, output}});
}

JStatus read_header(Source& s, rustdoc::FunctionHeader& out) {
  return read_record(s, "struct FunctionHeader",
                     {{"is_const", kRequired, into(out.is_const)},
                      {"is_unsafe", kRequired, into(out.is_unsafe)},
                      {"is_async", kRequired, into(out.is_async)},
                      {"abi", kRequired, into(out.abi, read_abi)}});
}

JStatus read_function(Source& s, rustdoc::Function& out) {
  return read_record(s, "struct Function",
                     {{"sig", kRequired, into(out, read_signature)}, {"header", kRequired, into(out.header, read_header)}});
}

JStatus read_impl(Source& s, rustdoc::Impl& out) {
  // A null `trait` is accepted and leaves out.trait empty, as for an `impl` block that names no
  // trait; `for` must be present in either case.
  const auto trait = [&out](Source& v) { return read_nullable(v, out.trait, read_path); };
  return read_record(s, "struct Impl",
                     {{"trait", kOptional, trait},
                      {"for", kRequired, into(out.for_type, read_type)},
                      {"items", kRequired, into(out.items, read_ids)}});
}

// A module's or trait's `items`.
JStatus read_item_list(Source& s, std::string_view what, std::vector<rustdoc::Id>& out) {
  return read_record(s, what, {{"items", kRequired, into(out, read_ids)}});
}

// The order must match rustdoc::ItemKind, because read_inner casts the position to it:
// `"function"` is 8 and `"trait"` is 9.
const std::vector<std::string>& item_kind_names() {
  static const std::vector<std::string> names = {
      "module", "extern_crate", "use",    "union",      "struct",     "struct_field", "enum",
      "variant", "function",    "trait",  "trait_alias", "impl",      "type_alias",   "constant",
      "static", "extern_type",  "macro",  "proc_macro", "primitive",  "assoc_const",  "assoc_type"};
  return names;
}

// Reads `inner`; false in `known` when the kind is not one of this format's.
JStatus read_inner(Source& s, rustdoc::Item& item, bool& known) {
  using K = rustdoc::ItemKind;
  return read_tagged(s, "enum ItemEnum", [&](std::string_view name, Source* content) -> JStatus {
    const auto& names = item_kind_names();
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) {
      // An unknown kind is not an error. Its content is skipped so that the rest of the item can
      // still be read, and read_index then drops the item.
      known = false;
      return content == nullptr ? JStatus{} : content->skip();
    }
    known = true;
    item.kind = static_cast<K>(i);
    // The bare string form has no content to read, so it sets the kind and nothing else.
    if (content == nullptr) return {};
    switch (item.kind) {
      case K::Module:
        return read_item_list(*content, "struct Module", item.items);
      case K::Trait:
        return read_item_list(*content, "struct Trait", item.items);
      case K::Function:
        item.function.emplace();
        return read_function(*content, *item.function);
      case K::Impl:
        item.impl.emplace();
        return read_impl(*content, *item.impl);
      default:
        // Kinds without a reader of their own keep just the kind and the item's common fields.
        return content->skip();
    }
  });
}

// One item; `keep` is false for an item of an unknown kind.
JStatus read_item(Source& s, rustdoc::Item& item, bool& keep) {
  // Set up front; read_inner overwrites it through `known` once `inner` is reached. Members may
  // come in any order, so the value is final only when the whole record has been read.
  keep = true;
  const auto span = [&item](Source& v) { return read_nullable(v, item.span, read_span); };
  const auto attrs = [&item](Source& v) {
    return json::read_seq(v, "a sequence", [&item](Source& e) -> JStatus {
      item.attrs.emplace_back();
      return read_attribute(e, item.attrs.back());
    });
  };
  // Reduces the deprecation to a flag: null gives false, while any other value gives true and is
  // skipped unread. An absent member does not touch the flag.
  const auto deprecation = [&item](Source& v) -> JStatus {
    auto null = v.take_null();
    if (!null) return json::jfail(std::move(null.error()));
    item.deprecated = !*null;
    return *null ? JStatus{} : v.skip();
  };
  const auto inner = [&](Source& v) { return read_inner(v, item, keep); };
  return read_record(s, "struct Item",
                     {{"id", kRequired, into(item.id, read_id)},
                      {"crate_id", kRequired, into(item.crate_id)},
                      {"name", kOptional, into(item.name)},
                      {"span", kOptional, span},
                      {"visibility", kRequired, into(item.visibility, read_visibility)},
                      {"docs", kOptional, into(item.docs)},
                      {"attrs", kRequired, attrs},
                      {"deprecation", kOptional, deprecation},
                      {"inner", kRequired, inner}});
}

// Object keys are strings, so the numeric id is parsed from text and the whole key must be used.
// `"12"` gives 12; `"12a"` stops at the `a` with `p` short of the end and fails, as do an empty
// key and a number too large for Id.
JStatus parse_id_key(const std::string& key, rustdoc::Id& out) {
  const char* end = key.data() + key.size();
  auto [p, ec] = std::from_chars(key.data(), end, out);
  if (ec != std::errc() || p != end || key.empty()) {
    json::Unexpected u;
    u.kind = json::Unexpected::Kind::Str;
    u.s = key;
    return json::jfail(json::invalid_value(u, "u32"));
  }
  return {};
}

// What the document says about its format version.
struct FormatObservation {
  bool is_object = false;
  std::optional<std::uint64_t> version;  // a non-negative integer member
};

// Reads `format_version` as any value; only a non-negative integer counts.
struct VersionVisitor final : Visitor {
  std::optional<std::uint64_t> value;
  std::string expecting() const override { return "any value"; }
  JStatus visit_null() override { return {}; }
  JStatus visit_bool(bool) override { return {}; }
  JStatus visit_u64(std::uint64_t v) override {
    value = v;
    return {};
  }
  JStatus visit_i64(std::int64_t) override { return {}; }
  JStatus visit_f64(double) override { return {}; }
  JStatus visit_str(std::string_view) override { return {}; }
  // The elements are of no interest, but each must be skipped to bring the reader past the closing
  // bracket. A null element pointer marks the end of the sequence.
  JStatus visit_seq(SeqAccess& seq) override {
    for (;;) {
      auto e = seq.next();
      if (!e) return json::jfail(std::move(e.error()));
      if (*e == nullptr) return {};
      if (auto r = (*e)->skip(); !r) return r;
    }
  }
  JStatus visit_map(MapAccess& map) override {
    std::string key;
    for (;;) {
      auto k = map.next_key(key);
      if (!k) return json::jfail(std::move(k.error()));
      if (!*k) return {};
      auto v = map.value();
      if (!v) return json::jfail(std::move(v.error()));
      if (auto r = (*v)->skip(); !r) return r;
    }
  }
};

// The top level: the format version always, the model when `crate` is set.
struct DocumentVisitor final : Visitor {
  FormatObservation fv;
  // Not owned. While it is null, `index` and `paths` are skipped like any other member, which is
  // how check_format_version avoids judging their shape.
  rustdoc::Crate* crate = nullptr;
  // These flags separate an absent member from an empty one: `"index": {}` sets has_index although
  // it adds no items.
  bool has_index = false;
  bool has_paths = false;

  std::string expecting() const override { return "any value"; }
  JStatus visit_null() override { return {}; }
  JStatus visit_bool(bool) override { return {}; }
  JStatus visit_u64(std::uint64_t) override { return {}; }
  JStatus visit_i64(std::int64_t) override { return {}; }
  JStatus visit_f64(double) override { return {}; }
  JStatus visit_str(std::string_view) override { return {}; }
  // A top-level array is read to its end and leaves is_object false, so a syntax fault inside it
  // is still found before verdict reports the missing version.
  JStatus visit_seq(SeqAccess& seq) override {
    VersionVisitor drain;
    return drain.visit_seq(seq);
  }
  JStatus visit_map(MapAccess& map) override {
    fv.is_object = true;
    std::string key;
    // Covers `index` and `paths` only. A second `index` fails as a duplicate before its value is
    // read, so entries of two index objects are never mixed.
    Seen seen;
    for (;;) {
      auto k = map.next_key(key);
      if (!k) return json::jfail(std::move(k.error()));
      if (!*k) return {};
      auto v = map.value();
      if (!v) return json::jfail(std::move(v.error()));
      Source& value = **v;
      if (key == "format_version") {
        // The last of repeated members counts, as in any JSON object.
        VersionVisitor ver;
        if (auto r = value.any(ver); !r) return r;
        // Assigned even when empty: a later `format_version` that is not a non-negative integer
        // wipes out an earlier good one.
        fv.version = ver.value;
        continue;
      }
      if (crate != nullptr && key == "index") {
        if (auto m = seen.mark(0, key); !m) return m;
        has_index = true;
        if (auto r = read_index(value); !r) return r;
        continue;
      }
      if (crate != nullptr && key == "paths") {
        if (auto m = seen.mark(1, key); !m) return m;
        has_paths = true;
        if (auto r = read_paths(value); !r) return r;
        continue;
      }
      if (auto r = value.skip(); !r) return r;
    }
  }

  // index_pos maps an id to its place in the `index` vector, and the two must change together. For
  // the keys 5, 9, 5 the vector ends with two items: the second 5 finds position 0 and overwrites
  // it, and 9 stays at position 1.
  JStatus read_index(Source& s) {
    std::string_view what = "a map";
    return read_object(s, what, [this](std::string_view key, Source& v) -> JStatus {
      rustdoc::Id id = 0;
      if (auto r = parse_id_key(std::string(key), id); !r) return r;
      rustdoc::Item item;
      bool keep = true;
      if (auto r = read_item(v, item, keep); !r) return r;
      // Left out before index_pos is touched, so a dropped item takes up no position in the
      // vector.
      if (!keep) return {};
      // Of repeated keys the last one counts, in the place of the first.
      auto [it, fresh] = crate->index_pos.try_emplace(id, crate->index.size());
      if (fresh)
        crate->index.push_back(std::move(item));
      else
        crate->index[it->second] = std::move(item);
      return {};
    });
  }

  JStatus read_paths(Source& s) {
    return read_object(s, "a map", [this](std::string_view key, Source& v) -> JStatus {
      rustdoc::Id id = 0;
      if (auto r = parse_id_key(std::string(key), id); !r) return r;
      rustdoc::ItemSummary summary;
      if (auto r = read_record(v, "struct ItemSummary", {{"path", kRequired, into(summary.path)}}); !r) return r;
      // A repeated key replaces the earlier summary. No position list is needed here, since the
      // summaries are stored by id alone.
      crate->paths.insert_or_assign(id, std::move(summary));
      return {};
    });
  }
};

struct NeedsFv {
  std::uint32_t format_version = 0;
};
// Ties the member to the key `_format_version`, with the underscore, so the error produced by
// verdict names that key. The record is built on first use and shared afterwards.
const json::Record<NeedsFv>& json_record(json::Tag<NeedsFv>) {
  static const auto r = json::Record<NeedsFv>("NeedsFv").field("_format_version", &NeedsFv::format_version);
  return r;
}

// Turns what the walk noted into the final answer on the version. A document that is not an object
// and an object without a usable version end in the same missing-field error.
IxStatus verdict(std::string_view package, const FormatObservation& fv) {
  if (fv.is_object && fv.version) {
    const auto v = static_cast<std::uint32_t>(*fv.version);
    if (v == rustdoc::RUSTDOC_FORMAT_VERSION) return {};
    return ix_fail(IndexerError::format_version_mismatch(v, rustdoc::RUSTDOC_FORMAT_VERSION));
  }
  // The reader's own missing-field error for `_format_version`, read from "{}".
  auto missing = json::from_text<NeedsFv>("{}");
  // Reading "{}" is expected to fail, and that failure is the wanted error. The default JsonError
  // is there because error() may be asked for only when the read did not succeed.
  return ix_fail(IndexerError::parse(std::string(package), missing ? json::JsonError{} : missing.error()));
}

}  // namespace

// The walk runs to the end even once the version is known, so a syntax fault after
// `format_version` is reported as a parse error ahead of any mismatch.
IxStatus check_format_version(std::string_view package, std::string_view bytes) {
  DocumentVisitor doc;
  auto r = json::decode_text(bytes, [&doc](Source& s) { return s.any(doc); });
  if (!r) return ix_fail(IndexerError::parse(std::string(package), std::move(r.error())));
  return verdict(package, doc.fv);
}

IxResult<rustdoc::Crate> read_rustdoc_document(std::string_view package, std::string_view bytes) {
  rustdoc::Crate crate;
  DocumentVisitor doc;
  doc.crate = &crate;
  auto r = json::decode_text(bytes, [&doc](Source& s) { return s.any(doc); });
  if (!r) {
    // Errors of other categories are final. A Data error may have stopped the walk before
    // `format_version` was reached, so the version is still open: if `index` does not fit and a 61
    // follows it, the second walk skips `index`, finds the 61 and reports the mismatch. If it
    // finds 60, the first error is returned after all.
    if (r.error().category != JsonError::Category::Data)
      return ix_fail(IndexerError::parse(std::string(package), std::move(r.error())));
    // The shape did not fit; a version mismatch or a syntax fault further
    // on still comes first.
    if (auto checked = check_format_version(package, bytes); !checked) return ix_fail(checked.error());
    return ix_fail(IndexerError::parse(std::string(package), std::move(r.error())));
  }
  if (auto v = verdict(package, doc.fv); !v) return ix_fail(v.error());
  // Checked only after the version has passed, so a document of another version is never blamed
  // for lacking `index` or `paths`. If both are absent, `index` is the one reported.
  if (!doc.has_index) return ix_fail(IndexerError::parse(std::string(package), json::missing_field("index")));
  if (!doc.has_paths) return ix_fail(IndexerError::parse(std::string(package), json::missing_field("paths")));
  return crate;
}

}  // namespace tamrow::rust_indexer

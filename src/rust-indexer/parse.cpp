#include "rust-indexer/parse.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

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
  F& on_member;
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

template <class F>
JStatus read_tagged(Source& s, std::string_view what, F&& on_variant) {
  TaggedVisitor<std::remove_reference_t<F>> v(what, on_variant);
  return s.any(v);
}

// A value that may be null: `out` stays empty for null, else `read` fills it.
template <class T, class F>
JStatus read_nullable(Source& v, std::optional<T>& out, F&& read) {
  auto null = v.take_null();
  if (!null) return json::jfail(std::move(null.error()));
  if (*null) return {};
  out.emplace();
  return read(v, *out);
}

// A unit variant: no content, or a null one.
JStatus unit_content(Source* content) {
  if (content == nullptr) return {};
  auto null = content->take_null();
  if (!null) return json::jfail(std::move(null.error()));
  if (!*null) return json::jfail(json::custom_error("expected unit variant content null"));
  return {};
}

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
  out.clear();
  return json::read_seq(s, "a sequence", [&out](Source& e) -> JStatus {
    rustdoc::Id id = 0;
    if (auto r = read_id(e, id); !r) return r;
    out.push_back(id);
    return {};
  });
}

// ---- the model's parts ----------------------------------------------------

JStatus read_span(Source& s, rustdoc::Span& out) {
  Seen seen;
  auto r = read_object(s, "struct Span", [&](std::string_view k, Source& v) -> JStatus {
    if (k == "filename") {
      if (auto m = seen.mark(0, k); !m) return m;
      return read_plain(v, out.filename);
    }
    if (k == "begin") {
      if (auto m = seen.mark(1, k); !m) return m;
      return read_plain(v, out.begin);
    }
    if (k == "end") {
      if (auto m = seen.mark(2, k); !m) return m;
      return read_plain(v, out.end);
    }
    return v.skip();
  });
  if (!r) return r;
  for (auto [bit, name] : {std::pair{0u, "filename"}, {1u, "begin"}, {2u, "end"}})
    if (auto q = seen.require(bit, name); !q) return q;
  return {};
}

JStatus read_path(Source& s, rustdoc::Path& out) {
  Seen seen;
  auto r = read_object(s, "struct Path", [&](std::string_view k, Source& v) -> JStatus {
    if (k == "path") {
      if (auto m = seen.mark(0, k); !m) return m;
      return read_plain(v, out.path);
    }
    return v.skip();
  });
  if (!r) return r;
  return seen.require(0, "path");
}

JStatus read_type(Source& s, Type& out);

const std::vector<std::string>& type_variants() {
  static const std::vector<std::string> names = {
      "resolved_path", "dyn_trait", "generic", "primitive", "function_pointer", "tuple",  "slice",
      "array",         "pat",       "impl_trait", "infer", "raw_pointer",      "borrowed_ref", "qualified_path"};
  return names;
}

// {"type": T, ...} with the extra members the caller reads.
template <class F>
JStatus read_wrapped_type(Source& s, std::string_view what, Type& out, F&& extra) {
  Seen seen;
  out.inner.resize(1);
  auto r = read_object(s, what, [&](std::string_view k, Source& v) -> JStatus {
    if (k == "type") {
      if (auto m = seen.mark(0, k); !m) return m;
      return read_type(v, out.inner[0]);
    }
    return extra(k, v, seen);
  });
  if (!r) return r;
  return seen.require(0, "type");
}

JStatus read_bounds(Source& s, Type& out) {
  bool first = true;
  return json::read_seq(s, "a sequence", [&](Source& e) -> JStatus {
    const bool is_first = first;
    first = false;
    return read_tagged(e, "enum GenericBound", [&](std::string_view name, Source* content) -> JStatus {
      if (name == "trait_bound") {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        Seen seen;
        rustdoc::Path path;
        auto r = read_object(*content, "struct variant GenericBound::TraitBound",
                             [&](std::string_view k, Source& v) -> JStatus {
                               if (k == "trait") {
                                 if (auto m = seen.mark(0, k); !m) return m;
                                 return read_path(v, path);
                               }
                               return v.skip();
                             });
        if (!r) return r;
        if (auto q = seen.require(0, "trait"); !q) return q;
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

JStatus read_type(Source& s, Type& out) {
  using F = Type::Form;
  return read_tagged(s, "enum Type", [&](std::string_view name, Source* content) -> JStatus {
    const auto& names = type_variants();
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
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
          out.inner.emplace_back();
          return read_type(e, out.inner.back());
        });
      case F::Slice:
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        out.inner.resize(1);
        return read_type(*content, out.inner[0]);
      case F::Array: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        bool has_len = false;
        auto r = read_wrapped_type(*content, "struct variant Type::Array", out,
                                   [&](std::string_view k, Source& v, Seen& seen) -> JStatus {
                                     if (k == "len") {
                                       if (auto m = seen.mark(1, k); !m) return m;
                                       has_len = true;
                                       return read_plain(v, out.text);
                                     }
                                     return v.skip();
                                   });
        if (!r) return r;
        if (!has_len) return json::jfail(json::missing_field("len"));
        return {};
      }
      case F::ImplTrait:
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        return read_bounds(*content, out);
      case F::RawPointer:
      case F::BorrowedRef: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        const bool borrowed = out.form == F::BorrowedRef;
        bool has_mut = false;
        auto r = read_wrapped_type(*content, borrowed ? "struct variant Type::BorrowedRef" : "struct variant Type::RawPointer",
                                   out, [&](std::string_view k, Source& v, Seen& seen) -> JStatus {
                                     if (k == "is_mutable") {
                                       if (auto m = seen.mark(1, k); !m) return m;
                                       has_mut = true;
                                       return read_plain(v, out.is_mutable);
                                     }
                                     if (borrowed && k == "lifetime") {
                                       if (auto m = seen.mark(2, k); !m) return m;
                                       return read_plain(v, out.lifetime);
                                     }
                                     return v.skip();
                                   });
        if (!r) return r;
        if (!has_mut) return json::jfail(json::missing_field("is_mutable"));
        return {};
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
    Seen seen;
    auto r = read_object(*content, "struct variant Abi", [&](std::string_view k, Source& v) -> JStatus {
      if (k == "unwind") {
        if (auto m = seen.mark(0, k); !m) return m;
        return read_plain(v, out.unwind);
      }
      return v.skip();
    });
    if (!r) return r;
    return seen.require(0, "unwind");
  });
}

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
        std::string text;
        if (auto r = read_plain(*content, text); !r) return r;
        out.text = std::move(text);
        return {};
      }
      case K::MustUse: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        return read_object(*content, "struct variant Attribute::MustUse", [&](std::string_view k, Source& v) -> JStatus {
          if (k == "reason") return read_plain(v, out.text);
          return v.skip();
        });
      }
      case K::TargetFeature: {
        if (auto u = no_unit(content, "struct variant"); !u) return u;
        Seen seen;
        auto r = read_object(*content, "struct variant Attribute::TargetFeature",
                             [&](std::string_view k, Source& v) -> JStatus {
                               if (k == "enable") {
                                 if (auto m = seen.mark(0, k); !m) return m;
                                 return read_plain(v, out.enable);
                               }
                               return v.skip();
                             });
        if (!r) return r;
        return seen.require(0, "enable");
      }
      case K::Repr: {
        if (auto u = no_unit(content, "newtype variant"); !u) return u;
        Seen seen;
        auto r = read_object(*content, "struct AttributeRepr", [&](std::string_view k, Source& v) -> JStatus {
          if (k == "kind") {
            if (auto m = seen.mark(0, k); !m) return m;
            static const std::vector<std::string> kinds = {"rust", "c", "transparent", "simd"};
            std::size_t idx = 0;
            if (auto q = json::read_unit_enum(v, kinds, idx); !q) return q;
            out.repr_kind = static_cast<rustdoc::Attribute::ReprKind>(idx);
            return {};
          }
          if (k == "int") return read_plain(v, out.repr_int);
          return v.skip();
        });
        if (!r) return r;
        return seen.require(0, "kind");
      }
    }
    return {};
  });
}

JStatus read_function(Source& s, rustdoc::Function& out) {
  Seen seen;
  auto r = read_object(s, "struct Function", [&](std::string_view k, Source& v) -> JStatus {
    if (k == "sig") {
      if (auto m = seen.mark(0, k); !m) return m;
      Seen sig_seen;
      auto q = read_object(v, "struct FunctionSignature", [&](std::string_view sk, Source& sv) -> JStatus {
        if (sk == "inputs") {
          if (auto m = sig_seen.mark(0, sk); !m) return m;
          out.inputs.clear();
          return json::read_seq(sv, "a sequence", [&](Source& e) -> JStatus {
            out.inputs.emplace_back();
            // Plain references: clang 14 cannot capture a structured binding.
            auto& pname = out.inputs.back().first;
            auto& ptype = out.inputs.back().second;
            return json::read_tuple(e, 2, "a tuple of size 2", [&](std::size_t i, Source& part) -> JStatus {
              return i == 0 ? read_plain(part, pname) : read_type(part, ptype);
            });
          });
        }
        if (sk == "output") {
          if (auto m = sig_seen.mark(1, sk); !m) return m;
          return read_nullable(sv, out.output, read_type);
        }
        return sv.skip();
      });
      if (!q) return q;
      return sig_seen.require(0, "inputs");
    }
    if (k == "header") {
      if (auto m = seen.mark(1, k); !m) return m;
      Seen h;
      auto q = read_object(v, "struct FunctionHeader", [&](std::string_view hk, Source& hv) -> JStatus {
        unsigned bit = 0;
        bool* flag = nullptr;
        if (hk == "is_const") bit = 0, flag = &out.header.is_const;
        else if (hk == "is_unsafe") bit = 1, flag = &out.header.is_unsafe;
        else if (hk == "is_async") bit = 2, flag = &out.header.is_async;
        else if (hk == "abi") {
          if (auto m = h.mark(3, hk); !m) return m;
          return read_abi(hv, out.header.abi);
        } else {
          return hv.skip();
        }
        if (auto m = h.mark(bit, hk); !m) return m;
        return read_plain(hv, *flag);
      });
      if (!q) return q;
      for (auto [bit, name] : {std::pair{0u, "is_const"}, {1u, "is_unsafe"}, {2u, "is_async"}, {3u, "abi"}})
        if (auto m = h.require(bit, name); !m) return m;
      return {};
    }
    return v.skip();
  });
  if (!r) return r;
  if (auto q = seen.require(0, "sig"); !q) return q;
  return seen.require(1, "header");
}

JStatus read_impl(Source& s, rustdoc::Impl& out) {
  Seen seen;
  auto r = read_object(s, "struct Impl", [&](std::string_view k, Source& v) -> JStatus {
    if (k == "trait") {
      if (auto m = seen.mark(0, k); !m) return m;
      return read_nullable(v, out.trait, read_path);
    }
    if (k == "for") {
      if (auto m = seen.mark(1, k); !m) return m;
      return read_type(v, out.for_type);
    }
    if (k == "items") {
      if (auto m = seen.mark(2, k); !m) return m;
      return read_ids(v, out.items);
    }
    return v.skip();
  });
  if (!r) return r;
  if (auto q = seen.require(1, "for"); !q) return q;
  return seen.require(2, "items");
}

// A module's or trait's `items`.
JStatus read_item_list(Source& s, std::string_view what, std::vector<rustdoc::Id>& out) {
  Seen seen;
  auto r = read_object(s, what, [&](std::string_view k, Source& v) -> JStatus {
    if (k == "items") {
      if (auto m = seen.mark(0, k); !m) return m;
      return read_ids(v, out);
    }
    return v.skip();
  });
  if (!r) return r;
  return seen.require(0, "items");
}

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
      known = false;
      return content == nullptr ? JStatus{} : content->skip();
    }
    known = true;
    item.kind = static_cast<K>(i);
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
        return content->skip();
    }
  });
}

// One item; `keep` is false for an item of an unknown kind.
JStatus read_item(Source& s, rustdoc::Item& item, bool& keep) {
  Seen seen;
  keep = true;
  auto r = read_object(s, "struct Item", [&](std::string_view k, Source& v) -> JStatus {
    if (k == "id") {
      if (auto m = seen.mark(0, k); !m) return m;
      return read_id(v, item.id);
    }
    if (k == "crate_id") {
      if (auto m = seen.mark(1, k); !m) return m;
      return read_plain(v, item.crate_id);
    }
    if (k == "name") {
      if (auto m = seen.mark(2, k); !m) return m;
      return read_plain(v, item.name);
    }
    if (k == "span") {
      if (auto m = seen.mark(3, k); !m) return m;
      return read_nullable(v, item.span, read_span);
    }
    if (k == "visibility") {
      if (auto m = seen.mark(4, k); !m) return m;
      return read_visibility(v, item.visibility);
    }
    if (k == "docs") {
      if (auto m = seen.mark(5, k); !m) return m;
      return read_plain(v, item.docs);
    }
    if (k == "attrs") {
      if (auto m = seen.mark(6, k); !m) return m;
      return json::read_seq(v, "a sequence", [&item](Source& e) -> JStatus {
        item.attrs.emplace_back();
        return read_attribute(e, item.attrs.back());
      });
    }
    if (k == "deprecation") {
      if (auto m = seen.mark(7, k); !m) return m;
      auto null = v.take_null();
      if (!null) return json::jfail(std::move(null.error()));
      item.deprecated = !*null;
      return *null ? JStatus{} : v.skip();
    }
    if (k == "inner") {
      if (auto m = seen.mark(8, k); !m) return m;
      return read_inner(v, item, keep);
    }
    return v.skip();
  });
  if (!r) return r;
  for (auto [bit, name] : {std::pair{0u, "id"}, {1u, "crate_id"}, {4u, "visibility"}, {6u, "attrs"}, {8u, "inner"}})
    if (auto q = seen.require(bit, name); !q) return q;
  return {};
}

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
  rustdoc::Crate* crate = nullptr;
  bool has_index = false;
  bool has_paths = false;

  std::string expecting() const override { return "any value"; }
  JStatus visit_null() override { return {}; }
  JStatus visit_bool(bool) override { return {}; }
  JStatus visit_u64(std::uint64_t) override { return {}; }
  JStatus visit_i64(std::int64_t) override { return {}; }
  JStatus visit_f64(double) override { return {}; }
  JStatus visit_str(std::string_view) override { return {}; }
  JStatus visit_seq(SeqAccess& seq) override {
    VersionVisitor drain;
    return drain.visit_seq(seq);
  }
  JStatus visit_map(MapAccess& map) override {
    fv.is_object = true;
    std::string key;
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

  JStatus read_index(Source& s) {
    std::string_view what = "a map";
    return read_object(s, what, [this](std::string_view key, Source& v) -> JStatus {
      rustdoc::Id id = 0;
      if (auto r = parse_id_key(std::string(key), id); !r) return r;
      rustdoc::Item item;
      bool keep = true;
      if (auto r = read_item(v, item, keep); !r) return r;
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
      Seen seen;
      auto r = read_object(v, "struct ItemSummary", [&](std::string_view k, Source& m) -> JStatus {
        if (k == "path") {
          if (auto q = seen.mark(0, k); !q) return q;
          return read_plain(m, summary.path);
        }
        return m.skip();
      });
      if (!r) return r;
      if (auto q = seen.require(0, "path"); !q) return q;
      crate->paths.insert_or_assign(id, std::move(summary));
      return {};
    });
  }
};

struct NeedsFv {
  std::uint32_t format_version = 0;
};
const json::Record<NeedsFv>& json_record(json::Tag<NeedsFv>) {
  static const auto r = json::Record<NeedsFv>("NeedsFv").field("_format_version", &NeedsFv::format_version);
  return r;
}

IxStatus verdict(std::string_view package, const FormatObservation& fv) {
  if (fv.is_object && fv.version) {
    const auto v = static_cast<std::uint32_t>(*fv.version);
    if (v == rustdoc::RUSTDOC_FORMAT_VERSION) return {};
    return ix_fail(IndexerError::format_version_mismatch(v, rustdoc::RUSTDOC_FORMAT_VERSION));
  }
  // The reader's own missing-field error for `_format_version`, read from "{}".
  auto missing = json::from_text<NeedsFv>("{}");
  return ix_fail(IndexerError::parse(std::string(package), missing ? json::JsonError{} : missing.error()));
}

}  // namespace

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
    if (r.error().category != JsonError::Category::Data)
      return ix_fail(IndexerError::parse(std::string(package), std::move(r.error())));
    // The shape did not fit; a version mismatch or a syntax fault further
    // on still comes first.
    if (auto checked = check_format_version(package, bytes); !checked) return ix_fail(checked.error());
    return ix_fail(IndexerError::parse(std::string(package), std::move(r.error())));
  }
  if (auto v = verdict(package, doc.fv); !v) return ix_fail(v.error());
  if (!doc.has_index) return ix_fail(IndexerError::parse(std::string(package), json::missing_field("index")));
  if (!doc.has_paths) return ix_fail(IndexerError::parse(std::string(package), json::missing_field("paths")));
  return crate;
}

}  // namespace tamrow::rust_indexer

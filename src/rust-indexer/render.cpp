/*
 * Builds the JSON attributes of an indexed rustdoc item and the short Rust-like texts they hold.
 * build_item_attrs is where the pieces meet: it takes the name from impl_display_name or the item
 * itself, the location from span_attr, and for functions adds the texts of render_type,
 * render_abi, render_attribute and signature_summary. Missing data becomes a placeholder, a null
 * or a default instead of an error.
 */
#include "rust-indexer/render.hpp"

#include <fmt/format.h>

#include <vector>

namespace tamrow::rust_indexer {

using rustdoc::Type;
using F = rustdoc::Type::Form;

// Recurses through inner; a pointer, reference, slice or array without an element type prints "_"
// in its place. Lifetimes are copied as text, so they must already carry their quote: lifetime 'a,
// mutable, around the primitive str gives &'a mut str.
std::string render_type(const Type& t) {
  switch (t.form) {
    case F::ResolvedPath:
    case F::Generic:
    case F::Primitive:
      return t.text;
    case F::Tuple: {
      std::string out = "(";
      for (std::size_t i = 0; i < t.inner.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_type(t.inner[i]);
      }
      return out + ")";
    }
    case F::Slice:
      return fmt::format("[{}]", t.inner.empty() ? "_" : render_type(t.inner[0]));
    case F::Array:
      return fmt::format("[{}; {}]", t.inner.empty() ? "_" : render_type(t.inner[0]), t.text);
    case F::ImplTrait:
      return fmt::format("impl {}", t.first_trait_bound.value_or("_"));
    case F::RawPointer:
      return fmt::format("*{} {}", t.is_mutable ? "mut" : "const", t.inner.empty() ? "_" : render_type(t.inner[0]));
    case F::BorrowedRef:
      return fmt::format("&{}{}{}", t.lifetime ? *t.lifetime + " " : "", t.is_mutable ? "mut " : "",
                         t.inner.empty() ? "_" : render_type(t.inner[0]));
    // These forms share the placeholder. Listing them instead of using a default label lets
    // compilers that check enum switches report a newly added form.
    case F::DynTrait:
    case F::FunctionPointer:
    case F::QualifiedPath:
    case F::Pat:
    case F::Infer:
      return "_";
  }
  return "_";
}

std::string render_abi(const rustdoc::Abi& abi) {
  using K = rustdoc::Abi::Kind;
  std::string_view base;
  // Rust and Other return at once, so unwind has no effect on them. The other kinds set base and
  // meet at the final return, where C with unwind set becomes C-unwind.
  switch (abi.kind) {
    case K::Rust: return "Rust";
    case K::Other: return abi.other;
    case K::C: base = "C"; break;
    case K::Cdecl: base = "cdecl"; break;
    case K::Stdcall: base = "stdcall"; break;
    case K::Fastcall: base = "fastcall"; break;
    case K::Aapcs: base = "aapcs"; break;
    case K::Win64: base = "win64"; break;
    case K::SysV64: base = "sysv64"; break;
    case K::System: base = "system"; break;
  }
  return abi.unwind ? fmt::format("{}-unwind", base) : std::string(base);
}

std::string render_attribute(const rustdoc::Attribute& a) {
  using K = rustdoc::Attribute::Kind;
  using R = rustdoc::Attribute::ReprKind;
  switch (a.kind) {
    case K::NonExhaustive: return "#[non_exhaustive]";
    // An absent text gives the bare attribute, while a present but empty one keeps its empty
    // message.
    case K::MustUse:
      return a.text ? fmt::format("#[must_use = \"{}\"]", *a.text) : std::string("#[must_use]");
    case K::MacroExport: return "#[macro_export]";
    case K::ExportName: return fmt::format("#[export_name = \"{}\"]", a.text.value_or(""));
    case K::LinkSection: return fmt::format("#[link_section = \"{}\"]", a.text.value_or(""));
    case K::AutomaticallyDerived: return "#[automatically_derived]";
    case K::Repr: {
      std::string_view word;
      switch (a.repr_kind) {
        case R::Rust: word = "Rust"; break;
        case R::C: word = "C"; break;
        case R::Transparent: word = "transparent"; break;
        case R::Simd: word = "simd"; break;
      }
      return a.repr_int ? fmt::format("#[repr({}, {})]", word, *a.repr_int) : fmt::format("#[repr({})]", word);
    }
    case K::NoMangle: return "#[no_mangle]";
    case K::TargetFeature: {
      std::vector<std::string> parts;
      // Each feature gets its own enable, so avx and fma give enable = "avx", enable = "fma"
      // inside one attribute.
      for (const auto& f : a.enable) parts.push_back(fmt::format("enable = \"{}\"", f));
      return fmt::format("#[target_feature({})]", fmt::join(parts, ", "));
    }
    case K::Other: return a.text.value_or("");
  }
  return {};
}

// An item without function data still yields a line, built from a default header and empty
// parameters. The prefix pub appears for Public alone; crate and restricted visibility get none.
std::string signature_summary(const rustdoc::Item& item) {
  std::string params;
  std::string output;
  rustdoc::FunctionHeader header;
  if (item.function) {
    header = item.function->header;
    for (std::size_t i = 0; i < item.function->inputs.size(); ++i) {
      if (i > 0) params += ", ";
      params += fmt::format("{}: {}", item.function->inputs[i].first, render_type(item.function->inputs[i].second));
    }
    if (item.function->output) output = " -> " + render_type(*item.function->output);
  }
  return fmt::format("{}{}{}{}fn {}({}){}", item.visibility == rustdoc::Visibility::Public ? "pub " : "",
                     header.is_const ? "const " : "", header.is_unsafe ? "unsafe " : "",
                     header.is_async ? "async " : "", item.name.value_or("_"), params, output);
}

std::string normalise_span_file(const std::string& filename) {
  std::string s = filename;
  for (char& c : s)
    if (c == '\\') c = '/';
  // Tested after the backslashes are replaced, so a path starting with a backslash counts as
  // absolute too.
  const bool absolute = !s.empty() && s.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  bool first = true;
  // "./src//./x.rs" splits into ".", "src", "", "." and "x.rs"; the first "." stays, the empty
  // piece and the later "." go, leaving "./src/x.rs". A ".." is kept as it stands. The pieces are
  // views into s, so s must not change until out is built.
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A leading "." stays ("./src/x.rs"); later ones and empty pieces go.
    if (!part.empty() && (part != "." || (first && !absolute))) parts.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

nlohmann::json span_attr(const rustdoc::Span& span) {
  // nlohmann reads a braced list of string-led pairs as an object, but a list of two numbers as an
  // array, which is why begin and end come out as [line, column].
  return nlohmann::json{{"file", normalise_span_file(span.filename)},
                        {"begin", {span.begin[0], span.begin[1]}},
                        {"end", {span.end[0], span.end[1]}}};
}

// Follows the first inner type through nested pointers and references, so a reference to a pointer
// to T yields T. A slice, a tuple or a reference with nothing inside yields nothing.
std::optional<std::string> impl_type_name(const Type& for_type) {
  const Type* t = &for_type;
  while ((t->form == F::RawPointer || t->form == F::BorrowedRef) && !t->inner.empty()) t = &t->inner[0];
  if (t->form == F::ResolvedPath || t->form == F::Generic || t->form == F::Primitive) return t->text;
  return std::nullopt;
}

std::string impl_display_name(const rustdoc::Impl& impl) {
  std::string t = impl_type_name(impl.for_type).value_or("");
  // Catches both a form without a name and a named form whose text is empty.
  if (t.empty()) t = "?";
  if (impl.trait) return fmt::format("impl {} for {}", impl.trait->path, t);
  return fmt::format("impl {}", t);
}

namespace {
std::string_view visibility_text(rustdoc::Visibility v) {
  switch (v) {
    case rustdoc::Visibility::Public: return "public";
    case rustdoc::Visibility::Default: return "default";
    case rustdoc::Visibility::Crate: return "crate";
    case rustdoc::Visibility::Restricted: return "restricted";
  }
  return "default";
}
}  // namespace

nlohmann::json build_item_attrs(const rustdoc::Item& item, const std::string& canonical_path) {
  nlohmann::json a = nlohmann::json::object();
  a["canonical_path"] = canonical_path;
  // The name key is set on every path, null at worst, so readers can count on its presence. An
  // impl gets a composed name.
  if (item.kind == rustdoc::ItemKind::Impl && item.impl)
    a["name"] = impl_display_name(*item.impl);
  else if (item.name)
    a["name"] = *item.name;
  else
    a["name"] = nullptr;
  a["visibility"] = visibility_text(item.visibility);
  a["span"] = item.span ? span_attr(*item.span) : nlohmann::json(nullptr);
  a["deprecated"] = item.deprecated;
  if (item.kind == rustdoc::ItemKind::Function) {
    // Stands in when a function item carries no function data, so the same keys are written either
    // way. It must outlive f, which may refer to it.
    const rustdoc::Function empty_fn;
    const rustdoc::Function& f = item.function ? *item.function : empty_fn;
    a["is_async"] = f.header.is_async;
    a["is_unsafe"] = f.header.is_unsafe;
    a["is_const"] = f.header.is_const;
    a["abi"] = render_abi(f.header.abi);
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& [name, type] : f.inputs) inputs.push_back({{"name", name}, {"type_path", render_type(type)}});
    a["inputs"] = std::move(inputs);
    a["output"] = f.output ? nlohmann::json(render_type(*f.output)) : nlohmann::json(nullptr);
    a["signature_summary"] = signature_summary(item);
    nlohmann::json attrs = nlohmann::json::array();
    for (const auto& attr : item.attrs) attrs.push_back(render_attribute(attr));
    a["attrs"] = std::move(attrs);
  }
  return a;
}

}  // namespace tamrow::rust_indexer

/*
 * Checks the text and JSON produced from rustdoc items: types, signatures, attributes, ABI names,
 * file names and impl names. Function cases start as a small JSON document that goes through
 * read_rustdoc_document, so they depend on the parser too, while the struct and the impls are
 * filled in directly. Type texts take the same way, as the first input of a function.
 */
#include "rust-indexer/parse.hpp"
#include "rust-indexer/render.hpp"

#include <gtest/gtest.h>

namespace tamrow::rust_indexer {
namespace {

// A document with one function item `f` built from the given pieces.
rustdoc::Item function_item(const std::string& inputs, const std::string& output, const std::string& header,
                            const std::string& extra = R"("visibility": "public", "attrs": [])") {
  // `extra` must bring both `visibility` and `attrs` and no trailing comma, because the comma
  // before `inner` is added here.
  const std::string doc = R"({"format_version": 60, "paths": {}, "index": {"1": {"id": 1, "crate_id": 0, "name": "f", )" +
                          extra + R"(, "inner": {"function": {"sig": {"inputs": )" + inputs + R"(, "output": )" +
                          output + R"(}, "header": )" + header + "}}}}}";
  auto crate = read_rustdoc_document("p", doc);
  EXPECT_TRUE(crate.has_value()) << (crate ? "" : crate.error().text()) << "\n" << doc;
  // If parsing failed, a default item is returned. The caller then fails its own comparison
  // instead of reading the first element of an empty index.
  return crate && !crate->index.empty() ? crate->index[0] : rustdoc::Item{};
}

constexpr std::string_view kPlainHeader = R"({"is_const": false, "is_unsafe": false, "is_async": false, "abi": "Rust"})";

std::string rendered(const std::string& type_json) {
  const auto item = function_item(R"([["x", )" + type_json + "]]", "null", std::string(kPlainHeader));
  return item.function && !item.function->inputs.empty() ? render_type(item.function->inputs[0].second) : "<none>";
}

TEST(Render, TypeTexts) {
  // Nested types are rendered inside out: the slice of u8 gives `[u8]`, and the mutable reference
  // around it puts `&'a mut ` in front. Empty angle brackets print nothing, as for `Option`. `_`
  // stands for what gets no text: a bound that is only a lifetime, a dyn type without traits, a
  // qualified path, an inferred type.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"resolved_path": {"path": "Option", "id": 3, "args": {"angle_bracketed": {"args": [], "constraints": []}}}})",
       "Option"},
      {R"({"generic": "T"})", "T"},
      {R"({"primitive": "u8"})", "u8"},
      {R"({"tuple": []})", "()"},
      {R"({"borrowed_ref": {"lifetime": "'a", "is_mutable": true, "type": {"slice": {"primitive": "u8"}}}})", "&'a mut [u8]"},
      {R"({"borrowed_ref": {"lifetime": null, "is_mutable": false, "type": {"generic": "Self"}}})", "&Self"},
      {R"({"raw_pointer": {"is_mutable": false, "type": {"tuple": [{"primitive": "i32"}, {"generic": "T"}]}}})",
       "*const (i32, T)"},
      {R"({"raw_pointer": {"is_mutable": true, "type": {"primitive": "u8"}}})", "*mut u8"},
      {R"({"array": {"type": {"primitive": "u8"}, "len": "32"}})", "[u8; 32]"},
      {R"({"impl_trait": [{"trait_bound": {"trait": {"path": "Iterator", "id": 9, "args": null}, "generic_params": [], "modifier": "none"}}]})",
       "impl Iterator"},
      {R"({"impl_trait": [{"outlives": "'a"}]})", "impl _"},
      {R"({"dyn_trait": {"traits": [], "lifetime": null}})", "_"},
      {R"({"qualified_path": {"name": "Item", "args": null, "self_type": {"generic": "T"}, "trait": null}})", "_"},
      {R"("infer")", "_"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(rendered(json), text) << json;
}

TEST(Render, SignatureSummaries) {
  // `pub` is printed for public items, while crate and restricted visibility print nothing. The
  // qualifiers stand in the order const, unsafe, async whatever the header sets, a null output
  // drops the arrow, and the C ABI of the fourth case does not appear in the summary.
  const struct {
    std::string inputs, output, header, extra, summary;
  } cases[] = {
      {"[]", "null", std::string(kPlainHeader), R"("visibility": "public", "attrs": [])", "pub fn f()"},
      {R"([["x", {"primitive": "u8"}]])", R"({"primitive": "bool"})",
       R"({"is_const": true, "is_unsafe": false, "is_async": false, "abi": "Rust"})",
       R"("visibility": "public", "attrs": [])", "pub const fn f(x: u8) -> bool"},
      {R"([["x", {"primitive": "u8"}]])", R"({"primitive": "bool"})",
       R"({"is_const": true, "is_unsafe": false, "is_async": false, "abi": "Rust"})",
       R"("visibility": "crate", "attrs": [])", "const fn f(x: u8) -> bool"},
      {"[]", "null", R"({"is_const": false, "is_unsafe": true, "is_async": true, "abi": {"C": {"unwind": false}}})",
       R"("visibility": "public", "attrs": [])", "pub unsafe async fn f()"},
      {"[]", "null", std::string(kPlainHeader), R"("visibility": {"restricted": {"parent": 0, "path": "crate::a"}}, "attrs": [])",
       "fn f()"},
  };
  for (const auto& c : cases) {
    const auto item = function_item(c.inputs, c.output, c.header, c.extra);
    EXPECT_EQ(signature_summary(item), c.summary);
  }
}

TEST(Render, FunctionAttributesAndAbi) {
  const std::string attrs = R"("visibility": "public", "attrs": [
      "non_exhaustive", {"must_use": {"reason": null}}, {"must_use": {"reason": "say \"why\""}},
      "macro_export", {"export_name": "ex"}, {"link_section": ".text"}, "automatically_derived",
      {"repr": {"kind": "c", "align": null, "packed": null, "int": "u8"}},
      {"repr": {"kind": "rust", "align": 8, "packed": null, "int": null}},
      "no_mangle", {"target_feature": {"enable": ["avx2", "fma"]}}, {"other": "#[inline]"}])";
  const auto item =
      function_item("[]", "null", R"({"is_const": false, "is_unsafe": false, "is_async": false, "abi": {"SysV64": {"unwind": true}}})",
                    attrs);
  const auto a = build_item_attrs(item, "p::f");
  // A must_use without a reason becomes the bare word, the integer type of a repr follows its kind
  // as in `C, u8`, and a target_feature repeats `enable =` for each feature. The `other` text
  // already has its `#[...]` and is not wrapped a second time.
  EXPECT_EQ(a["attrs"], nlohmann::json::parse(R"([
      "#[non_exhaustive]", "#[must_use]", "#[must_use = \"say \"why\"\"]", "#[macro_export]",
      "#[export_name = \"ex\"]", "#[link_section = \".text\"]", "#[automatically_derived]",
      "#[repr(C, u8)]", "#[repr(Rust)]", "#[no_mangle]",
      "#[target_feature(enable = \"avx2\", enable = \"fma\")]", "#[inline]"])"));
  // The ABI name is put in lower case and the unwind flag becomes a suffix.
  EXPECT_EQ(a["abi"], "sysv64-unwind");

  // An ABI of kind Other carries its name in `other`, and that text is used as it stands.
  rustdoc::Abi other;
  other.kind = rustdoc::Abi::Kind::Other;
  other.other = "vectorcall";
  EXPECT_EQ(render_abi(other), "vectorcall");
}

TEST(Render, ItemAttributeObjects) {
  const auto f = function_item("[]", "null", std::string(kPlainHeader));
  // The literal needs the `j` delimiter, since `f()"` inside it holds the two characters that
  // would end a plain raw string. Whole objects are compared, so an extra key fails as well, and a
  // missing span or output has to appear as null rather than be left out.
  EXPECT_EQ(build_item_attrs(f, "p::f"), nlohmann::json::parse(R"j({
      "canonical_path": "p::f", "name": "f", "visibility": "public", "span": null, "deprecated": false,
      "is_async": false, "is_unsafe": false, "is_const": false, "abi": "Rust", "inputs": [], "output": null,
      "signature_summary": "pub fn f()", "attrs": []})j"));

  // Other kinds carry the five common keys only, attributes or not.
  rustdoc::Item s;
  s.kind = rustdoc::ItemKind::Struct;
  s.name = "S";
  s.visibility = rustdoc::Visibility::Crate;
  s.attrs.push_back(rustdoc::Attribute{});
  // The file name is normalised on its way into the object, from `src\a//b.rs` to `src/a/b.rs`,
  // while the line and column pairs are copied unchanged.
  s.span = rustdoc::Span{"src\\a//b.rs", {{3, 0}}, {{4, 1}}};
  EXPECT_EQ(build_item_attrs(s, "p::S"), nlohmann::json::parse(R"({
      "canonical_path": "p::S", "name": "S", "visibility": "crate", "deprecated": false,
      "span": {"file": "src/a/b.rs", "begin": [3, 0], "end": [4, 1]}})"));
}

TEST(Render, SpanFileNames) {
  // Backslashes become slashes, repeated slashes shrink to one and a trailing slash is dropped. A
  // `.` segment goes when it stands inside the path but stays at the front, and `..` is not
  // resolved: `/abs/../x.rs` comes back as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"src\\lib.rs", "src/lib.rs"}, {"src//lib.rs", "src/lib.rs"}, {"./src/x.rs", "./src/x.rs"},
      {"src/./x.rs", "src/x.rs"},    {"//abs/x.rs", "/abs/x.rs"},    {"/abs/../x.rs", "/abs/../x.rs"},
      {"a/b/", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_span_file(in), out) << in;
}

TEST(Render, ImplNames) {
  using F = rustdoc::Type::Form;
  auto path = [](std::string p) {
    rustdoc::Type t;
    t.form = F::ResolvedPath;
    t.text = std::move(p);
    return t;
  };
  rustdoc::Impl display;
  display.trait = rustdoc::Path{"Display"};
  display.for_type.form = F::BorrowedRef;
  display.for_type.inner.push_back(path("Foo"));
  // The name looks through the reference: the impl is for `&Foo`, but the text says `Foo`.
  EXPECT_EQ(impl_display_name(display), "impl Display for Foo");

  rustdoc::Impl tuple;
  tuple.for_type.form = F::Tuple;
  // A tuple has no path to take a name from, so impl_type_name gives no value and the display name
  // falls back to `?`. With no trait set, the ` for ` part is dropped too.
  EXPECT_EQ(impl_display_name(tuple), "impl ?");
  EXPECT_FALSE(impl_type_name(tuple.for_type).has_value());

  rustdoc::Impl inherent;
  inherent.for_type = path("geo::Point");
  // The path is printed whole and not cut down to its last segment, `Point`.
  EXPECT_EQ(impl_display_name(inherent), "impl geo::Point");
}

}  // namespace
}  // namespace tamrow::rust_indexer

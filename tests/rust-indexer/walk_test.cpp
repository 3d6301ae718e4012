/*
 * Checks the step that turns one rustdoc crate into node and edge drafts, from its small parts up
 * to the whole graph of a fixture crate. Ids are derived from content, so the first test
 * recomputes them with b3sum, and later tests call the same id functions to look up the nodes they
 * expect. Paths, citations and short names are tested alone before the fixture graph, where they
 * appear together as attributes and counts. Crates built by hand or left empty cover cycles and
 * the smallest possible result.
 */
#include "hypergraph-core/canonical.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/link.hpp"
#include "rust-indexer/parse.hpp"
#include "rust-indexer/support.hpp"
#include "rust-indexer/walk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tamrow::rust_indexer {
namespace {

using hypergraph::NodeId;
using testing::rust::b3sum_hex;
using testing::rust::read_fixture;

// The ULID whose 16 bytes are the first 32 hex digits of `hex`.
std::string ulid_of_hex(const std::string& hex) {
  // Sixteen hex digits fill 64 bits exactly, so stoull cannot overflow. The top 48 bits of `hi`
  // are the ULID's time part; its low 16 bits and `lo` make up the 80 random bits.
  std::uint64_t hi = std::stoull(hex.substr(0, 16), nullptr, 16);
  std::uint64_t lo = std::stoull(hex.substr(16, 16), nullptr, 16);
  return ids::Ulid::from_parts(hi >> 16, static_cast<std::uint16_t>(hi & 0xffff), lo).to_string();
}

rustdoc::Crate geo() {
  auto crate = read_rustdoc_document("geo-lib", read_fixture("geo_lib.json"));
  EXPECT_TRUE(crate.has_value());
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // a failed read must yield an empty crate here instead of dereferencing an error.
  return crate ? std::move(*crate) : rustdoc::Crate{};
}

TEST(Walk, IdsAreBlake3OfTheirContent) {
  const nlohmann::json attrs{{"type_path", "a/b\u00e9\n"}, {"a", 1}};
  // The zero byte between key and JSON is added as a char, because a string literal would be cut
  // off at it on conversion to std::string.
  const std::string text = std::string("__type__x") + '\0' + hypergraph::canonical_json(attrs);
  EXPECT_EQ(code_node_id("__type__x", attrs).to_string(), ulid_of_hex(b3sum_hex(text)));

  const NodeId s = code_node_id("s", nlohmann::json::object());
  const NodeId t = code_node_id("t", nlohmann::json::object());
  // The parts are joined without separators. Both ids have a fixed length of 26 characters, so the
  // kind between them cannot be confused with either.
  EXPECT_EQ(derive_edge_id(s, "tamrow.code.owns", t).to_string(),
            ulid_of_hex(b3sum_hex("edge" + s.to_string() + "tamrow.code.owns" + t.to_string())));
  EXPECT_NE(derive_edge_id(s, "tamrow.code.owns", t), derive_edge_id(t, "tamrow.code.owns", s));
}

TEST(Walk, CanonicalPaths) {
  const rustdoc::Crate crate = geo();
  const std::pair<rustdoc::Id, std::string> cases[] = {
      {0, "geo_lib"},
      {9, "geo_lib::geo::Point::new"},                    // inherent impl, no paths entry
      {10, "geo_lib::geo::<Point as fmt::Display>::fmt"}, // trait impl
      {13, "geo_lib::geo::<Point as Shape>::area"},
      {11, "geo_lib::geo::Shape::area"},                  // trait method
      {4, "geo_lib::x"},                                  // a field is listed by no container
      {61, "geo_lib::Red"},
  };
  // Id 4 has only its own name `x` to build on, so its path is the crate segment plus that name.
  // The segment is the package name with hyphens turned into underscores.
  for (const auto& [id, path] : cases) EXPECT_EQ(item_canonical_path(crate, id, "geo-lib"), path) << id;
  EXPECT_FALSE(item_canonical_path(crate, 999, "geo-lib").has_value());
  // A crate segment is put in front only when the path lacks it.
  EXPECT_EQ(item_canonical_path(crate, 4, "other-name"), "other_name::x");
}

TEST(Walk, CanonicalPathStopsOnContainersListingEachOther) {
  rustdoc::Crate crate;
  auto add = [&](rustdoc::Id id, const char* name, std::vector<rustdoc::Id> items) {
    rustdoc::Item it;
    it.id = id;
    it.name = name;
    it.kind = rustdoc::ItemKind::Module;
    it.items = std::move(items);
    // The position is recorded before the push, while the index size still equals the slot the
    // item will take.
    crate.index_pos[id] = crate.index.size();
    crate.index.push_back(std::move(it));
  };
  // Modules 1 and 2 contain each other and 3 contains itself, so climbing from item to container
  // reaches no root. Without a check for repeats the climb would not end.
  add(1, "a", {2});
  add(2, "b", {1});
  add(3, "c", {3});
  EXPECT_FALSE(item_canonical_path(crate, 1, "k").has_value());
  EXPECT_FALSE(item_canonical_path(crate, 3, "k").has_value());
  // The walk itself ends and leaves such items out.
  const auto out = walk_crate(crate, PackageFacts{"k", "1.0.0", "/m", "/r"}, ids::Ulid(), ids::Ulid());
  // The single node is the crate node, which is made from the package facts and needs no path.
  EXPECT_EQ(out.nodes.size(), 1u);
}

TEST(Walk, Citations) {
  auto keys = [](std::string_view docs) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (auto& c : find_citations(docs)) out.emplace_back(c.key, c.offset);
    return out;
  };
  using V = std::vector<std::pair<std::string, std::size_t>>;
  // The second offset is 4 + 12 + 5 = 21: the start of the first citation, its twelve bytes and
  // the five of " and ". Repeated keys are reported each time.
  EXPECT_EQ(keys("See [@smith2020] and [@smith2020]."), (V{{"smith2020", 4}, {"smith2020", 21}}));
  EXPECT_EQ(keys("[@doe-2021_b]"), (V{{"doe-2021_b", 0}}));
  // Each text breaks one rule: a capital letter, a key of one character, a space, a colon, a
  // leading underscore, no closing bracket, no opening bracket.
  for (std::string_view none : {"[@Smith2020]", "[@a]", "[@ key]", "[@key:1]", "[@_ab]", "[@ab", "@ab]"})
    EXPECT_TRUE(keys(none).empty()) << none;
  EXPECT_EQ(keys("\u00e9 [@ab]"), (V{{"ab", 3}}));  // offsets count bytes
  // A key may have 2 to 81 characters; the upper limit is tested on both sides.
  EXPECT_EQ(keys("[@" + std::string(81, 'a') + "]").size(), 1u);
  EXPECT_TRUE(keys("[@" + std::string(82, 'a') + "]").empty());
  // The failed attempt at byte 0 must not consume the second opening, so the search has to pick up
  // again inside it.
  EXPECT_EQ(keys("[@[@ab]"), (V{{"ab", 2}}));
}

TEST(Walk, ShortNames) {
  // Generic arguments have to be cut off before the last `::` is looked for: splitting `Vec<a::B>`
  // first would give `B>`.
  const std::pair<std::string, std::string> cases[] = {
      {"std::collections::HashMap", "HashMap"}, {"a::b::Wrapper<T>", "Wrapper"}, {"Point", "Point"},
      {"Vec<a::B>", "Vec"}, {" x::Y ", "Y"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(short_name(in), out) << in;
}

TEST(Walk, FixtureGraph) {
  const auto ws = ids::Ulid::generate();
  const auto creator = ids::Ulid::generate();
  const auto out = walk_crate(geo(), PackageFacts{"geo-lib", "0.1.0", "/w/geo-lib/Cargo.toml", "/w"}, ws, creator);

  std::map<std::string, int> node_kinds, edge_kinds;
  std::set<NodeId> node_ids;
  std::map<NodeId, nlohmann::json> attrs_of;
  for (const auto& n : out.nodes) {
    ++node_kinds[n.kind.text()];
    node_ids.insert(*n.id);
    attrs_of[*n.id] = n.attrs;
    EXPECT_EQ(n.workspace_id, ws);
    EXPECT_EQ(n.created_by, creator);
    EXPECT_EQ(n.schema_version, kCodeSchemaVersion);
    EXPECT_FALSE(n.created_at.has_value());
  }
  for (const auto& e : out.edges) {
    ++edge_kinds[e.kind.text()];
    // This has to stop the test on failure, since the next line reads the first target.
    ASSERT_EQ(e.targets.size(), 1u);
    EXPECT_EQ(*e.id, derive_edge_id(e.source, e.kind.text(), e.targets[0]));
  }
  EXPECT_EQ(node_ids.size(), out.nodes.size());  // each shared node appended once
  // These counts tie in with the edges below. The modules, struct, fields, impls, functions,
  // trait, enum and variants add up to 18, the number of `owns` edges, and the five doc blocks
  // match the five `has_doc` edges. Four `cites` edges share two citation nodes.
  EXPECT_EQ(node_kinds, (std::map<std::string, int>{{"tamrow.code.crate", 1},        {"tamrow.code.module", 2},
                                                    {"tamrow.code.struct", 1},       {"tamrow.code.field", 2},
                                                    {"tamrow.code.impl", 3},         {"tamrow.code.fn", 6},
                                                    {"tamrow.code.trait", 1},        {"tamrow.code.enum", 1},
                                                    {"tamrow.code.variant", 2},      {"tamrow.code.doc_block", 5},
                                                    {"tamrow.code.cite_ref", 2},     {"tamrow.code.external_decl", 7}}));
  // Fields and variants hang off the crate only; the foreign struct, the
  // `use` and the unknown and extern items get nothing.
  EXPECT_EQ(edge_kinds, (std::map<std::string, int>{{"tamrow.code.owns", 18},     {"tamrow.code.contains", 13},
                                                    {"tamrow.code.impls_for", 3},  {"tamrow.code.has_impl", 2},
                                                    {"tamrow.code.references", 6}, {"tamrow.code.has_doc", 5},
                                                    {"tamrow.code.cites", 4}}));

  const auto& crate_node = out.nodes.front();
  EXPECT_EQ(crate_node.kind.text(), "tamrow.code.crate");
  EXPECT_EQ(crate_node.attrs["name"], "geo-lib");
  EXPECT_EQ(crate_node.attrs["rustdoc_format_version"], 60);
  // The id is keyed by the underscored crate name, while the `name` attribute keeps the hyphen.
  EXPECT_EQ(*crate_node.id, code_node_id("geo_lib", crate_node.attrs));

  // The two citations of one key in one docs text: one node, two drafts with
  // one id and their own offsets.
  std::vector<std::pair<std::string, std::int64_t>> cites;
  for (const auto& e : out.edges)
    if (e.kind.text() == "tamrow.code.cites") cites.emplace_back(e.attrs["cite_key"], e.attrs["span_offset_in_doc"]);
  // Offsets count from the start of each item's own docs, so 13 can occur twice. The offset is not
  // an input to derive_edge_id, which is why two drafts can share an id. Comparing vectors also
  // fixes the order of the edges.
  EXPECT_EQ(cites, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"smith2020", 13}, {"smith2020", 30}, {"doe-2021_b", 13}, {"smith2020", 6}}));

  // The implementing type and the same type used as a parameter are two
  // declarations, both named Point.
  const NodeId for_point = code_node_id("__for__Point", nlohmann::json{{"type_path", "Point"}});
  const NodeId type_point = code_node_id("__type__geo::Point", nlohmann::json{{"type_path", "geo::Point"}});
  // The attributes hashed into the id, here `type_path`, are not the ones stored on the node. The
  // `at` call throws when no node has the id, so the lookup is a check in itself.
  EXPECT_EQ(attrs_of.at(for_point), (nlohmann::json{{"name", "Point"}, {"canonical_path", "Point"}, {"category", "type"}}));
  EXPECT_EQ(attrs_of.at(type_point)["name"], "Point");
  const NodeId display = code_node_id("fmt_Display", nlohmann::json{{"trait_path", "fmt::Display"}});
  EXPECT_EQ(attrs_of.at(display)["category"], "trait");

  // Walking again yields the same ids.
  const auto again = walk_crate(geo(), PackageFacts{"geo-lib", "0.1.0", "/w/geo-lib/Cargo.toml", "/w"}, ws, creator);
  // The crate is read afresh for the second walk, and sets are compared, so node order plays no
  // part.
  std::set<NodeId> again_ids;
  for (const auto& n : again.nodes) again_ids.insert(*n.id);
  EXPECT_EQ(again_ids, node_ids);
}

TEST(Walk, EmptyIndexGivesTheCrateNodeOnly) {
  const auto out = walk_crate(rustdoc::Crate{}, PackageFacts{"my-lib", "1.0.0", "/m", "/r"}, ids::Ulid(), ids::Ulid());
  ASSERT_EQ(out.nodes.size(), 1u);
  EXPECT_TRUE(out.edges.empty());
  EXPECT_EQ(out.nodes[0].attrs["name"], "my-lib");
  EXPECT_EQ(*out.nodes[0].id, code_node_id("my_lib", out.nodes[0].attrs));
}

}  // namespace
}  // namespace tamrow::rust_indexer


/*
 * Runs the linker and the symbol, crate and item-row queries against a hypergraph held in memory.
 * A test puts nodes in through MemoryStore, then calls link_declarations or a query on the same
 * store and compares the counts, edges or rows that come back. Reading a span out of node
 * attributes is checked on bare JSON, without a store.
 */
#include "hypergraph-core/registry.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/link.hpp"
#include "rust-indexer/query.hpp"
#include "rust-indexer/walk.hpp"

#include <gtest/gtest.h>

namespace tamrow::rust_indexer {
namespace {

using hypergraph::NodeId;

// A code store in memory with nodes put in by hand.
struct MemoryStore {
  CodeStore store;
  ids::Ulid creator = ids::Ulid::generate();
  // Gives code_node_id a new first argument for each node, "0", "1" and so on, so that two nodes
  // with equal attributes can still be told apart.
  int counter = 0;

  MemoryStore() {
    auto db = sqlite::Db::open(":memory:", sqlite::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(db.has_value());
    store.graph = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
    store.workspace_id = ids::Ulid::generate();
    // The schema has to be in place before add can insert a node, so the constructor sets it up.
    EXPECT_TRUE(hypergraph::migrate_hypergraph_schema(*store.graph));
  }

  NodeId add(std::string_view kind, nlohmann::json attrs) {
    // The id is taken from attrs before the draft below moves them away; in the other order it
    // would be computed from a moved-from value.
    const NodeId id = code_node_id(std::to_string(counter++), attrs);
    hypergraph::NodeDraft d{id, store.workspace_id, static_kind(kind), kCodeSchemaVersion, std::move(attrs), {}, creator,
                            std::nullopt};
    auto node = hypergraph::hash_node_content(std::move(d), hypergraph::SchemaRegistry(true));
    EXPECT_TRUE(node.has_value());
    EXPECT_TRUE(store.graph->insert_node(*node));
    return id;
  }
  NodeId ext(const std::string& name, std::optional<std::string> category) {
    nlohmann::json a{{"name", name}, {"canonical_path", name}};
    // Without a category the key is left out altogether rather than stored as null.
    if (category) a["category"] = *category;
    return add(kind::external_decl, std::move(a));
  }
  std::size_t same_decl_edges() {
    auto edges = store.graph->list_edges_by_kind(store.workspace_id, static_kind(kind::same_decl));
    EXPECT_TRUE(edges.has_value());
    return edges ? edges->size() : 0;
  }
  LinkStats link() {
    auto stats = link_declarations(*store.graph, store.workspace_id, creator);
    // A gtest ASSERT returns nothing, so it cannot stand in a function with a result. After a
    // failure the zero counts let the test run on.
    EXPECT_TRUE(stats.has_value());
    return stats ? *stats : LinkStats{};
  }
};

TEST(Linker, WithoutLocalDeclarationsEverythingIsUnresolved) {
  MemoryStore m;
  m.ext("Point", "type");
  m.ext("Display", "trait");
  m.add(kind::fn, {{"name", "Point"}});  // functions are no candidates
  EXPECT_EQ(m.link(), (LinkStats{0, 0, 2}));
  EXPECT_EQ(m.same_decl_edges(), 0u);
}

// Candidates are matched by exact name within a category: a trait node serves `trait`, while
// struct, enum and union nodes serve `type`. The two nodes named Shape therefore do not compete,
// but the struct and the enum named Dup do.
TEST(Linker, NameAndCategoryDecide) {
  MemoryStore m;
  const NodeId trait = m.add(kind::trait, {{"name", "Shape"}});
  const NodeId strukt = m.add(kind::struct_, {{"name", "Shape"}});
  m.add(kind::struct_, {{"name", "Dup"}});
  m.add(kind::enum_, {{"name", "Dup"}});
  m.add(kind::union_, {{"name", "OnlyType"}});
  m.add(kind::struct_, {{"name", 7}});  // no usable name: passed over

  const NodeId as_trait = m.ext("Shape", "trait");
  const NodeId as_type = m.ext("Shape", "type");
  const NodeId no_category = m.ext("Shape", std::nullopt);  // counts as a type
  m.ext("Dup", "type");                                     // two candidates
  m.ext("OnlyType", "trait");                               // only the other category
  m.ext("shape", "type");                                   // case matters
  m.add(kind::external_decl, {{"canonical_path", "x"}});   // no name

  // The counts are linked, ambiguous and unresolved. Of the seven external declarations the three
  // named Shape link, Dup is ambiguous, and OnlyType, shape and the nameless one stay unresolved:
  // 3 + 1 + 3.
  EXPECT_EQ(m.link(), (LinkStats{3, 1, 3}));
  auto edges = m.store.graph->list_edges_by_kind(m.store.workspace_id, static_kind(kind::same_decl));
  ASSERT_TRUE(edges.has_value());
  // Keyed by the external declaration, so the comparison below fails on a missing, an extra or a
  // wrongly aimed link.
  std::map<NodeId, NodeId> target_of;
  for (const auto& e : *edges) {
    target_of[e.source] = e.targets.at(0);
    // The id is recomputed from source, kind and target alone, with nothing in it that belongs to
    // a single run.
    EXPECT_EQ(e.id, derive_edge_id(e.source, kind::same_decl, e.targets.at(0)));
    EXPECT_EQ(e.created_by, m.creator);
  }
  EXPECT_EQ(target_of, (std::map<NodeId, NodeId>{{as_trait, trait}, {as_type, strukt}, {no_category, strukt}}));

  // A second pass over the same store adds nothing and counts the same.
  EXPECT_EQ(m.link(), (LinkStats{3, 1, 3}));
  EXPECT_EQ(m.same_decl_edges(), 3u);
}

TEST(Queries, FindSymbols) {
  MemoryStore m;
  // The key is a parameter because a location may stand under `span` or `source_span`, and both
  // must be read.
  auto span = [](const char* key, nlohmann::json begin) {
    return nlohmann::json{{key, {{"file", "src/a.rs"}, {"begin", std::move(begin)}, {"end", {9, 9}}}}};
  };
  nlohmann::json a1 = span("span", {3, 1});
  a1["name"] = "new";
  m.add(kind::fn, a1);
  nlohmann::json a2 = span("source_span", {7, 0});
  a2["name"] = "new_in";
  m.add(kind::fn, a2);
  // A negative line does not fit the unsigned field of a row: it is reported as 0, while the file
  // name is kept.
  m.add(kind::fn, {{"name", "renew"}, {"span", {{"file", "b.rs"}, {"begin", {-3, 0}}}}});
  m.add(kind::fn, {{"name", "New"}});
  m.add(kind::struct_, {{"name", "new"}, {"span", nullptr}});
  m.add(kind::module, {{"name", "newmod"}});
  m.add(kind::union_, {{"name", "newu"}});
  m.add(kind::fn, {{"other", 1}});

  auto rows = find_symbols(m.store, "new", std::nullopt);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> got;
  for (const auto& r : *rows) got.emplace_back(r.name, r.kind, r.file, r.line);
  using T = std::tuple<std::string, std::string, std::string, std::uint64_t>;
  // Rows are ordered by name, then by kind, which puts the fn `new` before the struct `new`. `New`
  // fails on case, and the union `newu` is absent although its name matches, because no kind was
  // asked for.
  EXPECT_EQ(got, (std::vector<T>{{"new", "tamrow.code.fn", "src/a.rs", 3},
                                 {"new", "tamrow.code.struct", "", 0},
                                 {"new_in", "tamrow.code.fn", "src/a.rs", 7},
                                 {"newmod", "tamrow.code.module", "", 0},
                                 {"renew", "tamrow.code.fn", "b.rs", 0}}));

  // Naming the kind reaches the union that the search without a kind leaves out; the short alias
  // is enough.
  auto unions = find_symbols(m.store, "new", std::string("union"));
  ASSERT_TRUE(unions.has_value());
  ASSERT_EQ(unions->size(), 1u);
  EXPECT_EQ(unions->at(0).name, "newu");
  auto full = find_symbols(m.store, "", std::string("tamrow.code.fn"));
  ASSERT_TRUE(full.has_value());
  // The five are new, new_in, renew, New and the node that has only `other`.
  EXPECT_EQ(full->size(), 5u);  // the empty query matches nameless nodes too
  // `structs` is no alias and has no dot, so the query ends in an error rather than an empty list.
  auto bad = find_symbols(m.store, "new", std::string("structs"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IndexerError::Kind::BadSchemaKind);
}

// The name test runs in SQLite: it must match what a substring search of
// the name string gives, with no pattern characters and no other types.
TEST(Queries, FindSymbolsMatchesInsideStringNamesLiterally) {
  MemoryStore m;
  // `axb` would show up if `_` acted as a wildcard, and the number 5 and the array if values other
  // than strings were read as text. The name with quotes and a backslash would be missed by a
  // search over escaped JSON text.
  for (nlohmann::json name : {nlohmann::json("a_b"), nlohmann::json("axb"), nlohmann::json("50%"),
                              nlohmann::json("Größe"), nlohmann::json(5), nlohmann::json("say \"hi\"\\n"),
                              nlohmann::json(nlohmann::json::array({"a_b"}))})
    m.add(kind::fn, {{"name", name}});
  m.add(kind::fn, {{"alias", "a_b"}});
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"_", {"a_b"}},           {"%", {"50%"}},       {"öß", {"Größe"}}, {"größe", {}},
      {"5", {"50%"}},           {"\"hi\"\\", {"say \"hi\"\\n"}},          {"a_b", {"a_b"}},  {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = find_symbols(m.store, c.query, std::string("fn"));
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.name);
    EXPECT_EQ(got, c.names);
  }
}

TEST(Queries, SpansOfOddShapes) {
  const std::pair<nlohmann::json, std::pair<std::string, std::uint64_t>> cases[] = {
      {nlohmann::json::array(), {"", 0}},
      {{{"span", "x"}}, {"", 0}},
      {{{"span", {{"file", 3}, {"begin", {2}}}}}, {"", 2}},
      {{{"span", {{"file", "f"}, {"begin", {1.5, 0}}}}}, {"f", 0}},
      {{{"span", {{"file", "f"}, {"begin", nlohmann::json::array()}}}}, {"f", 0}},
      {{{"span", nullptr}, {"source_span", {{"file", "g"}}}}, {"", 0}},  // `span` wins even when null
  };
  for (const auto& [attrs, want] : cases) EXPECT_EQ(extract_item_span(attrs), want) << attrs.dump();
}

TEST(Queries, CratesAndItemRows) {
  MemoryStore m;
  m.add(kind::crate_, {{"name", "zeta"}, {"version", "1.0.0"}, {"manifest_path", "/z/Cargo.toml"}});
  m.add(kind::crate_, {{"name", "alpha"}, {"manifest_path", "/a/Cargo.toml"}});
  m.add(kind::crate_, {{"version", 3}});
  auto crates = list_crates(m.store);
  ASSERT_TRUE(crates.has_value());
  // The crate without a name keeps its row and sorts first; its version is a number, so it reads
  // as empty.
  EXPECT_EQ(*crates, (std::vector<CrateRow>{{"", "", ""}, {"alpha", "", "/a/Cargo.toml"}, {"zeta", "1.0.0", "/z/Cargo.toml"}}));

  const NodeId impl = m.add(kind::impl, {{"span", {{"file", "s.rs"}, {"begin", {4, 0}}}}});
  auto node = m.store.graph->get_node(impl);
  // Both layers must hold a value before `**node` is used below: the outer one for the call, the
  // inner one for the node.
  ASSERT_TRUE(node.has_value() && node->has_value());
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<ItemRow> rows;
  collect_item_row(seen, **node, "Point", rows);
  collect_item_row(seen, **node, "Point", rows);
  collect_item_row(seen, **node, "Shape", rows);
  // Three calls leave two rows: repeating a node with the same partner adds nothing, while a new
  // partner for that node does.
  ASSERT_EQ(rows.size(), 2u);
  // The node has no name attribute, so the row shows `(impl)` in its place.
  EXPECT_EQ(rows[0], (ItemRow{impl.to_string(), "(impl)", "s.rs", 4, "Point"}));
  EXPECT_EQ(rows[1].partner, "Shape");
}

}  // namespace
}  // namespace tamrow::rust_indexer

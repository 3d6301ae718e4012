/*
 * Checks the text and JSON that the reports over a code store give for small graphs built by hand.
 * The tests that read a store make their own temporary one, insert nodes first and then the edges
 * that need their ids, call a report and compare the returned string. Layout, key order and
 * endings are compared as raw text, while field values are read after parsing the JSON. Tests
 * share no state, so each expected hit count follows from the inserts of that test alone.
 */
#include "hypergraph-core/registry.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/link.hpp"
#include "rust-indexer/report.hpp"
#include "rust-indexer/walk.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::rust_indexer {
namespace {

using hypergraph::NodeId;

// A code store file with nodes and edges put in by hand.
struct FileStore {
  // Members are built in this order and destroyed in reverse: path needs dir, and the store is
  // destroyed before the directory that holds its file.
  testing::TempDir dir;
  Path path = dir.path() / "store.sqlite";
  CodeStore store;
  ids::Ulid creator = ids::Ulid::generate();
  // Goes into each node's id, so that nodes with equal attributes, such as two structs both named
  // "Config", do not give code_node_id the same input twice.
  int counter = 0;

  FileStore() {
    auto graph = create_or_open_graph(path);
    EXPECT_TRUE(graph.has_value());
    store.graph = std::move(*graph);
    // Must be set before the first add or edge, since every draft takes its workspace id from
    // here.
    store.workspace_id = ids::Ulid::generate();
  }

  NodeId add(std::string_view kind, nlohmann::json attrs) {
    // The id is taken from the attributes here because the next statement moves them away.
    const NodeId id = code_node_id(std::to_string(counter++), attrs);
    hypergraph::NodeDraft d{id, store.workspace_id, static_kind(kind), kCodeSchemaVersion, std::move(attrs), {}, creator,
                            std::nullopt};
    auto node = hypergraph::hash_node_content(std::move(d), hypergraph::SchemaRegistry(true));
    // EXPECT is used since ASSERT returns without a value, which a function returning NodeId does
    // not allow; edge returns void and can use ASSERT.
    EXPECT_TRUE(node.has_value());
    EXPECT_TRUE(store.graph->insert_node(*node));
    return id;
  }
  NodeId item(std::string_view kind, const std::string& name, const std::string& file = "src/lib.rs",
              std::uint64_t line = 1) {
    // The position is a pair whose first number is the line that the reports print; the second is
    // always 0 here.
    return add(kind, {{"name", name}, {"span", {{"file", file}, {"begin", {line, 0}}}}});
  }
  void edge(std::string_view kind, NodeId source, std::vector<NodeId> targets,
            nlohmann::json attrs = nlohmann::json::object()) {
    // The braces evaluate their entries from left to right, so targets.at(0) is read before the
    // list is moved further down. An empty list throws there. The id depends on source, kind and
    // first target only, so two edges that agree in these three get the same id inputs even if
    // their attributes differ.
    hypergraph::EdgeDraft d{derive_edge_id(source, kind, targets.at(0)),
                            store.workspace_id,
                            static_kind(kind),
                            kCodeSchemaVersion,
                            source,
                            std::move(targets),
                            std::move(attrs),
                            creator,
                            std::nullopt};
    auto e = hypergraph::hash_edge_content(std::move(d), hypergraph::SchemaRegistry(true));
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(store.graph->insert_edge(*e));
  }
  // Unwraps a report. An error is recorded as a test failure with its text and becomes an empty
  // string, so the checks that follow still run.
  std::string ok(IxResult<std::string> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::string();
  }
};

// The limit counts bytes, not characters: "ééé" is three characters but six bytes, so it is cut at
// 5. The ellipsis counts as one, which leaves 4 bytes for the tail, here "éé".
TEST(TruncateFront, KeepsTheTailAndStaysUtf8) {
  const std::string sixty(60, 'a');
  const std::string tail49 = std::string(40, 'b') + "123456789";
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"short.rs", 50, "short.rs"},
      {std::string(50, 'x'), 50, std::string(50, 'x')},
      {std::string(11, 'a') + tail49, 50, "…" + tail49},
      // The last 4 bytes start inside "é" (two bytes): the cut moves to the
      // next character.
      {"abcdé/xyz", 5, "…/xyz"},
      {"ééé", 5, "…éé"},
      // A four-byte character straddling the cut is dropped whole.
      {"a\xF0\x9F\xA6\x80z", 3, "…z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_front(c.text, c.n), c.want);
  }
  // The ellipsis takes three bytes in UTF-8 though it is counted as one, so a limit of 50 gives 49
  // + 3 = 52 bytes.
  EXPECT_EQ(truncate_front(sixty, 50).size(), std::string("…").size() + 49);
}

TEST(FindSymbolReport, TablesJsonAndKinds) {
  FileStore s;
  s.item(kind::fn, "new", "src/a.rs", 7);
  s.item(kind::struct_, "Config", "src/config.rs", 12345);
  s.item(kind::module, "util", "src/util.rs", 1);
  s.item(kind::field, "new_field", "src/a.rs", 9);  // not a symbol kind
  s.item(kind::union_, "U", "src/a.rs", 3);         // nor is a union
  // 60 bytes, with the change from p to q exactly where a 50 limit cuts: the 49 q's stay and a
  // single p in the output would mean an off-by-one.
  const std::string long_path = std::string(11, 'p') + std::string(49, 'q');
  s.item(kind::fn, "deep", long_path, 2);

  // An empty name lists every node of the symbol kinds, sorted by name.
  const std::string all = s.ok(find_symbol_report(s.store, "", std::nullopt, false));
  // The header fixes the column widths: KIND is 4 + 14 = 18 wide and NAME 4 + 46 = 50, with two
  // spaces between columns. The row checks below rely on the same widths, as in "struct" plus 12
  // spaces.
  EXPECT_EQ(all.substr(0, all.find('\n')), std::string("LINE    KIND") + std::string(14, ' ') + "  NAME" +
                                                 std::string(46, ' ') + "  FILE");
  EXPECT_NE(all.find("\n" + std::string(100, '-') + "\n"), std::string::npos);
  EXPECT_NE(all.find("\n 12345  struct" + std::string(12, ' ') + "  Config"), std::string::npos) << all;
  EXPECT_NE(all.find("\n     2  fn"), std::string::npos);
  EXPECT_NE(all.find("  …" + std::string(49, 'q') + "\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("new_field"), std::string::npos);
  EXPECT_EQ(all.find("  U "), std::string::npos);
  // Six items were added; the field and the union drop out, which leaves new, Config, util and
  // deep.
  EXPECT_TRUE(all.ends_with("(4 hits)\n")) << all;
  EXPECT_LT(all.find("Config"), all.find("deep"));

  EXPECT_TRUE(s.ok(find_symbol_report(s.store, "new", "fn", false)).ends_with("(1 hit)\n"));
  // A kind may be given short, as "fn" above, or in full as here. A well-formed kind without
  // matches is a normal result with a message, while a malformed one is an error.
  EXPECT_EQ(s.ok(find_symbol_report(s.store, "new", std::string("tamrow.code.proc_macro"), false)),
            "no symbols matching new\n");
  auto bad = find_symbol_report(s.store, "new", std::string("not a kind"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IndexerError::Kind::BadSchemaKind);

  auto json = nlohmann::json::parse(s.ok(find_symbol_report(s.store, "Config", std::nullopt, true)));
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["kind"], "tamrow.code.struct");
  EXPECT_EQ(json[0]["line"], 12345);
  // Checked on the raw text because nlohmann::json sorts keys when it parses, which would hide the
  // order written.
  EXPECT_EQ(s.ok(find_symbol_report(s.store, "Config", std::nullopt, true)).substr(0, 14), "[\n  {\n    \"id\"");
  // With JSON asked for, no match still gives a valid empty array and not the sentence used for
  // the table.
  EXPECT_EQ(s.ok(find_symbol_report(s.store, "zzz", std::nullopt, true)), "[]\n");
  EXPECT_FALSE(wants_json("JSON"));
  EXPECT_TRUE(wants_json("json"));
}

TEST(FindImplsReport, MatchesThroughTheTypeAndTheTrait) {
  FileStore s;
  const NodeId point = s.item(kind::struct_, "Point");
  const NodeId display = s.item(kind::trait, "Display");
  const NodeId impl = s.add(kind::impl, {{"span", {{"file", "src/p.rs"}, {"begin", {40, 0}}}}});
  // The two edges run in opposite directions: from the impl to its type, but from the trait to the
  // impl. A search by either name has to end at the same impl node.
  s.edge(kind::impls_for, impl, {point});
  s.edge(kind::has_impl, display, {impl});

  EXPECT_NE(s.ok(find_impls_report(s.store, "Point", false)).find("(impl)"), std::string::npos);
  // ordered_json keeps the keys as written, which the check of the first key needs; plain json
  // would sort "impl_file" before "impl_id".
  const auto by_trait = nlohmann::ordered_json::parse(s.ok(find_impls_report(s.store, "Display", true)));
  ASSERT_EQ(by_trait.size(), 1u);
  EXPECT_EQ(by_trait[0]["target_name"], "Display");
  EXPECT_EQ(by_trait[0]["impl_file"], "src/p.rs");
  EXPECT_EQ(by_trait[0]["impl_line"], 40);
  EXPECT_EQ(by_trait[0].begin().key(), "impl_id");

  // "i" is in both names: one row per matched name, sorted by it.
  const std::string both = s.ok(find_impls_report(s.store, "i", false));
  EXPECT_LT(both.find("Display"), both.find("Point"));
  EXPECT_TRUE(both.ends_with("(2 hits)\n")) << both;
  EXPECT_EQ(s.ok(find_impls_report(s.store, "Nope", false)), "no impls found matching Nope\n");
}

TEST(FindReferencesReport, MergesOnlyNeighbouringRows) {
  FileStore s;
  const NodeId config_a = s.item(kind::struct_, "Config");
  const NodeId config_b = s.item(kind::external_decl, "Config");
  const NodeId load = s.item(kind::fn, "load", "src/load.rs", 5);
  const NodeId save = s.item(kind::fn, "save", "src/save.rs", 8);
  s.edge(kind::references, load, {config_a});
  s.edge(kind::references, load, {config_b});
  s.edge(kind::references, save, {config_a});
  // If this edge counted, save would appear a second time and the result would have four rows.
  s.edge(kind::owns, save, {config_b});  // not a reference

  // Targets come in kind order: struct Config (load, save), then the
  // external Config (load). Only load's rows that touch are merged.
  const auto rows = nlohmann::json::parse(s.ok(find_references_report(s.store, "Config", true)));
  ASSERT_EQ(rows.size(), 3u) << rows.dump(1);
  // Both load rows come out side by side although save stood between them at the merge, so the
  // ordering by name must come after it. Sorting first would let them merge and leave two rows.
  EXPECT_EQ(rows[0]["referencing_name"], "load");
  EXPECT_EQ(rows[1]["referencing_name"], "load");
  EXPECT_EQ(rows[2]["referencing_name"], "save");
  EXPECT_EQ(rows[2]["referencing_kind"], "tamrow.code.fn");

  // Here both targets are structs, so the two load rows touch and become one hit.
  FileStore t;
  const NodeId a = t.item(kind::struct_, "Config");
  const NodeId b = t.item(kind::struct_, "Config");
  const NodeId f = t.item(kind::fn, "load", "src/load.rs", 5);
  t.edge(kind::references, f, {a});
  t.edge(kind::references, f, {b});
  const std::string table = t.ok(find_references_report(t.store, "Config", false));
  EXPECT_TRUE(table.ends_with("(1 hit; type/trait references only — not call-site edges)\n")) << table;
  EXPECT_NE(table.find("src/load.rs:5\n"), std::string::npos);
  EXPECT_EQ(t.ok(find_references_report(t.store, "Zed", false)),
            "no references found to symbols matching Zed\nNote: rustdoc-JSON carries type/trait references, not "
            "call-site edges.\n");
}

TEST(CitesReport, UnresolvedKeysAndSortedJson) {
  FileStore s;
  const NodeId parse = s.item(kind::fn, "parse", "src/p.rs", 3);
  const NodeId ref1 = s.add(kind::cite_ref, {{"key", "knuth84"}});
  const NodeId ref2 = s.add(kind::cite_ref, {{"key", "absent"}});
  // The key stands on the node and on the edge with the same value, so this test does not show
  // which of them is read.
  s.edge(kind::cites, parse, {ref1}, {{"cite_key", "knuth84"}});
  s.edge(kind::cites, parse, {ref2}, {{"cite_key", "absent"}});
  auto rows = citation_rows(s.store, "parse");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].cite_key, "absent");  // by name, then key

  // Knows one key only; the nullopt for "absent" becomes "(unresolved)" in the table, and a null
  // title with resolved set to false in the JSON.
  const TitleLookup lookup = [](const std::string& key) -> std::optional<std::string> {
    if (key == "knuth84") return "Literate Programming";
    return std::nullopt;
  };
  const std::string table = cites_report(*rows, "parse", lookup, false);
  EXPECT_NE(table.find("absent                       (unresolved)\n"), std::string::npos) << table;
  EXPECT_NE(table.find("knuth84                      Literate Programming\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("hit"), std::string::npos);

  const std::string json_text = cites_report(*rows, "parse", lookup, true);
  EXPECT_EQ(json_text.substr(0, 20), "[\n  {\n    \"cite_key\"");
  const auto json = nlohmann::json::parse(json_text);
  EXPECT_EQ(json[0]["resolved"], false);
  EXPECT_TRUE(json[0]["title"].is_null());
  EXPECT_EQ(json[1]["title"], "Literate Programming");
  EXPECT_EQ(json[0]["citing"]["line"], 3);
  // Keys are in alphabetical order here, inside the citing object too, unlike the impls report,
  // which puts its id first.
  EXPECT_LT(json_text.find("\"file\""), json_text.find("\"kind\""));
  EXPECT_LT(json_text.find("\"line\""), json_text.find("\"name\""));
  EXPECT_EQ(cites_report({}, "zz", lookup, false), "no citations found for symbols matching zz\n");
}

TEST(ListCratesReport, HeaderAndCountAlsoWithoutCrates) {
  FileStore s;
  // An empty store still gives the header, the rule and a zero count, where the searches above
  // answer with a "no ..." sentence.
  EXPECT_EQ(s.ok(list_crates_report(s.store)),
            "CRATE" + std::string(35, ' ') + "  VERSION       MANIFEST\n" + std::string(90, '-') + "\n(0 crates)\n");
  s.add(kind::crate_, {{"name", "crate_x"}, {"version", "0.1.0"}, {"manifest_path", "/w/Cargo.toml"}});
  EXPECT_TRUE(s.ok(list_crates_report(s.store)).ends_with("0.1.0         /w/Cargo.toml\n(1 crate)\n"));
}

TEST(StatsReport, EmptyStoreAndCountThenKindOrder) {
  FileStore s;
  EXPECT_EQ(s.ok(stats_report(s.store, "/w", s.path)),
            "workspace: /w\nstore:     " + s.path.string() +
                "\n\n=== NODE KINDS ===\n        0  TOTAL\n\n=== EDGE KINDS ===\n        0  TOTAL\n");
  const NodeId f = s.item(kind::fn, "f");
  s.item(kind::fn, "g");
  // The struct is added before the enum, yet the enum must be listed first: equal counts are
  // ordered by kind name, after the larger count of fn. The total is 2 + 1 + 1 = 4.
  const NodeId st = s.item(kind::struct_, "S");
  const NodeId en = s.item(kind::enum_, "E");
  s.edge(kind::references, f, {st});
  const std::string out = s.ok(stats_report(s.store, "/w", s.path));
  EXPECT_NE(out.find("=== NODE KINDS ===\n        2  fn\n        1  enum\n        1  struct\n        4  TOTAL\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("=== EDGE KINDS ===\n        1  references\n        1  TOTAL\n")) << out;
  (void)en;
}

}  // namespace
}  // namespace tamrow::rust_indexer

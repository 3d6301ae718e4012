// Evaluating code queries and browsing crates and items over a small code
// graph written by hand.

#include "base/sqlite.hpp"
#include "rust-indexer/code_browse.hpp"
#include "rust-indexer/code_query_exec.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/support.hpp"
#include "rust-indexer/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tamrow::rust_indexer {
namespace {

using hypergraph::NodeId;
using nlohmann::json;
using testing::TempDir;
using testing::rust::HandStore;

// Two crates. my-crate owns fn a (deprecated), fn b (deprecated false),
// struct S (deprecated an object, doc false), fn c (doc null), the module
// my_crate (its root, sharing the crate's path) and the impls i1, i2; other
// owns fn o. References: a -> S (arg), b -> T (return, the path only on
// T's node), a <-> b (a cycle), c -> o (leaves the crate), d -> S twice as
// return. Trait a::b::T has impls i1, i2; c has an edge to itself.
struct Graph {
  TempDir dir;
  // Declared after dir because its initializer reads dir.path(); members are destroyed in reverse
  // order, so the store also goes before the directory object that holds its file.
  HandStore h{dir.path() / "store.sqlite"};
  NodeId my_crate, other, a, b, s, c, d, root, o, t, i1, i2, self_edge_source;

  Graph() {
    // The string in is_path_dep is not a boolean on purpose: the crate listing must hand the
    // stored value back unchanged, while other, which lacks the attribute, must show null.
    my_crate = h.add(kind::crate_, {{"name", "my-crate"}, {"version", "0.1.0"}, {"is_workspace_member", true},
                                    {"is_path_dep", "odd"}});
    other = h.add(kind::crate_, {{"name", "other"}});
    a = h.add(kind::fn, {{"canonical_path", "my_crate::a"}, {"name", "a"}, {"visibility", "public"}, {"deprecated", true}});
    b = h.add(kind::fn, {{"canonical_path", "my_crate::b"}, {"name", "b"}, {"visibility", "crate"}, {"deprecated", false}});
    // The object under deprecated must not match has_attr "deprecated", which here selects only a
    // with its literal true. The false under doc must match has_attr "doc", as opposed to the null
    // on c.
    s = h.add(kind::struct_, {{"canonical_path", "my_crate::S"}, {"name", "S"}, {"visibility", "public"},
                              {"deprecated", {{"since", "1"}}}, {"doc", false}});
    c = h.add(kind::fn, {{"canonical_path", "my_crate::c"}, {"name", "c"}, {"visibility", nullptr}, {"doc", nullptr}});
    d = h.add(kind::fn, {{"canonical_path", "my_crate::d"}, {"name", "d"}, {"doc", "text"}});
    root = h.add(kind::module, {{"canonical_path", "my_crate"}, {"name", "my_crate"}});
    o = h.add(kind::fn, {{"canonical_path", "other::o"}, {"name", "o"}});
    // This node has no canonical_path and no owner, so a walk that reaches it through b must leave
    // it out of a crate's items.
    t = h.add(kind::external_decl, {{"type_path", "my_crate::T"}});
    i1 = h.add(kind::impl, {{"canonical_path", "my_crate::impl1"}});
    i2 = h.add(kind::impl, {{"canonical_path", "my_crate::impl2"}});
    h.edge(kind::owns, my_crate, {a, b, s, c});
    h.edge(kind::owns, my_crate, {d, root, i1, i2});
    h.edge(kind::contains, my_crate, {o});  // not ownership
    h.edge(kind::owns, other, {o});
    h.edge(kind::references, a, {s}, {{"role", "arg"}, {"type_path", "my_crate::S"}});
    // Edge and target disagree on the type path. That separates the two query forms: references
    // type "my_crate::T" finds b through the target node, while the return type form matches "x"
    // from the edge and finds nothing for "my_crate::T".
    h.edge(kind::references, b, {t}, {{"role", "return"}, {"type_path", "x"}});
    h.edge(kind::references, a, {b}, {{"role", "arg"}, {"type_path", "my_crate::b"}});
    h.edge(kind::references, b, {a}, {{"role", "arg"}, {"type_path", "my_crate::a"}});
    h.edge(kind::references, c, {o}, {{"role", "arg"}, {"type_path", "other::o"}});
    h.edge(kind::references, d, {s}, {{"role", "return"}, {"type_path", "my_crate::S"}});
    // The second return edge of d repeats the path my_crate::S but points at t. So d must be
    // listed once for my_crate::S, and it also answers references type "my_crate::T" through the
    // target.
    h.edge(kind::references, d, {t}, {{"role", "return"}, {"type_path", "my_crate::S"}});
    h.edge(kind::contains, s, {c});  // not a reference: never walked
    // The edge starts at an id computed from the trait's path, with no node added here for the
    // trait. An impls query can thus be answered by computing the same id from its text.
    h.edge(kind::has_impl, trait_node_id("a::b::T"), {i1, i2});
    h.edge(kind::has_impl, trait_node_id("a::b::U"), {i2});
    // One edge that both leaves and enters c, so the item detail has to list it on both sides.
    h.edge(kind::contains, c, {c});
  }

  // Parses and evaluates in one step. A failure at either stage is recorded as a test failure
  // before the empty list is returned, so a case that wants no results cannot pass because of an
  // error.
  std::vector<NodeId> run(std::string_view text) {
    auto query = read_code_query(text);
    EXPECT_TRUE(query.has_value()) << text;
    if (!query) return {};
    auto ids = execute_code_query(*h.store.graph, h.store.workspace_id, *query);
    EXPECT_TRUE(ids.has_value()) << text;
    return ids ? *ids : std::vector<NodeId>{};
  }
};

std::set<NodeId> as_set(const std::vector<NodeId>& v) { return {v.begin(), v.end()}; }

// Exact vectors are compared for the attribute, trait and return forms, where order is part of the
// answer. Reachability results are compared as sets, since their order is left open here.
TEST(CodeQueryExec, EachFormAnswersInItsOrder) {
  Graph g;
  struct Case {
    std::string query;
    std::vector<NodeId> want;
  };
  // The has_attr "name" row shows the order: the module first, then the struct, then the
  // functions. Crates carry a name too but are not items, so they are absent there and kind =
  // "crate" yields nothing. Kinds are written short, as "fn"; the full "tamrow.code.fn" matches
  // nothing, and so does a trait with no impls, without an error.
  const std::vector<Case> ordered = {
      {R"(items where has_attr "deprecated")", {g.a}},
      {R"(items where has_attr "doc")", {g.s, g.d}},
      {R"(items where kind = "fn" and kind = "struct")", {}},
      {R"(items where has_attr "visibility" and kind = "fn")", {g.a, g.b}},
      {R"(items where has_attr "name" and has_attr "name")", {g.root, g.s, g.a, g.b, g.c, g.d, g.o}},
      {R"(items where kind = "crate")", {}},
      {R"(items where kind = "tamrow.code.fn")", {}},
      {R"(items where references type "my_crate::S")", {g.a, g.d}},
      {R"(items where references type "my_crate::T")", {g.b, g.d}},
      {R"(items where kind = "impl" and references type "my_crate::S")", {}},
      {R"(impls of trait "a::b::T")", {g.i1, g.i2}},
      {R"(impls of trait "a::b::U")", {g.i2}},
      {R"(impls of trait "a_b::T")", {}},
      {R"(impls of trait "never::Indexed")", {}},
      {R"(fns whose return type is "my_crate::S")", {g.d}},
      {R"(fns whose return type is "x")", {g.b}},
      {R"(fns whose return type is "my_crate::T")", {}},
      {R"(fns whose return type is "my_crate::b")", {}},
  };
  for (const auto& c : ordered) EXPECT_EQ(g.run(c.query), c.want) << c.query;

  const std::set<NodeId> owned = {g.a, g.b, g.s, g.c, g.d, g.root, g.i1, g.i2};
  // From a the walk takes S and b; b leads to t, which the crate does not own, and back to a,
  // giving a, b and S. From c it meets only o, which belongs to other, so c stands alone. A start
  // that is unknown or outside the crate gives all owned items. Hyphen and underscore are
  // interchangeable in the crate name, but letter case is not.
  const std::vector<std::pair<std::string, std::set<NodeId>>> sets = {
      {R"(items in crate "my-crate" reachable from item "my_crate::a")", {g.a, g.b, g.s}},
      {R"(items in crate "my_crate" reachable from item "my_crate::b")", {g.a, g.b, g.s}},
      {R"(items in crate "my_crate" reachable from item "my_crate::c")", {g.c}},
      {R"(items in crate "my-crate" reachable from item "nowhere")", owned},
      {R"(items in crate "my-crate" reachable from item "other::o")", owned},
      {R"(items in crate "other" reachable from item "other::o")", {g.o}},
      {R"(items in crate "My-Crate" reachable from item "my_crate::a")", {}},
  };
  for (const auto& [query, want] : sets) {
    const auto got = g.run(query);
    EXPECT_EQ(as_set(got), want) << query;
    // A set hides repeats, so the size is checked as well; the a and b cycle is where a walk
    // without a visited check would list an item again.
    EXPECT_EQ(got.size(), want.size()) << query << ": listed twice";
  }
}

// The result has two layers: the outer one reports a store failure, the inner one whether an item
// was found. The path my_crate names the root module here, and the hyphenated crate name is no
// item path, so it comes back empty without an error.
TEST(CodeQueryExec, FindsAnItemByPathInKindOrder) {
  Graph g;
  auto root = find_item_by_canonical_path(*g.h.store.graph, g.h.store.workspace_id, "my_crate");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->id, g.root);
  auto none = find_item_by_canonical_path(*g.h.store.graph, g.h.store.workspace_id, "my-crate");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The edge targets table taken away behind the store's back: every read
// of edges fails from then on.
void break_edge_reads(const std::filesystem::path& file) {
  // A second connection renames the table while the graph still has the store open. The fatal
  // assertions need a void function and return only from this helper, not from the calling test.
  auto db = sqlite::Db::open(file, sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("ALTER TABLE edge_targets RENAME TO edge_targets_gone"));
}

// Once edges cannot be read, each form that depends on them must return an error, not an empty or
// shortened list that a caller would take for a real answer. Listing a crate's items and reading
// one item go through edges too.
TEST(CodeQueryExec, AStoreFailureEndsTheEvaluationWithNoPartialList) {
  Graph g;
  break_edge_reads(g.h.store.file);
  for (const char* text : {R"(items in crate "my-crate" reachable from item "my_crate::a")",
                           R"(items where references type "x")", R"(fns whose return type is "x")",
                           R"(impls of trait "a::b::T")"}) {
    auto ids = execute_code_query(*g.h.store.graph, g.h.store.workspace_id, *read_code_query(text));
    EXPECT_FALSE(ids.has_value()) << text;
  }
  EXPECT_FALSE(list_crate_items(*g.h.store.graph, g.h.store.workspace_id, g.my_crate, {}).has_value());
  EXPECT_FALSE(get_code_item(*g.h.store.graph, g.a).has_value());
}

// Keeps the order of the rows, so comparing the result also checks how they are sorted.
std::vector<std::string> ids_of(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("id").get<std::string>());
  return out;
}

TEST(CodeBrowse, ListsCratesAndFiltersACratesItems) {
  Graph g;
  auto crates = list_code_crates(*g.h.store.graph, g.h.store.workspace_id);
  ASSERT_TRUE(crates);
  EXPECT_EQ(crates->dump(), json::array({json{{"id", g.my_crate.to_string()},
                                              {"is_path_dep", "odd"},
                                              {"is_workspace_member", true},
                                              {"name", "my-crate"},
                                              {"version", "0.1.0"}},
                                         json{{"id", g.other.to_string()},
                                              {"is_path_dep", nullptr},
                                              {"is_workspace_member", nullptr},
                                              {"name", "other"},
                                              {"version", nullptr}}})
                                .dump());
  // Position 1 is right after the opening bracket, so id is the first key of the first crate; it
  // sorts before is_path_dep because d comes before s.
  EXPECT_EQ(crates->dump().find(R"({"id":)"), 1u) << "keys in byte order";

  using Ids = std::vector<NodeId>;
  struct Case {
    CrateItemsFilter filter;
    NodeId crate;
    Ids want;
  };
  // An unset filter field lets everything through, while an empty kind string is a real filter
  // that matches nothing. Set fields must all hold: b has visibility crate but no doc, so the fn,
  // crate and doc row is empty. Both fn and code.fn are accepted as kinds. An id that is not a
  // crate, or is unknown, gives an empty list, not an error.
  const std::vector<Case> cases = {
      {{}, g.my_crate, {g.root, g.s, g.a, g.b, g.c, g.d, g.i1, g.i2}},
      {{"fn", {}, {}}, g.my_crate, {g.a, g.b, g.c, g.d}},
      {{"code.fn", {}, {}}, g.my_crate, {g.a, g.b, g.c, g.d}},
      {{"tamrow.code.fn", {}, {}}, g.my_crate, {}},
      {{"const", {}, {}}, g.my_crate, {}},
      {{"func", {}, {}}, g.my_crate, {}},
      {{"", {}, {}}, g.my_crate, {}},
      {{"Fn", {}, {}}, g.my_crate, {}},
      {{{}, "public", {}}, g.my_crate, {g.s, g.a}},
      {{{}, {}, "doc"}, g.my_crate, {g.s, g.d}},
      {{"fn", "public", "deprecated"}, g.my_crate, {g.a}},
      {{"fn", "crate", "doc"}, g.my_crate, {}},
      {{}, g.other, {g.o}},
      {{}, g.a, {}},
      {{}, NodeId::generate(), {}},
  };
  for (const auto& c : cases) {
    auto rows = list_crate_items(*g.h.store.graph, g.h.store.workspace_id, c.crate, c.filter);
    ASSERT_TRUE(rows);
    std::vector<std::string> want;
    for (const auto& id : c.want) want.push_back(id.to_string());
    EXPECT_EQ(ids_of(*rows), want) << c.filter.kind.value_or("-") << " " << c.filter.visibility.value_or("-") << " "
                                   << c.filter.has_attr.value_or("-");
  }
  auto one = list_crate_items(*g.h.store.graph, g.h.store.workspace_id, g.other, {});
  ASSERT_TRUE(one);
  // A row keeps its five keys even when the node lacks one of the attributes: o was stored without
  // a visibility and shows null.
  EXPECT_EQ((*one)[0], (json{{"canonical_path", "other::o"},
                             {"id", g.o.to_string()},
                             {"kind", "tamrow.code.fn"},
                             {"name", "o"},
                             {"visibility", nullptr}}));
}

TEST(CodeBrowse, ItemDetailListsEdgesOutThenIn) {
  Graph g;
  auto c = get_code_item(*g.h.store.graph, g.c);
  ASSERT_TRUE(c && *c);
  const json& detail = **c;
  EXPECT_EQ(detail.at("attrs"), (json{{"canonical_path", "my_crate::c"}, {"doc", nullptr}, {"name", "c"},
                                      {"visibility", nullptr}}));
  EXPECT_EQ(detail.at("kind"), "tamrow.code.fn");
  EXPECT_EQ(detail.at("id"), g.c.to_string());
  std::vector<std::pair<std::string, std::string>> edges;  // kind, source
  for (const auto& e : detail.at("edges")) edges.emplace_back(e.at("kind"), e.at("source"));
  // Out: the reference to o and the self edge; in: owns, contains from S,
  // and the self edge again.
  ASSERT_EQ(edges.size(), 5u);
  // The first two entries are the outgoing edges, but their order among themselves is not fixed,
  // so they are compared as a set.
  const std::set<std::pair<std::string, std::string>> out(edges.begin(), edges.begin() + 2);
  EXPECT_EQ(out, (std::set<std::pair<std::string, std::string>>{{"tamrow.code.references", g.c.to_string()},
                                                               {"tamrow.code.contains", g.c.to_string()}}));
  // The self edge is listed once going out and once coming in. The contains edge from S also
  // enters c, but its source differs, so the count stays at 2.
  EXPECT_EQ(std::count(edges.begin(), edges.end(), std::pair<std::string, std::string>{"tamrow.code.contains", g.c.to_string()}), 2);
  const auto first_edge = detail.at("edges")[0];
  EXPECT_EQ(first_edge.size(), 4u);
  EXPECT_TRUE(first_edge.at("targets").is_array());

  auto lonely = get_code_item(*g.h.store.graph, g.t);
  ASSERT_TRUE(lonely && *lonely);
  EXPECT_EQ((**lonely).at("edges").size(), 2u);  // references from b and d
  // Added after the graph was built and joined to nothing, so its edges must be an empty array,
  // not null or a missing key.
  auto isolated_id = g.h.add(kind::fn, {{"canonical_path", "my_crate::alone"}});
  auto isolated = get_code_item(*g.h.store.graph, isolated_id);
  ASSERT_TRUE(isolated && *isolated);
  EXPECT_EQ((**isolated).at("edges"), json::array());
  auto missing = get_code_item(*g.h.store.graph, NodeId::generate());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Crates are matched by name with hyphens turned into underscores, before items. So my_crate gives
// the crate although find_item_by_canonical_path gives the module for the same text, and my-crate
// finds nothing.
TEST(CodeBrowse, ByPathFindsCratesFirstUnderTheirUnderscoredName) {
  Graph g;
  struct Case {
    std::string path;
    std::optional<NodeId> want;
  };
  const std::vector<Case> cases = {
      {"my_crate", g.my_crate},  // shadows the root module
      {"my-crate", std::nullopt},
      {"my_crate::S", g.s},
      {"other", g.other},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_code_item_by_path(*g.h.store.graph, g.h.store.workspace_id, c.path);
    ASSERT_TRUE(found) << c.path;
    // Fatal, because the dereference below needs a found item whenever one is wanted.
    ASSERT_EQ(found->has_value(), c.want.has_value()) << c.path;
    if (c.want) {
      EXPECT_EQ((**found).at("id"), c.want->to_string()) << c.path;
    }
  }
}

}  // namespace
}  // namespace tamrow::rust_indexer

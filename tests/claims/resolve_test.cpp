// Evidence resolution over a workspace graph in a temporary file and a
// Lean declaration store written by the store's own fixture writer.

#include "claims/kinds.hpp"
#include "claims/resolve.hpp"
#include "compose/lean/terms.hpp"
#include "compose/lean/writer.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tamrow::claims {
namespace {

using hypergraph::NodeId;
using nlohmann::json;
namespace sfs = std::filesystem;

const hypergraph::Ulid kWs = *hypergraph::Ulid::parse("01HZX0000000000000000000W1");
// A second workspace, for nodes that a lookup limited to kWs must pass over and that a lookup by
// node id must still find.
const hypergraph::Ulid kOther = *hypergraph::Ulid::parse("01HZX0000000000000000000W2");
constexpr const char* kNs = "https://tessaran.org/ontology#";

// Each test gets a fresh database with the hypergraph schema. The Lean root is only a path under
// the temporary directory until write_lean_fixture creates it, so tests of Lean declarations call
// that first.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlite::Db::open(dir_.path() / "ws.sqlite", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    store_ = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
    ASSERT_TRUE(hypergraph::migrate_hypergraph_schema(*store_));
  }

  NodeId add(std::string_view kind, json attrs, hypergraph::Ulid ws = kWs) {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{NodeId::generate(), ws, static_kind(kind), {0, 1}, std::move(attrs), {},
                              hypergraph::Ulid::generate(), 1},
        registry_);
    EXPECT_TRUE(node);
    EXPECT_TRUE(store_->insert_node(*node));
    return node->id;
  }

  // Builds a context from the fixture's store, registry and lookup, with kWs as the workspace
  // searched. Tests that call the resolver directly can hold on to the context or vary it.
  EvidenceContext ctx() {
    return EvidenceContext{*store_, registry_, kWs, sfs::path(dir_.path() / "lean"), lookup_};
  }

  ClaimsResult<NodeId> resolve(const EvidenceRef& ref) {
    auto c = ctx();
    return resolve_evidence(ref, c);
  }

  // Leaves two projects under the Lean root: "proj" with a real store of three declarations, and
  // "plain" whose store.oxi is ordinary text and cannot be opened as one.
  void write_lean_fixture() {
    using namespace compose::lean;
    const auto decl = [](std::string s, std::string name) {
      return Triple{iri(std::move(s)), iri(std::string(kNs) + "declName"), literal(std::move(name))};
    };
    // Written only for declarations that have the flag. "Nat.ok" gets no such triple, so its
    // absence has to be read as false.
    const auto sorry = [](std::string s) {
      return Triple{iri(std::move(s)), iri(std::string(kNs) + "hasSorry"), literal("true", kXsdBoolean)};
    };
    sfs::create_directories(dir_.path() / "lean" / "proj");
    // The third name holds a quote, a backslash and a newline, so a lookup that pasted names
    // unescaped into a query would break on it or miss it.
    ASSERT_TRUE(write_lean_store(dir_.path() / "lean" / "proj" / "store.oxi",
                                 {decl("urn:a", "Nat.ok"), decl("urn:b", "Nat.gap"), sorry("urn:b"),
                                  decl("urn:c", "odd\"quote\\back\nline"), sorry("urn:c")}));
    sfs::create_directories(dir_.path() / "lean" / "plain");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before any test reads it.
    std::ofstream(dir_.path() / "lean" / "plain" / "store.oxi") << "not a store";
  }

  testing::TempDir dir_;
  hypergraph::SchemaRegistry registry_{true};
  EvidenceLookup lookup_;
  std::unique_ptr<hypergraph::HypergraphStore> store_;
};

TEST(NormalisePath, MatchesAsAUnixPathParserSplits) {
  // Backslashes become slashes, and doubled slashes, inner "." parts and a trailing slash vanish.
  // A leading "./" survives, although the dot in "/./docs" does not, and ".." is never resolved:
  // "a/../b" stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"docs\\paper.pdf", "docs/paper.pdf"}, {"docs//paper.pdf", "docs/paper.pdf"},
      {"docs/./paper.pdf", "docs/paper.pdf"}, {"docs/paper.pdf/", "docs/paper.pdf"},
      {"./docs/paper.pdf", "./docs/paper.pdf"}, {"/docs/paper.pdf", "/docs/paper.pdf"},
      {"/./docs", "/docs"}, {"a/../b", "a/../b"}, {"", ""}, {"/", "/"}, {".", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_path_text(in), out) << in;
}

TEST_F(ResolveTest, SpansMatchByNormalisedPathPageAndRoundedBounds) {
  // The first three spans are decoys for the 100-200 query below: a floating-point page, a page
  // given as text, and the right shape in another workspace. None may match.
  add(kind::pdf_span, {{"path", "docs/paper.pdf"}, {"page", 2.0}, {"y0", 0.1}, {"y1", 0.2}});
  add(kind::pdf_span, {{"path", "docs/paper.pdf"}, {"page", "2"}, {"y0", 0.1}, {"y1", 0.2}});
  add(kind::pdf_span, {{"path", "docs/paper.pdf"}, {"page", 2}, {"y0", 0.1}, {"y1", 0.2}}, kOther);
  // 0.0625 is exact in binary, so times 1000 it is exactly 62.5, a true tie, and must round to 63.
  // Rounding ties to even would give 62, which is queried below as a miss. The integer bound 1
  // becomes 1000.
  const NodeId up = add(kind::pdf_span, {{"path", "docs/paper.pdf"}, {"page", 2}, {"y0", 0.0625}, {"y1", 1}});
  add(kind::pdf_span, {{"path", "docs/paper.pdf"}, {"page", 2}, {"y0", 0.0625}, {"y1", 1}});  // later: loses
  // The negative tie, -62.5, must go away from zero to -63. Adding a half and taking the floor
  // would give -62.
  const NodeId down = add(kind::pdf_span, {{"path", "docs/paper.pdf"}, {"page", 2}, {"y0", -0.0625}, {"y1", 0}});

  for (const char* path : {"docs\\paper.pdf", "docs//paper.pdf", "docs/./paper.pdf", "docs/paper.pdf/", "docs/paper.pdf"}) {
    auto r = resolve(evidence::PdfSpan{path, 2, 63, 1000});
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(*r, up) << path;
  }
  auto neg = resolve(evidence::PdfSpan{"docs/paper.pdf", 2, -63, 0});
  ASSERT_TRUE(neg) << neg.error().message();
  EXPECT_EQ(*neg, down);

  // In turn: the bound that ties-to-even would produce, two paths whose leading part normalisation
  // keeps distinct, and the bounds that only the decoys carry.
  for (const auto& miss : {evidence::PdfSpan{"docs/paper.pdf", 2, 62, 1000}, evidence::PdfSpan{"./docs/paper.pdf", 2, 63, 1000},
                           evidence::PdfSpan{"/docs/paper.pdf", 2, 63, 1000}, evidence::PdfSpan{"docs/paper.pdf", 2, 100, 200}}) {
    auto r = resolve(miss);
    ASSERT_FALSE(r) << miss.path << " " << miss.y0_milli;
    EXPECT_EQ(r.error().kind, ClaimsError::Kind::UnresolvedEvidence);
  }
  EXPECT_EQ(resolve(evidence::PdfSpan{"docs/paper.pdf", 2, 100, 200}).error().message(),
            "evidence not found: no pdf_span at docs/paper.pdf#p2#y100-200");

  // A span stored after the lookup first read its kind is found too.
  const NodeId late = add(kind::pdf_span, {{"path", "late.pdf"}, {"page", 1}, {"y0", 1}, {"y1", 2}});
  auto r = resolve(evidence::PdfSpan{"late.pdf", 1, 1000, 2000});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, late);
}

TEST_F(ResolveTest, CodeItemsDocBlocksAndNodes) {
  // Stored before the fn with the same path, so taking the oldest match would return the wrong
  // node.
  const NodeId strukt = add("tamrow.code.struct", {{"canonical_path", "geo::Point"}});
  const NodeId fn = add("tamrow.code.fn", {{"canonical_path", "geo::Point"}});
  const NodeId only_struct = add("tamrow.code.struct", {{"canonical_path", "geo::Line"}});
  auto r = resolve(evidence::CodePath{"geo::Point"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, fn) << "fn is looked up before struct";
  EXPECT_NE(*r, strukt);
  // With no fn at this path, the search goes on to the struct kind.
  EXPECT_EQ(*resolve(evidence::CodePath{"geo::Line"}), only_struct);
  // Code paths are compared exactly. The trailing slash and backslash that file paths tolerate,
  // and a change of case, are all misses here.
  for (const char* miss : {"geo::Point/", "geo\\Point", "Geo::Point"})
    EXPECT_EQ(resolve(evidence::CodePath{miss}).error().message(),
              std::string("evidence not found: no code item with path ") + miss);

  // Its begin is an empty array, with no line to read. The lookup has to pass over it and still
  // find the good block stored next.
  add(kind::doc_block, {{"span", {{"file", "src/lib.rs"}, {"begin", json::array()}, {"end", {4, 0}}}}});
  const NodeId doc = add(kind::doc_block, {{"span", {{"file", "src/lib.rs"}, {"begin", {3, 1}}, {"end", {4, 0}}}}});
  // The file goes through the same separator handling as span paths, and the lines come from the
  // first numbers of begin and end: {3, 1} and {4, 0} give 3-4.
  auto d = resolve(evidence::DocPath{"src\\lib.rs", 3, 4});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, doc);
  EXPECT_EQ(resolve(evidence::DocPath{"src/lib.rs", 2, 4}).error().message(),
            "evidence not found: no doc_block at src/lib.rs:2-4");

  // Any kind, any workspace, lower-case text accepted.
  const NodeId elsewhere = add("test.thing", {{"a", 1}}, kOther);
  std::string lower = elsewhere.to_string();
  // The cast matters because std::tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto n = resolve(evidence::NodeRef{lower});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, elsewhere);
  // Text that is no ULID reports the parser's reason, while the well-formed but absent id below
  // reports that the node was not found.
  EXPECT_EQ(resolve(evidence::NodeRef{"short"}).error().message(),
            "evidence not found: invalid node id short: invalid ULID: invalid length");
  EXPECT_EQ(resolve(evidence::NodeRef{"01HZX0000000000000000000Z9"}).error().message(),
            "evidence not found: node 01HZX0000000000000000000Z9 not found");
}

TEST_F(ResolveTest, LeanDeclarationsBecomeOneEvidenceNodeEach) {
  write_lean_fixture();
  const auto store_path = (dir_.path() / "lean" / "proj" / "store.oxi").string();
  struct Case {
    std::string name;
    bool sorry;
  };
  for (const auto& c : {Case{"Nat.ok", false}, Case{"Nat.gap", true}, Case{"odd\"quote\\back\nline", true}}) {
    auto first = resolve(evidence::LeanDecl{"proj", c.name});
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    // The id follows from the kind and project key run together, plus the declaration name. That
    // is why resolving again lands on the same node instead of adding one.
    EXPECT_EQ(*first, hypergraph::derive_node_id("tamrow.evidence.lean_declproj", c.name));
    auto again = resolve(evidence::LeanDecl{"proj", c.name});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    auto node = store_->get_node(*first);
    // Two layers: the outer value says that the read worked, the inner one that a node was there.
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->kind.text(), "tamrow.evidence.lean_decl");
    EXPECT_EQ((*node)->attrs, (json{{"decl_path", c.name}, {"has_sorry", c.sorry}, {"project_key", "proj"},
                                    {"store_path", store_path}}));
  }
  auto nodes = store_->list_nodes_by_kind(kWs, static_kind(kind::lean_decl));
  ASSERT_TRUE(nodes);
  // Six successful resolves over three names leave three nodes.
  EXPECT_EQ(nodes->size(), 3u) << "each declaration is written once";

  EXPECT_EQ(resolve(evidence::LeanDecl{"proj", "Nat.missing"}).error().message(),
            "evidence not found: decl `Nat.missing` in project `proj`");
  // Keys that are no entry of the Lean root open nothing and create nothing.
  const std::vector<std::string> keys = {"", ".", "..", "/", std::string("pr\0oj", 5), "../x", "proj/../proj", "nope"};
  for (const std::string& key : keys) {
    auto r = resolve(evidence::LeanDecl{key, "Nat.ok"});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind, ClaimsError::Kind::UnresolvedEvidence) << key << ": " << r.error().message();
  }
  EXPECT_EQ(resolve(evidence::LeanDecl{"nope", "x"}).error().message(),
            "evidence not found: lean project `nope` not ingested; run `cite lean-sync` first");
  EXPECT_FALSE(sfs::exists(dir_.path() / "lean" / "nope"));
  // From the Lean root, "../x" would land here, beside it.
  EXPECT_FALSE(sfs::exists(dir_.path() / "x"));

  auto plain = resolve(evidence::LeanDecl{"plain", "Nat.ok"});
  ASSERT_FALSE(plain);
  // The project exists but its store cannot be read, which is Unavailable. UnresolvedEvidence is
  // for a project or declaration that is not there.
  EXPECT_EQ(plain.error().kind, ClaimsError::Kind::Unavailable) << plain.error().message();

  // The root is an error value instead of a path. Its text must reach the caller behind the
  // "evidence layer unavailable" prefix.
  EvidenceContext no_root{*store_, registry_, kWs, tl::unexpected(std::string("HOME is not set")), lookup_};
  auto unrooted = resolve_evidence(evidence::LeanDecl{"proj", "Nat.ok"}, no_root);
  ASSERT_FALSE(unrooted);
  EXPECT_EQ(unrooted.error().message(), "evidence layer unavailable: HOME is not set");
}

TEST_F(ResolveTest, AStoredLeanNodeIsNeverRewritten) {
  write_lean_fixture();
  auto c = ctx();
  // Writes the node directly with a store path the fixture does not use, so a later rewrite by
  // resolve would show in the attributes.
  auto first = ensure_lean_decl_node("proj", "Nat.gap", "/old/store.oxi", true, c);
  ASSERT_TRUE(first);
  auto later = resolve(evidence::LeanDecl{"proj", "Nat.gap"});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, *first);
  EXPECT_EQ((*store_->get_node(*first))->attrs["store_path"], "/old/store.oxi");
}

}  // namespace
}  // namespace tamrow::claims

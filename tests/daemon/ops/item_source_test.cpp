// The source excerpt of a code item: item and crate nodes with chosen
// attributes are written into a workspace through its store, and their
// files into a temporary tree; the excerpt's line rules, the attribute
// errors, and the confinement of the file read (workspace root, Cargo's
// dependency sources, never the data root, no final link, regular files
// only, a size cap).

#include "daemon/ops/engine.hpp"
#include "daemon/ops/item_source.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using hypergraph::NodeId;
using hypergraph::Ulid;
using nlohmann::json;

// Builds the attrs of an item node. Both positions are taken as raw JSON so that a test can pass a
// malformed one. A braced {2} becomes the array [2], while a bare 1 stays a number and stands for
// a span.end of the wrong type.
json span(const std::string& file, json begin, json end) {
  return json{{"span", {{"file", file}, {"begin", std::move(begin)}, {"end", std::move(end)}}}};
}

// Each test gets a real engine and one workspace in its own temporary tree. The data root, the
// workspace files and the Cargo registry are separate directories there, so a path can leave one
// and land in another. A test writes files through root_, adds nodes and edges to the store, then
// calls load, which reads all of this back through the engine.
class ItemSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    // A fatal failure here ends SetUp and keeps the test body from running, so neither the
    // dereference below nor a test ever sees a missing engine.
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    sfs::create_directories(root_.path() / "ws");
    sfs::create_directories(cargo_registry());
    // Set by hand rather than taken from the environment, so the results do not depend on the
    // Cargo directories of the machine running the tests.
    options_.dependency_roots = {cargo_registry()};
  }

  sfs::path ws_root() const { return root_.path() / "ws"; }
  sfs::path cargo_registry() const { return root_.path() / "cargo" / "registry" / "src"; }

  // Hashes the draft into a finished node, stores it and returns the id the hashing gave it.
  // Nothing checks the attrs on the way, and the tests of bad attributes rely on the store
  // accepting them.
  NodeId add_node(const char* kind, json attrs) {
    hypergraph::SchemaRegistry open_world(true);
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{std::nullopt, ws_, *hypergraph::SchemaKind::make(kind), {0, 1}, std::move(attrs), {}, ws_,
                              std::nullopt},
        open_world);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(node);
    EXPECT_TRUE(engine_->workspace_stores.at(ws_)->insert_node(*node));
    return node->id;
  }

  // The edge runs from the crate to the item as its only target. The kind is a parameter so that a
  // test can join the same two nodes by an edge that does not mean ownership.
  void add_owns(const NodeId& crate, const NodeId& item, const char* kind = "tamrow.code.owns") {
    hypergraph::SchemaRegistry open_world(true);
    auto edge = hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{std::nullopt, ws_, *hypergraph::SchemaKind::make(kind), {0, 1}, crate, {item}, json::object(),
                              ws_, std::nullopt},
        open_world);
    ASSERT_TRUE(edge);
    // The insert has to succeed even when the crate id names no stored node: the orphan case below
    // is built that way.
    ASSERT_TRUE(engine_->workspace_stores.at(ws_)->insert_edge(*edge));
  }

  // An item owned by a crate whose workspace root is `root`.
  NodeId crate_item(json item_attrs, json root) {
    const NodeId crate = add_node("tamrow.code.crate", json{{"workspace_root", std::move(root)}});
    const NodeId item = add_node("tamrow.code.fn", std::move(item_attrs));
    add_owns(crate, item);
    return item;
  }

  // Passes options_ as it stands at the call, so a test may change the size cap between two loads.
  EngineResult<std::string> load(const NodeId& item) { return load_item_source_span(*engine_, ws_, item, options_); }

  // For loads that should succeed. An empty excerpt is a valid result, so a failure returns
  // "<error>" instead of "", and the caller's comparison fails as well.
  std::string must_load(const NodeId& item) {
    auto r = load(item);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string("<error>");
  }

  // Declared first and so destroyed last: the directory object outlives the fixture's hold on the
  // engine, whose data root lies inside it.
  tamrow::testing::TempDir root_;
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
  ItemSourceOptions options_;
};

// Lines count from 1 and both ends are included: {2} to {4} gives l2, l3 and l4. Only the first
// number of a position matters, since {3, 7} to {3, 1} still gives the whole of l3. A range that
// selects nothing is an empty excerpt, not an error.
TEST_F(ItemSourceTest, TheSpanLinesAreCutJoinedAndNormalised) {
  struct Case {
    const char* name;
    std::string content;
    json begin, end;
    std::string excerpt;
  };
  const std::string five = "l1\nl2\nl3\nl4\nl5\n";
  const Case cases[] = {
      {"middle", five, {2}, {4}, "l2\nl3\nl4"},
      {"begin 0 is line 1", five, {0}, {2}, "l1\nl2"},
      {"begin equals end", five, {3, 7}, {3, 1}, "l3"},
      {"end clipped, no trailing empty line", five, {4}, {99}, "l4\nl5"},
      {"begin after end", five, {4}, {2}, ""},
      {"begin past the last line", five, {9}, {12}, ""},
      {"CRLF line ends", "a\r\nb\r\nc\r\n", {1}, {3}, "a\nb\nc"},
      {"a lone CR stays", "a\rb\nc\r\r\n", {1}, {2}, "a\rb\nc\r"},
      {"last line without newline", "x\ny", {2}, {2}, "y"},
      {"empty file", "", {1}, {3}, ""},
  };
  for (const auto& c : cases) {
    // The row's index names its file, src/0.rs onwards. The subtraction needs c to be a reference
    // into the array; a copy would have an unrelated address.
    const std::string file = fmt::format("src/{}.rs", &c - cases);
    root_.write("ws/" + file, c.content);
    EXPECT_EQ(must_load(crate_item(span(file, c.begin, c.end), ws_root().string())), c.excerpt) << c.name;
  }
}

TEST_F(ItemSourceTest, RootsWithATrailingSlashAndAbsoluteFilesResolve) {
  root_.write("ws/src/lib.rs", "fn a() {}\nfn b() {}\n");
  EXPECT_EQ(must_load(crate_item(span("src/lib.rs", {2}, {2}), ws_root().string() + "/")), "fn b() {}");
  // An absolute file under the owning crate's root.
  EXPECT_EQ(must_load(crate_item(span((ws_root() / "src/lib.rs").string(), {1}, {1}), ws_root().string())),
            "fn a() {}");
  // A dependency's source needs no crate at all.
  const auto dep = cargo_registry() / "index.crates.io-6f17d22bba15001f" / "serde-1.0.0" / "src" / "lib.rs";
  sfs::create_directories(dep.parent_path());
  // write takes a path relative to the temporary root, so the absolute path is turned back into
  // one. The span below keeps the absolute form, which is what lets it match a dependency root.
  root_.write(sfs::relative(dep, root_.path()).string(), "pub trait Serialize {}\n");
  EXPECT_EQ(must_load(add_node("tamrow.code.trait", span(dep.string(), {1}, {1}))), "pub trait Serialize {}");
}

// Rustdoc names a member's files from the workspace root and those of a
// package outside it (a path dependency elsewhere) from the package's own
// directory, which is all such a package's items may read.
TEST_F(ItemSourceTest, AnItemsFileIsReadFromItsOwnPackage) {
  // Two packages have a src/lib.rs with different text, so resolving from the wrong directory
  // shows up as the wrong function rather than as a missing file.
  root_.write("ws/src/lib.rs", "fn unrelated() {}\n");
  root_.write("ws/crates/a/src/lib.rs", "pub fn in_a() {}\n");
  root_.write("outside/src/lib.rs", "pub fn outside() {}\n");
  const std::string ws = ws_root().string();
  // The workspace_root is the same for every package made here. Only the manifest's directory and
  // the member flag differ, so these alone decide where a relative file is looked up.
  auto package_item = [&](const sfs::path& package, bool member, const std::string& file) {
    const NodeId crate = add_node("tamrow.code.crate", json{{"workspace_root", ws},
                                                            {"manifest_path", (package / "Cargo.toml").string()},
                                                            {"is_workspace_member", member}});
    const NodeId item = add_node("tamrow.code.fn", span(file, {1}, {1}));
    add_owns(crate, item);
    return item;
  };
  EXPECT_EQ(must_load(package_item(root_.path() / "outside", false, "src/lib.rs")), "pub fn outside() {}");
  // A member's path starts at the workspace root. Taken from the package directory it would be
  // crates/a/crates/a/src/lib.rs, which does not exist.
  EXPECT_EQ(must_load(package_item(ws_root() / "crates/a", true, "crates/a/src/lib.rs")), "pub fn in_a() {}");
  EXPECT_EQ(must_load(package_item(ws_root(), true, "src/lib.rs")), "fn unrelated() {}");
  struct Case {
    const char* name;
    sfs::path package;
    bool member;
    std::string file;
  };
  // Both rows name a file that exists and that the workspace's own item has just read, so the
  // refusal comes from the package boundary and not from a failed open.
  const Case refused[] = {
      {"the workspace's file, from outside", root_.path() / "outside", false, "../ws/src/lib.rs"},
      {"the workspace's file by its absolute path", root_.path() / "outside", false, ws + "/src/lib.rs"},
  };
  for (const auto& c : refused) {
    const NodeId item = package_item(c.package, c.member, c.file);
    auto r = load(item);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(),
              fmt::format("bad request: item {} source path outside the indexed workspace", item.to_string()))
        << c.name;
  }
}

TEST_F(ItemSourceTest, UnusableAttributesAndGraphsAreRefusedWithTheirText) {
  root_.write("ws/src/lib.rs", "fn a() {}\n");
  // This crate node is stored. It is joined to an item below only by an edge of another kind, so
  // the expected error concerns the owner and its root is not what fails.
  const NodeId missing_crate = add_node("tamrow.code.crate", json{{"workspace_root", "/nowhere"}});
  // The text is a format string: {} takes the item's id and {c} the crate's. Rows without a crate
  // must not use {c}, because its value is then empty.
  struct Case {
    const char* name;
    json attrs;
    json crate_root;  // null: no crate, no edge
    std::string text;
  };
  // The rows also fix the order of the checks. Those with a bad file, begin or end have no owner
  // either, yet the span error is reported, so the span is checked before the owner is looked up.
  // An empty file name passes the span check and fails only at the owner.
  const Case cases[] = {
      {"no span", json{{"name", "a"}}, nullptr, "bad request: item {} has no span attr"},
      {"attrs not an object", json::array({1}), nullptr, "bad request: item {} has no span attr"},
      {"span not an object", json{{"span", "src/lib.rs"}}, nullptr, "bad request: item {} span.file missing"},
      {"file not text", json{{"span", {{"file", 3}, {"begin", {1}}, {"end", {1}}}}}, nullptr,
       "bad request: item {} span.file missing"},
      {"begin empty", span("src/lib.rs", json::array(), {1}), nullptr, "bad request: item {} span.begin missing"},
      {"begin negative", span("src/lib.rs", {-1}, {1}), nullptr, "bad request: item {} span.begin missing"},
      {"begin fractional", span("src/lib.rs", {1.5}, {1}), nullptr, "bad request: item {} span.begin missing"},
      {"end not an array", span("src/lib.rs", {1}, 1), nullptr, "bad request: item {} span.end missing"},
      {"relative without owner", span("src/lib.rs", {1}, {1}), nullptr,
       "bad request: item {} has no owns-edge from a crate"},
      {"empty file without owner", span("", {1}, {1}), nullptr, "bad request: item {} has no owns-edge from a crate"},
      {"crate root empty", span("src/lib.rs", {1}, {1}), "", "bad request: crate node {c} has empty workspace_root; "
                                                              "cannot resolve relative span file"},
      {"crate root not text", span("src/lib.rs", {1}, {1}), 7, "bad request: crate node {c} has empty workspace_root; "
                                                               "cannot resolve relative span file"},
  };
  for (const auto& c : cases) {
    NodeId item = add_node("tamrow.code.fn", c.attrs);
    std::string crate_text;
    // Null means no crate at all, whereas "" and 7 are stored as the crate's root and must reach
    // the check on workspace_root.
    if (!c.crate_root.is_null()) {
      const NodeId crate = add_node("tamrow.code.crate", json{{"workspace_root", c.crate_root}});
      add_owns(crate, item);
      crate_text = crate.to_string();
    }
    auto r = load(item);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().http_status(), 400u) << c.name;
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.text), item.to_string(), fmt::arg("c", crate_text)))
        << c.name;
  }

  // Only an edge of the ownership kind counts; its crate must exist.
  const NodeId item = add_node("tamrow.code.fn", span("src/lib.rs", {1}, {1}));
  add_owns(missing_crate, item, "tamrow.code.contains");
  auto no_owner = load(item);
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().message(),
            fmt::format("bad request: item {} has no owns-edge from a crate", item.to_string()));
  const NodeId orphan = add_node("tamrow.code.fn", span("src/lib.rs", {1}, {1}));
  // Here the ownership edge is found but leads to no node, which is reported as an unknown
  // document and not as a missing edge.
  add_owns(NodeId::generate(), orphan);
  auto gone = load(orphan);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EngineErrorKind::UnknownDocument);

  // The item is a stored one, so the workspace id is the only thing wrong with this call.
  auto no_ws = load_item_source_span(*engine_, Ulid::generate(), item, options_);
  ASSERT_FALSE(no_ws);
  EXPECT_EQ(no_ws.error().kind(), EngineErrorKind::UnknownWorkspace);
  auto no_item = load(NodeId::generate());
  ASSERT_FALSE(no_item);
  EXPECT_EQ(no_item.error().kind(), EngineErrorKind::UnknownDocument);
}

TEST_F(ItemSourceTest, FilesOutsideTheWorkspaceAndItsDependenciesAreRefused) {
  root_.write("ws/src/lib.rs", "fn a() {}\n");
  root_.write("secret.txt", "not yours\n");
  // A real file is put in the engine's data root, so the refusals below cannot be explained by its
  // absence.
  root_.write("data/daemon.token", "token\n");
  sfs::create_symlink(root_.path() / "secret.txt", ws_root() / "src" / "leak.rs");
  sfs::create_symlink(ws_root() / "src" / "lib.rs", ws_root() / "src" / "alias.rs");  // a final link, even inward
  // Through this link up/secret.txt ends in a regular file, not a link. Looking at the last
  // component alone would let it pass; the directories before it must be resolved too.
  sfs::create_directory_symlink(root_.path(), ws_root() / "up");
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a loader
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((ws_root() / "src" / "pipe.rs").c_str(), 0600), 0);
  // A workspace root that holds the data root does not open the data root.
  const std::string wide_root = root_.path().string();

  struct Case {
    const char* name;
    std::string file;
    std::string root;  // empty: an item without a crate
  };
  // Every row must give the same text, whichever rule stopped it. The data root stays closed even
  // where the crate's root contains it: data/daemon.token does lie under wide_root.
  const Case cases[] = {
      {"the daemon token, absolute", (engine_->data_root / "daemon.token").string(), ""},
      {"the daemon token under a wide root", "data/daemon.token", wide_root},
      {"an absolute file elsewhere, no crate", (root_.path() / "secret.txt").string(), ""},
      {"an absolute file elsewhere, with a crate", (root_.path() / "secret.txt").string(), ws_root().string()},
      {"dot-dot out of the root", "../secret.txt", ws_root().string()},
      {"a final link leaving the root", "src/leak.rs", ws_root().string()},
      {"a final link inside the root", "src/alias.rs", ws_root().string()},
      {"a directory link leaving the root", "up/secret.txt", ws_root().string()},
      {"a FIFO", "src/pipe.rs", ws_root().string()},
      {"a device", "/dev/zero", ""},
  };
  for (const auto& c : cases) {
    // The rows without a root all use absolute paths. A relative one would stop earlier, with the
    // error about the missing owns-edge.
    const NodeId item = c.root.empty() ? add_node("tamrow.code.fn", span(c.file, {1}, {1}))
                                       : crate_item(span(c.file, {1}, {1}), c.root);
    auto r = load(item);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(),
              fmt::format("bad request: item {} source path outside the indexed workspace", item.to_string()))
        << c.name;
  }
}

TEST_F(ItemSourceTest, UnreadableOversizedAndNonUtf8FilesFail) {
  root_.write("ws/src/lib.rs", "fn a() {}\n");
  // The byte e9 followed by a newline is not valid UTF-8. The file has 8 bytes, under the cap set
  // next, so its failure is about encoding and not size.
  root_.write("ws/src/latin1.rs", "// caf\xe9\n");
  options_.max_file_bytes = 10;
  EXPECT_EQ(must_load(crate_item(span("src/lib.rs", {1}, {1}), ws_root().string())), "fn a() {}");  // 10 bytes
  root_.write("ws/src/big.rs", "fn ab() {}\n");
  const NodeId big = crate_item(span("src/big.rs", {1}, {1}), ws_root().string());
  auto too_large = load(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            fmt::format("bad request: item {} source file too large: 11 bytes, over the cap of 10", big.to_string()));

  struct Case {
    const char* name;
    std::string file;
  };
  // These paths stay within the root, so they fail as I/O errors with status 500, unlike the 400
  // for a path that is not allowed. With an owner present, an empty name resolves to the root
  // directory itself, which cannot be read as a file.
  const Case io_cases[] = {{"not UTF-8", "src/latin1.rs"}, {"missing", "src/none.rs"}, {"empty file: the root", ""}};
  for (const auto& c : io_cases) {
    auto r = load(crate_item(span(c.file, {1}, {1}), ws_root().string()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::Io) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().http_status(), 500u) << c.name;
  }
}

TEST(ItemSourceOptionsTest, TheCapAndCargoDirectoriesComeFromTheEnvironment) {
  tamrow::testing::TempDir home;
  // The toolchain's name appears nowhere in the environment, so it has to be found by listing this
  // directory.
  sfs::create_directories(home.path() / "rustup" / "toolchains" / "stable-x86_64" / "lib");
  ::setenv("CARGO_HOME", (home.path() / "cargo").c_str(), 1);
  ::setenv("RUSTUP_HOME", (home.path() / "rustup").c_str(), 1);
  ::setenv("TAMROW_ITEM_SOURCE_MAX_BYTES", "1234", 1);
  ItemSourceOptions o = item_source_options_from_env();
  EXPECT_EQ(o.max_file_bytes, 1234u);
  // The comparison covers order as well as content. Neither the Cargo directories nor rustlib/src
  // under the toolchain were created, so a root is listed without having to exist.
  const std::vector<sfs::path> roots = {home.path() / "cargo" / "registry" / "src",
                                        home.path() / "cargo" / "git" / "checkouts",
                                        home.path() / "rustup" / "toolchains" / "stable-x86_64" / "lib" / "rustlib" / "src",
                                        "/usr/lib/rustlib/src"};
  EXPECT_EQ(o.dependency_roots, roots);
  ::setenv("TAMROW_ITEM_SOURCE_MAX_BYTES", "12k", 1);
  // The environment is read anew on each call. A number with trailing text is rejected as a whole:
  // "12k" gives the default cap, not 12.
  EXPECT_EQ(item_source_options_from_env().max_file_bytes, kItemSourceMaxFileBytes);
  ::unsetenv("TAMROW_ITEM_SOURCE_MAX_BYTES");
  ::unsetenv("CARGO_HOME");
  ::unsetenv("RUSTUP_HOME");
}

}  // namespace
}  // namespace tamrow::daemon

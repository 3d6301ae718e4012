/*
 * Builds what the indexer tests run on: graph stores filled by hand, copies of fixture workspaces,
 * and a fake Rust toolchain made of shell scripts. The scripts are steered by files in a control
 * directory: a test puts a file there for a package, the fake cargo acts on it when run, and a log
 * records which packages were asked for. Most helpers report trouble as non-fatal gtest failures,
 * so a test goes on after one.
 */
#include "rust-indexer/support.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "hypergraph-core/registry.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/link.hpp"
#include "rust-indexer/walk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tamrow::testing::rust {

namespace fsys = std::filesystem;

fsys::path fixture_dir() { return fsys::path(TAMROW_SOURCE_DIR) / "tests/rust-indexer/fixtures"; }

// A fixture that cannot be read marks the test as failed and gives an empty string.
std::string read_fixture(const std::string& name) {
  auto text = fs::read_file(fixture_dir() / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : std::string();
}

// Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
// allow. The sidecar is written only when a path for it is given.
HandStore::HandStore(const fsys::path& path, const fsys::path& sidecar) {
  auto graph = rust_indexer::create_or_open_graph(path);
  EXPECT_TRUE(graph.has_value()) << (graph ? "" : graph.error().message());
  if (graph) store.graph = std::move(*graph);
  store.workspace_id = ids::Ulid::generate();
  store.file = path;
  if (!sidecar.empty()) {
    EXPECT_TRUE(rust_indexer::write_workspace_id_sidecar(sidecar, store.workspace_id));
  }
}

hypergraph::NodeId HandStore::add(std::string_view kind, nlohmann::json attrs) {
  using namespace rust_indexer;
  // The counter goes into the id, so two nodes with equal attributes still differ. The id must be
  // taken before the next statement moves `attrs` away.
  const hypergraph::NodeId id = code_node_id(std::to_string(counter++), attrs);
  hypergraph::NodeDraft d{id, store.workspace_id, static_kind(kind), kCodeSchemaVersion, std::move(attrs), {}, creator,
                          std::nullopt};
  auto node = hypergraph::hash_node_content(std::move(d), hypergraph::SchemaRegistry(true));
  EXPECT_TRUE(node.has_value());
  if (node) {
    EXPECT_TRUE(store.graph->insert_node(*node));
  }
  return id;
}

hypergraph::NodeId HandStore::item(std::string_view kind, const std::string& name, const std::string& file,
                                   std::uint64_t line) {
  return add(kind, {{"name", name}, {"span", {{"file", file}, {"begin", {line, 0}}}}});
}

void HandStore::edge(std::string_view kind, hypergraph::NodeId source, std::vector<hypergraph::NodeId> targets,
                     nlohmann::json attrs) {
  using namespace rust_indexer;
  // The id comes from the source, the kind and the first target only; further targets do not
  // change it. Braced initializers run left to right, so `targets` is read here before it is moved
  // below. An empty list makes `at(0)` throw.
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
  EXPECT_TRUE(e.has_value());
  if (e) {
    EXPECT_TRUE(store.graph->insert_edge(*e));
  }
}

fsys::path copy_fixture_workspace(const fsys::path& dir) {
  // Both trees keep their places side by side, so a relative path such as `../outside` means the
  // same in the copy. Existing files are not overwritten: a second copy into the same `dir`
  // throws.
  fsys::copy(fixture_dir() / "ws", dir / "ws", fsys::copy_options::recursive);
  fsys::copy(fixture_dir() / "outside", dir / "outside", fsys::copy_options::recursive);
  return dir / "ws";
}

fsys::path copy_deps_workspace(const fsys::path& dir) {
  fsys::copy(fixture_dir() / "deps" / "ws", dir / "ws", fsys::copy_options::recursive);
  fsys::copy(fixture_dir() / "deps" / "local", dir / "local", fsys::copy_options::recursive);
  return dir / "ws";
}

FakeToolchain::FakeToolchain() {
  const std::string ctl = control_.path().string();
  // Answers just the two ways of asking for cargo's path and fails on others. The spaces around
  // the path make the caller trim it.
  bin_.add("rustup",
           "#!/bin/sh\n"
           "case \"$*\" in\n"
           "  'which --toolchain nightly cargo'|'which cargo') echo '  " + (bin_.dir() / "cargo").string() + "  '; exit 0;;\n"
           "esac\n"
           "exit 1\n");
  // `metadata` goes to the real cargo, offline. `rustdoc` must come with exactly the 12 expected
  // arguments and the right environment, or it exits with 3, apart from the 101 of a staged
  // failure. The package is logged before anything else happens, so a hanging call is counted too.
  // Then `.hang` wins over `.fail`, and `.fail` over `.json`. Dashes become underscores in the
  // output name: `my-pkg` gives `doc/my_pkg.json`. With no control file it exits with 0 and writes
  // no JSON.
  bin_.add("cargo",
           "#!/bin/sh\n"
           "ctl='" + ctl + "'\n"
           "case \"$1\" in\n"
           "  metadata) shift; exec /usr/bin/cargo metadata --offline \"$@\";;\n"
           "  rustdoc) ;;\n"
           "  *) echo \"fake cargo: unexpected $*\" >&2; exit 2;;\n"
           "esac\n"
           "if [ $# -ne 12 ] || [ \"$2\" != --manifest-path ] || [ \"$4\" != -p ] || [ \"$6\" != --lib ] ||\n"
           "   [ \"$7\" != -- ] || [ \"$8\" != -Z ] || [ \"$9\" != unstable-options ] || [ \"${10}\" != --output-format ] ||\n"
           "   [ \"${11}\" != json ] || [ \"${12}\" != --document-private-items ]; then\n"
           "  echo \"fake cargo: bad arguments: $*\" >&2; exit 3\n"
           "fi\n"
           "[ -n \"$CARGO_TARGET_DIR\" ] || { echo 'fake cargo: no target directory' >&2; exit 3; }\n"
           "[ \"$RUSTUP_TOOLCHAIN\" = nightly ] || { echo 'fake cargo: wrong channel' >&2; exit 3; }\n"
           "pkg=\"$5\"; crate=$(echo \"$pkg\" | tr - _)\n"
           "echo \"$pkg\" >> \"$ctl/calls.log\"\n"
           "[ -f \"$ctl/$pkg.hang\" ] && exec sleep 600\n"
           "if [ -f \"$ctl/$pkg.fail\" ]; then cat \"$ctl/$pkg.fail\" >&2; exit 101; fi\n"
           "if [ -f \"$ctl/$pkg.json\" ]; then mkdir -p \"$CARGO_TARGET_DIR/doc\" && cp \"$ctl/$pkg.json\" \"$CARGO_TARGET_DIR/doc/$crate.json\"; fi\n"
           "exit 0\n");
}

void FakeToolchain::document(const std::string& package, const std::string& fixture_name) const {
  // A leftover `.hang` or `.fail` would win over the new `.json`, and `copy_file` throws if the
  // target exists.
  clear(package);
  fsys::copy_file(fixture_dir() / fixture_name, control() / (package + ".json"));
}
void FakeToolchain::fail(const std::string& package, const std::string& stderr_text) const {
  clear(package);
  std::ofstream(control() / (package + ".fail")) << stderr_text;
}
void FakeToolchain::hang(const std::string& package) const {
  clear(package);
  // The script tests only that the file exists, so it stays empty. The sleep lasts 600 seconds,
  // and `exec` puts it in the shell's own process, so killing that process ends it.
  std::ofstream(control() / (package + ".hang")) << "";
}
void FakeToolchain::clear(const std::string& package) const {
  // Removing a file that is not there is no error, so a package never set up can be cleared. The
  // call log is kept.
  for (const char* ext : {".json", ".fail", ".hang"}) fsys::remove(control() / (package + ext));
}
// One package name per line in call order; empty before the first `rustdoc` call, when there is no
// log yet.
std::string FakeToolchain::calls() const {
  auto text = fs::read_file(control() / "calls.log");
  return text ? *text : std::string();
}

// Looks at the fixed path the fake cargo uses for `metadata`, not at PATH.
bool real_cargo_available() { return fsys::exists("/usr/bin/cargo"); }

std::string b3sum_hex(std::string_view data) {
  proc::RunOptions o;
  o.argv = {"b3sum", "--no-names"};
  // The data goes in through standard input byte for byte, so no line end or file name gets into
  // the hash or the output.
  o.stdin_mode = proc::Input::Bytes;
  o.stdin_data = std::string(data);
  o.timeout = std::chrono::seconds(30);
  auto r = proc::run(o);
  EXPECT_TRUE(r && r->success()) << "b3sum must be installed";
  if (!r || !r->success()) return {};
  // Keeps the 64 hex digits of the 32-byte digest and drops the line end after them.
  return r->out.substr(0, 64);
}

}  // namespace tamrow::testing::rust

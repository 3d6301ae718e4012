// The Rust code routes of a real tamrow-daemon, spoken to by curl on its
// Unix socket: a fixture Cargo workspace indexed through POST .../code
// (Debian's cargo offline, the indexer tests' fake nightly rustdoc, a fake
// ML worker behind `uv` for the embeddings), then read back through the
// query, crate and item routes; the refusals of each route.

#include "daemon/daemon_child.hpp"
#include "rust-indexer/support.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <fstream>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using daemon_child::DaemonChild;
using json = nlohmann::ordered_json;

// Stands in for the embedding worker, one JSON line in and one out, flushed at once because a pipe
// would otherwise be buffered and leave the daemon waiting. Each vector has 3 + 381 = 384 numbers,
// matching dim. The third is the text's place in its request, so texts 0 and 1 get different
// vectors; the count starts again with the next request.
constexpr const char* kFakeEmbedder = R"(#!/usr/bin/env python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    if req["method"] == "embed_text":
        n = len(req["params"]["texts"])
        result = {"embeddings": [[0.5, 0.1, float(i)] + [0.0] * 381 for i in range(n)], "model": "fixture-embedder", "dim": 384}
    elif req["method"] == "warm":
        result = {"warmed_ms": {}}
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

// Every test has a daemon, a Cargo workspace and a fake toolchain of its own, and ends by checking
// that the daemon shuts down with status 0.
class CodeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but GoogleTest still calls
    // TearDown, with daemon_ empty.
    if (!rust::real_cargo_available()) GTEST_SKIP() << "Debian's cargo is not installed";
    cargo_ws_ = rust::copy_deps_workspace(t_.path());
    // The spans of the geo_lib document name src/lib.rs of the workspace root.
    t_.write("ws/src/lib.rs", "// line 1\n\n\n\n\n\n\n\n#[deprecated]\npub fn load() {}\n// line 11\n");
    // One rustdoc document for each crate the test expects to be indexed.
    fake_.document("app", "geo_lib.json");
    fake_.document("helper", "macros.json");
    fake_.document("local-dep", "broken.json");
    sfs::create_directories(t_.path() / "rustup" / "toolchains" / "nightly-x86_64-unknown-linux-gnu");
    const auto uv = bin_.add("uv", kFakeEmbedder);
    // The PATH has to be changed before the daemon starts, since a process gets its environment at
    // launch.
    h_.prepend_path(fake_.bin());
    daemon_.emplace(h_, std::vector<std::string>{},
                    std::vector<std::pair<std::string, std::string>>{{"TAMROW_UV_BIN", uv.string()},
                                                                     {"CARGO_NET_OFFLINE", "true"},
                                                                     {"RUSTUP_HOME", (t_.path() / "rustup").string()}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log();
    socket_ = h_.root() / "daemon.sock";
  }
  void TearDown() override {
    // Empty when SetUp skipped the test before starting a daemon.
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0) << daemon_->log();
  }

  // curl connects to the socket, so the host "d" in the URLs only fills the place that a URL
  // requires.
  daemon_child::Reply call(std::vector<std::string> args) {
    args.insert(args.begin(), {"--unix-socket", socket_.string()});
    return daemon_child::curl(args);
  }
  daemon_child::Reply get(const std::string& path) { return call({"http://d" + path}); }
  // The body goes through a file so that bytes such as 0xff arrive unchanged, and --data-binary
  // keeps its newlines. The stream is a temporary, closed at the end of its statement and so
  // before curl reads the file. The empty "Expect:" header keeps curl from asking for a 100
  // Continue first.
  daemon_child::Reply post(const std::string& path, const std::string& body, const std::string& type) {
    const auto file = t_.path() / ("body" + std::to_string(++bodies_));
    std::ofstream(file, std::ios::binary) << body;
    return call({"-H", "content-type: " + type, "-H", "Expect:", "--data-binary", "@" + file.string(), "http://d" + path});
  }
  std::string new_workspace() {
    auto r = call({"-X", "POST", "http://d/workspaces"});
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // Gives a discarded value instead of throwing on a body that is not JSON. The ordered type keeps
  // the members as the daemon wrote them, which the test of the ingest reply's keys relies on.
  static json parse(const daemon_child::Reply& r) { return json::parse(r.body, nullptr, false); }

  Harness h_;
  TempDir t_;
  rust::FakeToolchain fake_;
  FakeBin bin_;
  sfs::path cargo_ws_, socket_;
  // Optional because a skipped test never starts it. As it is declared after the directories and
  // the toolchain, it is destroyed before them.
  std::optional<DaemonChild> daemon_;
  int bodies_ = 0;
};

std::string rust_lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Carries one function through all the routes: the query gives its id, the crate's item list has
// to contain that id, and the item routes then find it by id and by path and return its source.
TEST_F(CodeRoutes, IndexQueryAndBrowseAWorkspace) {
  const std::string ws = new_workspace();
  const std::string manifest = (cargo_ws_ / "Cargo.toml").string();
  // Dumping the path through json quotes and escapes it; the doubled braces are fmt's way of
  // writing a single one.
  auto ingested = post("/workspaces/" + ws + "/code",
                       fmt::format(R"({{"manifest_path":{},"include_path_deps":true}})", json(manifest).dump()),
                       "application/json");
  ASSERT_EQ(ingested.status, 201) << ingested.body << daemon_->log();
  const json counts = parse(ingested);
  std::vector<std::string> keys;
  for (const auto& [k, _] : counts.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"crates_indexed", "duration_ms", "edges", "items"}));
  EXPECT_EQ(counts["crates_indexed"], 3);

  // The query: the deprecated function.
  auto q = post("/workspaces/" + ws + "/query", R"(items where kind = "fn" and has_attr "deprecated")", "text/plain");
  ASSERT_EQ(q.status, 200) << q.body;
  const json ids = parse(q);
  // Has to be fatal, because ids[0] on an empty constant array is undefined.
  ASSERT_EQ(ids.size(), 1u) << q.body;
  const std::string load = ids[0];
  EXPECT_EQ(q.body, "[\"" + load + "\"]");
  // Crates have just been indexed, yet the query does not give them as items; they are read
  // through the crates route below.
  EXPECT_EQ(post("/workspaces/" + ws + "/query", R"(items where kind = "crate")", "text/plain").body, "[]");

  // The crates, then app's functions.
  auto crates = get("/workspaces/" + ws + "/crates");
  ASSERT_EQ(crates.status, 200);
  std::string app_id;
  for (const auto& c : parse(crates)) {
    if (c["name"] == "app") app_id = c["id"];
    if (c["name"] == "local-dep") {
      EXPECT_EQ(c["is_path_dep"], true);
    }
  }
  // Stops here if app was not listed, since an empty id would turn the next URL into a different
  // path.
  ASSERT_FALSE(app_id.empty()) << crates.body;
  auto fns = get("/workspaces/" + ws + "/crates/" + app_id + "/items?kind=fn");
  ASSERT_EQ(fns.status, 200);
  bool listed = false;
  for (const auto& row : parse(fns)) {
    EXPECT_EQ(row["kind"], "tamrow.code.fn");
    listed = listed || row["id"] == load;
  }
  EXPECT_TRUE(listed) << fns.body;
  // A visibility that matches nothing gives an empty list, not a refusal.
  EXPECT_EQ(get("/workspaces/" + ws + "/crates/" + app_id + "/items?kind=fn&visibility=nobody").body, "[]");

  // The item by id (in lower case), by path, and its source.
  auto item = get("/workspaces/" + ws + "/items/" + rust_lower(load));
  ASSERT_EQ(item.status, 200) << item.body;
  const json detail = parse(item);
  // Asked for in lower case, the item still answers with its id as the query printed it.
  EXPECT_EQ(detail["id"], load);
  EXPECT_EQ(detail["attrs"]["deprecated"], true);
  const std::string path = detail["attrs"]["canonical_path"];
  auto by_path = get("/workspaces/" + ws + "/items/by-path/" + path);
  ASSERT_EQ(by_path.status, 200) << by_path.body;
  EXPECT_EQ(parse(by_path)["id"], load);
  auto source = get("/workspaces/" + ws + "/items/" + load + "/source");
  EXPECT_EQ(source.status, 200) << source.body;
  EXPECT_EQ(source.body, "#[deprecated]\npub fn load() {}\n// line 11");
}

// Ids are checked for their form before anything is looked up: an unknown workspace with the item
// id "y" gives 400 for the item, not 404. An unknown crate gives an empty list, while an unknown
// item gives 404.
TEST_F(CodeRoutes, RefusalsOfTheRoutes) {
  const std::string ws = new_workspace();
  // In lower case, while the replies name it in upper case: the daemon prints the parsed id, not
  // the text it was sent.
  const std::string unknown = "01arz3ndektsv4rrffq69g5fav";
  struct Case {
    daemon_child::Reply reply;
    int status;
    std::string body;
  };
  // The requests run while this list is built, in the order written, so all replies are in before
  // the first check. Positions count from 0: in "items where kind = 1" the 1 is at 19, and the bad
  // byte after "items " is at 6. A ULID has 26 characters, so the one of 25 fails by length and
  // the one with a U by its alphabet.
  const std::vector<Case> cases = {
      {post("/workspaces/" + ws + "/query", "items where kind = 1", "text/plain"), 400,
       R"({"error":"bad request: query: unexpected character '1' at position 19"})"},
      {post("/workspaces/" + ws + "/query", "", "text/plain"), 400, R"({"error":"bad request: query: empty query"})"},
      {post("/workspaces/0123456789012345678901234/query", "items", "text/plain"), 400,
       R"({"error":"bad request: workspace id: invalid ULID: invalid length"})"},
      {post("/workspaces/" + unknown + "/query", R"(items where kind = "crate")", "text/plain"), 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {post("/workspaces/" + ws + "/query", "items \xff", "text/plain"), 400,
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index 6"},
      {post("/workspaces/" + ws + "/code", R"({"manifest_path":"ws/Cargo.toml"})", "application/json"), 400,
       R"({"error":"bad request: manifest_path \"ws/Cargo.toml\" is not an absolute path"})"},
      {post("/workspaces/" + unknown + "/code", R"({"manifest_path":"/nowhere/Cargo.toml"})", "application/json"), 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {get("/workspaces/" + ws + "/crates"), 200, "[]"},
      {get("/workspaces/" + ws + "/crates/" + unknown + "/items"), 200, "[]"},
      {get("/workspaces/" + ws + "/crates/" + unknown + "/items?kind=fn&kind=struct"), 400,
       "Failed to deserialize query string: duplicate field `kind`"},
      {get("/workspaces/" + ws + "/crates/0U23456789012345678901234Z/items"), 400,
       R"({"error":"bad request: crate id: invalid ULID: invalid character"})"},
      {get("/workspaces/" + ws + "/items/" + unknown), 404, R"({"error":"document not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {get("/workspaces/x/items/y"), 400, R"({"error":"bad request: workspace id: invalid ULID: invalid length"})"},
      {get("/workspaces/" + unknown + "/items/y"), 400, R"({"error":"bad request: item id: invalid ULID: invalid length"})"},
      {get("/workspaces/" + ws + "/items/by-path/a%2Fb%3A%3Ac"), 404,
       R"({"error":"document not found: no item with canonical_path=a/b::c"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].reply.status, cases[i].status) << i << ": " << cases[i].reply.body;
    EXPECT_EQ(cases[i].reply.body, cases[i].body) << i;
  }
  // Neither refused ingest got as far as running the toolchain.
  EXPECT_EQ(fake_.calls(), "");
}

}  // namespace
}  // namespace tamrow::testing

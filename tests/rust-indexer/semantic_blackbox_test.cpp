// Runs of the built `tamrow rust semantic-search` against a code store
// written through the indexer's own library and a fake ML worker: a Python
// script started through a fake `uv` that answers each text with a
// 384-value vector made from its words and logs how many texts each request
// carried.
#include "base/files.hpp"
#include "base/json_value.hpp"
#include "retrieval/dense.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/semantic.hpp"
#include "rust-indexer/support.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using testing::Harness;
using testing::HarnessRun;

// Each word adds 1 to the coordinate its digest picks; the vector is then
// made of unit length. FAKE_ML_DIM changes the length of every vector and
// FAKE_ML_EMPTY=1 answers every request with no vectors.
constexpr const char* kFakeWorker = R"PY(
import hashlib, json, math, os, re, sys
log = os.environ["FAKE_ML_LOG"]
dim = int(os.environ.get("FAKE_ML_DIM", "384"))
empty = os.environ.get("FAKE_ML_EMPTY") == "1"
def vector(text):
    v = [0.0] * dim
    for w in re.findall(r"[a-z0-9]+", text.lower()):
        v[int(hashlib.sha256(w.encode()).hexdigest(), 16) % dim] += 1.0
    n = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / n for x in v]
for line in sys.stdin:
    req = json.loads(line)
    texts = req["params"]["texts"]
    with open(log, "a") as f:
        f.write("%d\n" % len(texts))
    embeddings = [] if empty else [vector(t) for t in texts]
    sys.stdout.write(json.dumps({"id": req["id"], "result": {"embeddings": embeddings, "model": "fake", "dim": dim}}) + "\n")
    sys.stdout.flush()
)PY";

struct Workspace {
  testing::TempDir tmp;
  fsys::path ws = tmp.path() / "ws";
  testing::FakeBin bin;
  Harness h;
  CodeStorePaths paths;
  std::unique_ptr<testing::rust::HandStore> hs;

  Workspace() {
    fsys::create_directories(ws / "src");
    EXPECT_TRUE(fs::write_file_atomic(ws / "Cargo.toml", "[package]\nname = \"ws\"\n"));
    bin.add("worker.py", std::string("#!/usr/bin/python3\n") + kFakeWorker);
    const auto uv = bin.add("uv", "#!/bin/sh\nexec /usr/bin/python3 \"" + (bin.dir() / "worker.py").native() + "\"\n");
    fsys::create_directories(tmp.path() / "worker-crate");
    h.set_env("TAMROW_UV_BIN", uv.native());
    h.set_env("TAMROW_ML_WORKER_CRATE", (tmp.path() / "worker-crate").native());
    h.set_env("FAKE_ML_LOG", log_path().native());
    paths = code_store_paths(h.root(), ws);
    fsys::create_directories(paths.dir);
    hs = std::make_unique<testing::rust::HandStore>(paths.store, paths.sidecar);
  }
  fsys::path log_path() const { return tmp.path() / "calls.log"; }
  fsys::path base() const { return semantic_base_path(paths); }
  void item(std::string_view kind, const std::string& name, const std::string& summary, const std::string& doc = "") {
    const auto id = hs->add(kind, {{"name", name},
                                   {"signature_summary", summary},
                                   {"canonical_path", "ws::" + name},
                                   {"span", {{"file", "src/lib.rs"}, {"begin", {hs->counter, 0}}}}});
    if (!doc.empty()) hs->edge(kind::has_doc, id, {hs->add(kind::doc_block, {{"text", doc}})});
  }
  // The number of texts of each request since the last call.
  std::string calls() {
    auto text = fs::read_file(log_path());
    std::error_code ignored;
    fsys::remove(log_path(), ignored);
    return text ? *text : std::string();
  }
  proc::RunResult search(std::vector<std::string> extra = {},
                         std::vector<std::pair<std::string, std::string>> env = {}) const {
    HarnessRun run{{"rust", "semantic-search", "parse a config file", "--workspace", ws.native()}};
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    run.env = std::move(env);
    return h.run(run);
  }
};

void add_fixture_items(Workspace& w) {
  w.item(kind::fn, "parse_config", "fn parse_config(text: &str) -> Config", "Parse a config file from its text.");
  w.item(kind::fn, "render", "fn render(c: &Config) -> String", "Render the report.");
  w.item(kind::struct_, "Config", "struct Config", "The settings read from a config file.");
  w.item(kind::enum_, "Shape", "enum Shape", "A geometric shape.");
  w.item(kind::fn, "area", "fn area(s: &Shape) -> f64", "The area of a shape.");
}

TEST(RustSemanticSearchCommand, FirstRunEmbedsSecondReusesChangedWorkspaceRebuilds) {
  Workspace w;
  add_fixture_items(w);

  auto first = w.search({"--k", "2"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(w.calls(), "5\n1\n");
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')),
            "SCORE   NAME                                     KIND                   FILE:LINE");
  const auto rows = first.out.substr(first.out.find('\n') + 98);
  EXPECT_NE(rows.find(" parse_config "), std::string::npos) << first.out;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << first.out;
  auto meta = fs::read_file(semantic_meta_path(w.base()));
  ASSERT_TRUE(meta);
  auto read = read_index_meta(*meta);
  ASSERT_TRUE(read) << *meta;
  EXPECT_EQ(read->model_name, "all-MiniLM-L6-v2");
  EXPECT_EQ(read->count, 5u);
  EXPECT_EQ(read->digest.size(), 64u) << "the digest of the items' content";

  auto second = w.search({"--k", "2"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(w.calls(), "1\n");
  EXPECT_EQ(second.out, first.out);

  // One more item: the count no longer matches and everything is embedded again.
  w.item(kind::trait, "Parser", "trait Parser", "Parses config text.");
  auto third = w.search({"--format", "json", "--k", "1"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(w.calls(), "6\n1\n");
  auto hits = json::parse(third.out);
  ASSERT_TRUE(hits) << third.out;
  ASSERT_EQ(hits->size(), 1u);
  // Members in the order id, kind, name, file, line, score.
  std::size_t at = 0;
  for (const char* key : {"\"id\": ", "\"kind\": ", "\"name\": ", "\"file\": ", "\"line\": ", "\"score\": "}) {
    const auto found = third.out.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << third.out;
    at = found;
  }
  EXPECT_EQ((*hits)[0]["kind"], "tamrow.code.fn");
  EXPECT_TRUE((*hits)[0]["score"].is_number());

  // The vector files of the last build are gone (a crash before the meta
  // file, or a user's clean-up): rebuilt, never reused.
  ASSERT_TRUE(fsys::remove(retrieval::dense_vectors_path(w.base())));
  ASSERT_EQ(w.search().exit_code, 0);
  EXPECT_EQ(w.calls(), "6\n1\n");
}

TEST(RustSemanticSearchCommand, HitCountsAndKinds) {
  Workspace w;
  for (int i = 0; i < 130; ++i)
    w.item(i % 2 == 0 ? kind::fn : kind::struct_, "item" + std::to_string(i), "config parse item " + std::to_string(i));
  auto count_rows = [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') - 2; };
  struct Case {
    std::vector<std::string> args;
    long rows;
  } cases[] = {
      {{"--k", "0"}, 1},
      {{"--k", "500"}, 100},
      {{}, 10},
      {{"--k", "7", "--kind", "struct"}, 7},
  };
  for (const auto& c : cases) {
    auto r = w.search(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_rows(r.out), c.rows) << r.out;
  }
  EXPECT_EQ(w.calls(), "64\n64\n2\n1\n1\n1\n1\n");
  auto structs = w.search({"--kind", "struct", "--format", "json"});
  ASSERT_EQ(structs.exit_code, 0) << structs.err;
  auto hits = json::parse(structs.out);
  ASSERT_TRUE(hits);
  for (const auto& hit : *hits) EXPECT_EQ(hit["kind"], "tamrow.code.struct");

  auto bad = w.search({"--kind", "nodots"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("nodots"), std::string::npos) << bad.err;
}

TEST(RustSemanticSearchCommand, WorkerFailuresEndTheCommand) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  } cases[] = {
      {{{"FAKE_ML_DIM", "768"}}, "embedding dim mismatch: expected 384, got 768"},
      {{{"FAKE_ML_EMPTY", "1"}}, "embedder returned 0 vectors for"},
      {{{"TAMROW_UV_BIN", "/nonexistent/uv"}}, "failed to spawn ml worker at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Workspace w;
    add_fixture_items(w);
    auto r = w.search({}, c.env);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    if (c.error.find("dim") != std::string::npos) {
      EXPECT_FALSE(fsys::exists(semantic_meta_path(w.base())));
    }
  }
}

// The id map cannot be written (a directory stands in its place): the
// command fails with the cause and leaves no meta file, so nothing vouches
// for an index that is not on disk.
TEST(RustSemanticSearchCommand, AFailedIndexWriteLeavesNoMetaFile) {
  Workspace w;
  add_fixture_items(w);
  ASSERT_EQ(w.search().exit_code, 0);
  ASSERT_TRUE(fsys::exists(semantic_meta_path(w.base())));
  w.item(kind::fn, "extra", "fn extra()");  // forces a rebuild
  ASSERT_TRUE(fsys::remove(retrieval::dense_idmap_path(w.base())));
  fsys::create_directories(retrieval::dense_idmap_path(w.base()) / "blocker");
  auto r = w.search();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("semantic index error: io: write id map"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fsys::exists(semantic_meta_path(w.base())));

  // Once the path is free again the next search builds and answers.
  fsys::remove_all(retrieval::dense_idmap_path(w.base()));
  auto again = w.search();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(fsys::exists(semantic_meta_path(w.base())));
}

TEST(RustSemanticSearchCommand, NoIndexYet) {
  Workspace w;
  fsys::remove(w.paths.store);
  auto r = w.search();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("rust index"), std::string::npos) << r.err;
  EXPECT_EQ(w.calls(), "");  // the worker was never started
}

}  // namespace
}  // namespace tamrow::rust_indexer

// The engine's workspace registry and rehydration, its errors, the node
// text helpers and the ML worker's warm-up and entailment scoring, in
// process over a temporary data root.
#include "base/text.hpp"
#include "base/time.hpp"
#include "compose/layers/log_capture.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "daemon/ops/index_writer.hpp"
#include "daemon/ops/lru.hpp"
#include "daemon/ops/ml_ops.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/render.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/route_call.hpp"
#include "daemon/routes/routes.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/ml_worker.hpp"
#include "paths/workspace.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "support/descriptors.hpp"
#include "support/fake_exe.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <map>
#include <limits>
#include <sys/stat.h>
#include <tuple>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using hypergraph::Ulid;
using testing::FakeBin;
using testing::TempDir;

// Exercises the engine over temporary data roots: which workspace files it serves, how their text
// reaches the retrieval index, and how errors, descriptor shortage and ML worker replies come out.
// The rehydration tests share one path: make_node() and write_workspace() put a graph file on
// disk, engine_with() opens an engine on that root, rehydrate_workspaces() registers the files and
// brings the index in line, and workspace_units() and the embedder's counters show what was done.
// A restart is played by letting one engine go before the next opens on the same root, because the
// index has a single writer lock. The worker tests talk to a shell script that logs each request.
hypergraph::Node make_node(const Ulid& ws, const char* kind, nlohmann::json attrs) {
  // The tests lean on this registry taking attributes of odd shape, such as a number for text in
  // the node text cases further down.
  hypergraph::SchemaRegistry open_world(true);
  hypergraph::NodeDraft draft{.id = std::nullopt,
                              .workspace_id = ws,
                              .kind = *hypergraph::SchemaKind::make(kind),
                              .schema_version = {0, 1},
                              .attrs = std::move(attrs),
                              .i18n = {},
                              .created_by = ws,
                              .created_at = std::nullopt};
  return *hypergraph::hash_node_content(std::move(draft), open_world);
}

// Writes a workspace file holding `nodes` (made by make_node).
void write_workspace(const sfs::path& root, const Ulid& ws, const std::vector<hypergraph::Node>& nodes) {
  // Works on a new root and on one in use: a later test calls this again for an existing
  // workspace, and the new claim joins the nodes already in the file.
  sfs::create_directories(root / "workspaces");
  auto store = paths::open_workspace_db(root / "workspaces" / (ws.to_string() + ".sqlite"));
  // An ASSERT in a helper returns from the helper alone; the calling test goes on after the
  // failure is recorded.
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE((*store)->insert_nodes_ignoring_existing(nodes));
}

// A null embedder is a case of its own. With embedder_resolved set, it stands for an in-process
// embedder that failed to load, which leaves embedding to the ML worker. The check is an EXPECT
// because ASSERT does not compile in a function that returns a value.
std::shared_ptr<Engine> engine_with(const sfs::path& root, std::shared_ptr<ml::Embedder> embedder) {
  auto engine = new_engine(root, root / "no-pdf-worker", std::nullopt);
  EXPECT_TRUE(engine) << engine.error().message();
  (*engine)->embedder = std::move(embedder);
  (*engine)->embedder_resolved = true;
  return *engine;
}

// Counts units in the registry, not nodes in the graph, so a gap between what a workspace holds
// and what is indexed shows as a different number.
std::uint64_t workspace_units(Engine& engine, const Ulid& ws) {
  rag::UnitFilter f;
  f.corpus = rag::Corpus::Workspace;
  f.project = ws.to_string();
  auto ids = rag::select_unit_ids(*engine.rag->registry, f);
  EXPECT_TRUE(ids) << ids.error().message();
  return ids ? ids->size() : 0;
}

// Fixed ids make file names and messages predictable. They differ in the last character alone.
const Ulid kWsA = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T8");
const Ulid kWsB = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T9");

// Rehydration has to pick the two readable workspace files out of a directory that also holds
// stray and damaged ones. Of the four nodes in the first workspace, two have text to index.
TEST(DaemonWorkspaces, RehydrationRegistersWorkspaceFilesAndIndexesTheirText) {
  TempDir root;
  write_workspace(root.path(), kWsA,
                  {make_node(kWsA, "tamrow.claim.assertion", {{"text", "Heat kernels decay"}}),
                   make_node(kWsA, "tamrow.code.fn", {{"canonical_path", "crate::heat"}, {"signature_summary", "fn heat()"}}),
                   make_node(kWsA, "tamrow.claim.assertion", {{"text", "   "}}),
                   make_node(kWsA, "tamrow.document.pdf", {{"path", "/a.pdf"}})});
  write_workspace(root.path(), kWsB, {});
  // None of these three names is a ULID followed by .sqlite: one has a plain word, one has more
  // after the extension, one has nothing before it. They must be passed over without failing the
  // run.
  root.write("workspaces/notes.sqlite", "");
  root.write("workspaces/" + kWsA.to_string() + ".sqlite-wal-copy", "");
  root.write("workspaces/.sqlite", "");
  // This name is a valid workspace id, so it passes the name check, but 4096 bytes of x are no
  // SQLite database. The file must be left out while the other two are still registered.
  const std::string corrupt = "01HZY0A7K6C9W2N3P4Q5R6S7TA";
  root.write("workspaces/" + corrupt + ".sqlite", std::string(4096, 'x'));

  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 384);
  auto engine = engine_with(root.path(), embedder);
  auto n = rehydrate_workspaces(*engine);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(workspace_exists(*engine, kWsA));
  EXPECT_TRUE(workspace_exists(*engine, kWsB));
  EXPECT_FALSE(workspace_exists(*engine, *Ulid::parse(corrupt)));
  EXPECT_EQ(engine->workspace_stores.size(), 2u);
  EXPECT_TRUE(lookup_workspace(*engine, kWsB));
  EXPECT_EQ(workspace_units(*engine, kWsA), 2u) << "the claim and the code item; blank text and documents give none";
  int warmups = 0;
  EXPECT_FALSE(start_ml_worker_warm_up(*engine, [&](std::function<void()>) { ++warmups; }));
  EXPECT_EQ(warmups, 0) << "the in-process embedder, loaded to re-index, needs no ML worker warm-up";

  // A restart finds both units indexed as they are: nothing is embedded.
  engine.reset();
  // The embedder outlives both engines, so its counters have to be cleared for the zero below to
  // speak of the second run alone.
  embedder->reset_counts();
  auto again = engine_with(root.path(), embedder);
  ASSERT_TRUE(rehydrate_workspaces(*again));
  EXPECT_EQ(workspace_units(*again, kWsA), 2u);
  EXPECT_EQ(embedder->texts_embedded(), 0u);
}

// The returned number counts workspaces whose indexing went through, not workspaces served. The
// empty one succeeds even with a failing embedder because it has no text to embed; the other is
// registered but left out of the count.
TEST(DaemonWorkspaces, ARehydrationWhoseEmbeddingFailsStillServesTheWorkspace) {
  TempDir root;
  write_workspace(root.path(), kWsA, {make_node(kWsA, "tamrow.claim.assertion", {{"text", "Heat kernels decay"}})});
  write_workspace(root.path(), kWsB, {});
  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 384);
  embedder->fail_with(ml::WorkerError::protocol("model gone"));
  auto engine = engine_with(root.path(), embedder);
  auto n = rehydrate_workspaces(*engine);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u) << "only the workspace with nothing to embed counts";
  EXPECT_TRUE(workspace_exists(*engine, kWsA));
}

TEST(DaemonWorkspaces, RehydrationOfNothingAndWarmUpWhenTheMlWorkerEmbeds) {
  TempDir root;
  auto engine = engine_with(root.path(), nullptr);  // the in-process embedder failed: the ML worker embeds
  auto n = rehydrate_workspaces(*engine);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The starter collects the tasks without running them, so the test sees that a warm-up was asked
  // for and no worker process is launched.
  std::vector<std::function<void()>> started;
  EXPECT_TRUE(start_ml_worker_warm_up(*engine, [&](std::function<void()> task) { started.push_back(std::move(task)); }));
  EXPECT_EQ(started.size(), 1u);
  // Nothing to re-index: the embedder was never tried, and the worker is
  // warmed all the same.
  TempDir other;
  // Built without engine_with(), so embedder_resolved is left as new_engine() sets it. This is the
  // state before anyone has asked for an embedder, as opposed to the failed one above.
  auto fresh = new_engine(other.path(), other.path() / "no-pdf-worker", std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(rehydrate_workspaces(**fresh));
  EXPECT_TRUE(start_ml_worker_warm_up(**fresh, [&](std::function<void()> task) { started.push_back(std::move(task)); }));
  EXPECT_EQ(started.size(), 2u);
  EXPECT_FALSE(sfs::exists(root.path() / "rag" / rag::kDenseFile)) << "nothing was written, so nothing is saved";

  // A missing workspaces directory must read as no workspaces, not as an error.
  sfs::remove_all(root.path() / "workspaces");
  auto none = rehydrate_workspaces(*engine);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// An MCP session beside a running REST daemon: the index's writer lock is
// taken, so this engine reads the index and writes nothing to it.
TEST(DaemonWorkspaces, AnIndexAnotherProcessWritesIsOnlyRead) {
  TempDir root;
  write_workspace(root.path(), kWsA, {make_node(kWsA, "tamrow.claim.assertion", {{"text", "Heat kernels decay"}})});
  auto writer = rag::open_unified_index(root.path() / "rag");  // holds the writer lock
  ASSERT_TRUE(writer) << writer.error().message();
  // Opening the engine succeeds although the lock is taken; index_writable() is what tells this
  // engine from a writing one.
  auto engine = engine_with(root.path(), std::make_shared<testing::BagEmbedder>("bag-model", 384));
  EXPECT_FALSE(index_writable(*engine));
  auto n = rehydrate_workspaces(*engine);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(workspace_exists(*engine, kWsA)) << "the workspace is served all the same";
  {
    // The dense index is read directly here, which needs backend_lock held shared. The block
    // releases it before the next call into the engine.
    std::shared_lock lock(engine->rag->backend_lock);
    EXPECT_EQ(engine->rag->dense->len(), 0u);
  }
  root.write("library/entries/heat.toml", testing::fixture_entry_toml({"heat", "Heat kernel bounds"}));
  // Rehydration gets by without the writer lock and reports a count of zero, but an explicit
  // library sync has nothing to offer without writing, so it must fail and say why.
  auto sync = sync_library(*engine, root.path() / "library", false, false, {});
  ASSERT_FALSE(sync);
  EXPECT_NE(sync.error().message().find("is written by another process"), std::string::npos) << sync.error().message();
}

// Claims of one workspace, each a node of its own; `texts` may repeat.
std::vector<hypergraph::Node> claims_of(const Ulid& ws, const std::vector<std::string>& texts) {
  std::vector<hypergraph::Node> nodes;
  // The position stored in n keeps the attributes distinct where a text repeats, so four equal
  // texts still make four nodes.
  for (std::size_t i = 0; i < texts.size(); ++i)
    nodes.push_back(make_node(ws, "tamrow.claim.assertion", {{"text", texts[i]}, {"n", i}}));
  return nodes;
}

// The dense file's (device, inode): the atomic writer gives every save a
// new file.
// The dense file and the length of its change log: a save replaces the
// one or lengthens the other.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> dense_file_identity(const sfs::path& root) {
  struct stat st {};
  EXPECT_EQ(::stat((root / "rag" / rag::kDenseFile).c_str(), &st), 0);
  struct stat log {};
  // No log file counts as length zero, so a save that first creates the log still changes the
  // result. Callers compare whole tuples and need not know which of the two files a save touched.
  const bool logged = ::stat(retrieval::dense_log_path(root / "rag" / rag::kDenseFile).c_str(), &log) == 0;
  return {st.st_dev, st.st_ino, logged ? static_cast<std::uint64_t>(log.st_size) : 0};
}

// Keeps captured lines that hold both the given text and WARN, so the same words logged at another
// level do not count.
std::vector<std::string> warnings_with(std::string_view part) {
  std::vector<std::string> out;
  for (auto& line : compose::fixture::captured_lines_with(part))
    if (line.find("WARN") != std::string::npos) out.push_back(std::move(line));
  return out;
}

// What a restart embeds: nothing the index holds as it is, only a node
// written without its unit; a unit whose node never reached the graph (an
// ingest stopped between its two writes) is removed; a text that recurs in
// many claims is kept for each of them.
TEST(DaemonRehydration, ARestartEmbedsOnlyWhatTheIndexLacksAndDropsUnitsOfGoneNodes) {
  TempDir root;
  const std::vector<std::string> texts = {"Heat kernels decay", "Waves travel at finite speed", "Same text",
                                          "Same text",          "Same text",                    "Same text"};
  write_workspace(root.path(), kWsA, claims_of(kWsA, texts));
  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 384);
  {
    // The engine lives in a block of its own, so it has closed, with its index files as it leaves
    // them, before their identity is taken and before the next engine opens the same root.
    auto engine = engine_with(root.path(), embedder);
    ASSERT_TRUE(rehydrate_workspaces(*engine));
    // Six texts, four of them equal, give six embeddings: the work goes by node, not by distinct
    // text.
    EXPECT_EQ(embedder->texts_embedded(), 6u);
    EXPECT_EQ(workspace_units(*engine, kWsA), 6u) << "a recurring claim text is no boilerplate";
  }
  const auto saved = dense_file_identity(root.path());

  embedder->reset_counts();
  {
    auto engine = engine_with(root.path(), embedder);
    auto n = rehydrate_workspaces(*engine);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(embedder->texts_embedded(), 0u);
    EXPECT_EQ(workspace_units(*engine, kWsA), 6u);
    // A unit whose node is not in the graph.
    const auto ghost = make_node(kWsA, "tamrow.evidence.pdf_span", {{"text", "a span never written"}});
    // Writes a unit straight into the index without touching the graph, which leaves seven units
    // against six nodes, the state of an ingest that stopped halfway.
    ASSERT_TRUE(rag::sync_units_batch(*engine->rag, {*node_index_text(kWsA, ghost)}, *embedder, false));
    EXPECT_EQ(workspace_units(*engine, kWsA), 7u);
  }
  EXPECT_NE(dense_file_identity(root.path()), saved) << "the ghost unit's write saved the index";
  const auto with_ghost = dense_file_identity(root.path());

  // A claim in the graph that was never indexed.
  const auto late = make_node(kWsA, "tamrow.claim.assertion", {{"text", "Written but not indexed"}});
  write_workspace(root.path(), kWsA, {late});
  embedder->reset_counts();
  {
    auto engine = engine_with(root.path(), embedder);
    ASSERT_TRUE(rehydrate_workspaces(*engine));
    // The unit count is seven both before and after this restart, since one ghost leaves and one
    // late claim arrives. The single batch of one text is what shows that the six older claims
    // were left alone.
    EXPECT_EQ(embedder->batches(), (std::vector<std::size_t>{1})) << "the late claim alone";
    EXPECT_EQ(workspace_units(*engine, kWsA), 7u) << "the six claims and the late one; the ghost is gone";
    std::shared_lock lock(engine->rag->backend_lock);
    // The dense vectors must agree with the registry: a removal that reached one of them alone
    // would leave these two counts apart.
    EXPECT_EQ(engine->rag->dense->len(), 7u);
  }
  EXPECT_NE(dense_file_identity(root.path()), with_ghost);

  // Nothing changed since: nothing embedded, and the index files are not
  // written again.
  const auto settled = dense_file_identity(root.path());
  embedder->reset_counts();
  {
    auto engine = engine_with(root.path(), embedder);
    ASSERT_TRUE(rehydrate_workspaces(*engine));
    EXPECT_EQ(embedder->texts_embedded(), 0u);
  }
  EXPECT_EQ(dense_file_identity(root.path()), settled);
}

// Start-up reads the graphs while the index opens; rehydration takes
// those stores and digests as read: the unchanged workspace embeds nothing,
// the new one is indexed, and both are served.
TEST(DaemonRehydration, GraphsReadAheadOfTheIndexAreTakenAsRead) {
  TempDir root;
  write_workspace(root.path(), kWsA, claims_of(kWsA, {"Heat kernels decay", "Waves travel", "Spectra"}));
  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 384);
  ASSERT_TRUE(rehydrate_workspaces(*engine_with(root.path(), embedder)));
  write_workspace(root.path(), kWsB, claims_of(kWsB, {"A claim of another workspace"}));
  sfs::create_directories(root.path() / "workspaces" / "not-a-workspace.sqlite");

  // Needs the data root and no engine, which is what allows it to run while the index is still
  // opening. For each workspace it brings back an open store and the digests of its indexable
  // nodes, here three and one.
  auto ahead = read_workspaces_ahead(root.path());
  ASSERT_EQ(ahead.size(), 2u);
  ASSERT_TRUE(ahead.at(kWsA).store && ahead.at(kWsA).digests);
  EXPECT_EQ(ahead.at(kWsA).digests->size(), 3u);
  ASSERT_TRUE(ahead.at(kWsB).digests);
  EXPECT_EQ(ahead.at(kWsB).digests->size(), 1u);

  embedder->reset_counts();
  auto engine = engine_with(root.path(), embedder);
  // The map is moved in, so the stores now belong to the engine and ahead must not be read after
  // this call.
  auto n = rehydrate_workspaces(*engine, time::system_clock(), std::move(ahead));
  ASSERT_TRUE(n);
  // An unchanged workspace counts as rehydrated too, though one text in all was embedded.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(embedder->texts_embedded(), 1u) << "the new workspace's claim alone";
  EXPECT_TRUE(workspace_exists(*engine, kWsA));
  EXPECT_TRUE(workspace_exists(*engine, kWsB));
  EXPECT_EQ(workspace_units(*engine, kWsA), 3u);
  EXPECT_EQ(workspace_units(*engine, kWsB), 1u);
  // A root that does not exist gives an empty map, not an error.
  EXPECT_TRUE(read_workspaces_ahead(root.path() / "nowhere").empty());
}

// Another model of the same size re-embeds every unit, once; another size
// is refused with the advice to rebuild, and the index stays as it was.
TEST(DaemonRehydration, AnotherModelReEmbedsEveryUnitAndAnotherDimensionKeepsTheIndex) {
  // Captured lines are shared across the tests of this process. Without the reset, a warning from
  // an earlier test could spoil the count of one below.
  compose::fixture::reset_log_capture();
  TempDir root;
  write_workspace(root.path(), kWsA, claims_of(kWsA, {"Heat kernels decay", "Waves travel", "Spectra are discrete"}));
  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 384);
  ASSERT_TRUE(rehydrate_workspaces(*engine_with(root.path(), embedder)));

  // The texts and the vector size stay as they were and the name alone changes. All three units
  // are embedded again, so the model name is part of what makes a stored unit count as current.
  embedder->set_model_name("bag-model-2");
  embedder->reset_counts();
  {
    auto engine = engine_with(root.path(), embedder);
    ASSERT_TRUE(rehydrate_workspaces(*engine));
    EXPECT_EQ(embedder->texts_embedded(), 3u);
    EXPECT_EQ(workspace_units(*engine, kWsA), 3u) << "replaced, not added";
  }
  embedder->reset_counts();
  ASSERT_TRUE(rehydrate_workspaces(*engine_with(root.path(), embedder)));
  EXPECT_EQ(embedder->texts_embedded(), 0u) << "the rows now carry the new model";

  // The name matches the rows already stored, so the size, 512 against 384, is the one thing left
  // to cause the refusal.
  auto wider = std::make_shared<testing::BagEmbedder>("bag-model-2", 512);
  auto engine = engine_with(root.path(), wider);
  auto n = rehydrate_workspaces(*engine);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "the workspace is served but its re-index failed";
  EXPECT_TRUE(workspace_exists(*engine, kWsA));
  // The mismatch is found before any text is embedded, so no model time is spent on vectors that
  // could not be stored.
  EXPECT_EQ(wider->texts_embedded(), 0u);
  EXPECT_EQ(workspace_units(*engine, kWsA), 3u);
  {
    std::shared_lock lock(engine->rag->backend_lock);
    EXPECT_EQ(engine->rag->dense->dim(), 384u);
    EXPECT_EQ(engine->rag->dense->len(), 3u);
  }
  const auto warned = warnings_with("re-index failed; skipping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("workspace=" + kWsA.to_string()), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("rebuild the index"), std::string::npos) << warned[0];
}

// A model that takes 3 s a batch, on a clock the test holds.
class SlowEmbedder final : public ml::Embedder {
 public:
  // Holds a reference to the clock, so the clock must outlive the embedder and the engine that
  // shares it.
  explicit SlowEmbedder(time::ManualClock& clock) : clock_(clock) {}
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    // The method is const but may move the clock, since constness does not reach through a
    // reference member. The time is added before the vectors return, so the caller sees three
    // seconds gone once a batch is done.
    clock_.advance(std::chrono::seconds(3));
    return inner_.embed(texts);
  }
  std::size_t dim() const override { return inner_.dim(); }
  std::string_view model_name() const override { return inner_.model_name(); }

 private:
  time::ManualClock& clock_;
  testing::BagEmbedder inner_{"bag-model", 64};
};

// Start-up that has to embed says how far it has come: as it starts, when
// 5 s have passed since the last line, and at the end; nothing when it has
// nothing to embed.
TEST(DaemonRehydration, ALongReIndexSaysHowFarItHasCome) {
  compose::fixture::reset_log_capture();
  TempDir root;
  std::vector<std::string> texts;
  // 1100 texts make three batches: 512, 512 and 76.
  for (int i = 0; i < 1100; ++i) texts.push_back(fmt::format("Claim number {}", i));
  write_workspace(root.path(), kWsA, claims_of(kWsA, texts));
  time::ManualClock clock;
  auto engine = engine_with(root.path(), std::make_shared<SlowEmbedder>(clock));
  ASSERT_TRUE(rehydrate_workspaces(*engine, clock));
  // Batches of 512 end at 3, 6 and 9 s: the one at 3 s is too soon.
  const auto lines = compose::fixture::captured_lines_with("re-indexed ");
  // The opening line comes at 0 s. At 3 s, with 512 done, less than 5 s have passed, so no line is
  // written. At 6 s, with 1024 done, one is due. The last 76 end at 9 s, just 3 s after that line,
  // but the closing line is written regardless.
  ASSERT_EQ(lines.size(), 3u);
  const std::string field = "workspace=" + kWsA.to_string();
  for (const auto& [line, text] : std::vector<std::pair<std::string, std::string>>{
           {lines[0], "re-indexed 0 of 1100 units"},
           {lines[1], "re-indexed 1024 of 1100 units"},
           {lines[2], "re-indexed 1100 of 1100 units"}}) {
    EXPECT_NE(line.find("INFO tamrow_daemon::engine: " + text), std::string::npos) << line;
    EXPECT_NE(line.find(field), std::string::npos) << line;
  }
  engine.reset();

  compose::fixture::reset_log_capture();
  // The same clock runs on with its 9 s. With all 1100 units up to date no batch runs, so not even
  // the opening line may appear.
  auto again = engine_with(root.path(), std::make_shared<SlowEmbedder>(clock));
  ASSERT_TRUE(rehydrate_workspaces(*again, clock));
  EXPECT_TRUE(compose::fixture::captured_lines_with("re-indexed ").empty());
}

// Under a low limit on open files, more workspaces than could stay open
// at once are created, written and read again: the stores not used lately
// are closed and opened again on demand, a store that is held stays open
// however many others are used meanwhile, a quarter of the limit is left
// to connections, and a restart rehydrates every workspace within the same
// bound.
TEST(DaemonDescriptors, WorkspacesBeyondTheLimitAreClosedWhenIdleAndOpenedAgainOnDemand) {
  constexpr rlim_t kLimit = 256;
  constexpr int kWorkspaces = 120;  // three descriptors each at the least: more than the limit
  TempDir root;
  // Lowered before the engine is built, because the engine works out its bound on open stores from
  // the limit it finds.
  testing::DescriptorLimit lowered(kLimit);
  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 384);
  auto engine = engine_with(root.path(), embedder);
  const std::size_t bound = engine->open_stores.limit;
  ASSERT_EQ(bound, open_store_limit(kLimit));
  // Three times the bound must stay below 120, so at most 39 stores can be open and at least 81
  // workspaces must be closed at any time. Without this the test could pass with no store ever
  // closed.
  ASSERT_LT(bound * 3, static_cast<std::size_t>(kWorkspaces));

  std::vector<Ulid> ids;
  for (int i = 0; i < kWorkspaces; ++i) {
    auto id = create_workspace(*engine);
    ASSERT_TRUE(id) << "workspace " << i << ": " << id.error().message();
    // The pointer lives for one turn of the loop. Collecting these pointers would pin every store
    // and defeat the bound.
    auto store = workspace_store(*engine, *id);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->insert_node(make_node(*id, "tamrow.claim.assertion", {{"text", fmt::format("claim {}", i)}})));
    ids.push_back(*id);
    EXPECT_LE(open_workspace_stores(*engine), bound);
  }
  // For a limit of 256 this means fewer than 192 descriptors in use by the whole process, not just
  // by the stores.
  EXPECT_LT(testing::open_descriptor_count(), kLimit * 3 / 4) << "a quarter of the limit is left to connections";

  {
    // Held across the whole walk below, which passes through far more workspaces than may be open
    // at once and would otherwise push this store out.
    auto pinned = workspace_store(*engine, ids[0]);
    ASSERT_TRUE(pinned);
    for (const auto& id : ids) {
      auto store = workspace_store(*engine, id);
      ASSERT_TRUE(store) << store.error().message();
      auto nodes = (*store)->count_workspace_nodes(id);
      ASSERT_TRUE(nodes);
      EXPECT_EQ(*nodes, 1u) << "a store opened again holds what was written before it closed";
    }
    EXPECT_EQ(engine->workspace_stores.at(ids[0]), *pinned) << "a store held is never closed";
    // A closed store keeps its map entry with a null pointer. That is how the workspace stays
    // known while closed, and why workspace_store() can open it again on demand.
    EXPECT_EQ(engine->workspace_stores.at(ids[1]), nullptr) << "one used long ago is closed";
    EXPECT_LE(open_workspace_stores(*engine), bound);
    // Writes through the pointer held all along, which shows the store still works and not just
    // that it was kept. This second claim is why the first workspace counts two nodes and two
    // units after the restart.
    EXPECT_TRUE((*pinned)->insert_node(make_node(ids[0], "tamrow.claim.assertion", {{"text", "a second claim"}})));
  }
  engine.reset();

  // All 120 workspaces are read, but just as many stores as the bound allows stay open; the other
  // entries come back with a null store. The limit is taken from the lowered process limit and
  // must lead to the same bound as the engine's.
  auto ahead = read_workspaces_ahead(root.path(), open_store_limit_from_rlimit());
  ASSERT_EQ(ahead.size(), static_cast<std::size_t>(kWorkspaces));
  EXPECT_EQ(std::count_if(ahead.begin(), ahead.end(), [](const auto& a) { return a.second.store != nullptr; }),
            static_cast<std::ptrdiff_t>(bound));
  auto again = engine_with(root.path(), embedder);
  auto n = rehydrate_workspaces(*again, time::system_clock(), std::move(ahead));
  ASSERT_TRUE(n) << n.error().message();
  // Entries handed over without an open store must count as well, so rehydration cannot rely on
  // the store being there.
  EXPECT_EQ(*n, static_cast<std::uint64_t>(kWorkspaces));
  EXPECT_LE(open_workspace_stores(*again), bound);
  EXPECT_EQ(workspace_units(*again, ids[0]), 2u);
  for (const auto& id : ids) {
    auto store = workspace_store(*again, id);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(*(*store)->count_workspace_nodes(id), id == ids[0] ? 2u : 1u);
  }
}

// With no descriptor to spare (or too few for a store's files), a
// workspace creation fails as a moment's shortage, 503 with Retry-After,
// and leaves no file behind; with descriptors back it succeeds.
TEST(DaemonDescriptors, ACreationWithoutDescriptorsIsA503AndLeavesNothingOnDisk) {
  TempDir root;
  testing::DescriptorLimit lowered(256);
  auto engine = engine_with(root.path(), nullptr);
  // Counts files whose extension is exactly .sqlite. Side files such as those ending in
  // .sqlite-wal have another extension and are left out.
  const auto graph_files = [&] {
    std::size_t n = 0;
    for (const auto& entry : sfs::directory_iterator(root.path() / "workspaces")) n += entry.path().extension() == ".sqlite";
    return n;
  };
  std::size_t failures = 0;
  for (std::size_t spare = 0; spare < 6; ++spare) {
    SCOPED_TRACE(fmt::format("{} descriptors to spare", spare));
    // Declared outside the block so that the result survives it; the placeholder error is
    // overwritten by the call.
    EngineResult<Ulid> created = tl::unexpected(EngineError::io("not tried"));
    {
      // Leaves the given number of descriptors free for the creation. It has to end before the
      // checks, because listing a directory needs a descriptor itself.
      testing::DescriptorFill fill(spare);
      created = create_workspace(*engine);
    }
    // No particular spare count is required to fail, since how many files a store opens may
    // change. Each failure must be of the right kind, and the check after the loop asks for at
    // least one.
    if (!created) {
      ++failures;
      EXPECT_EQ(created.error().kind(), EngineErrorKind::OutOfDescriptors) << created.error().message();
      EXPECT_EQ(created.error().http_status(), 503u);
      auto reply = engine_error_to_response(created.error());
      EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(), std::pair<std::string, std::string>{"retry-after", "1"}),
                reply.headers.end());
    }
    // Every file on disk is a workspace that was answered as created.
    EXPECT_EQ(graph_files(), engine->workspace_stores.size());
    // Visits side files as well as databases. The first 26 characters of a name are the workspace
    // id, so a leftover side file of a failed creation is caught here even though graph_files()
    // does not count it.
    for (const auto& entry : sfs::directory_iterator(root.path() / "workspaces")) {
      auto stem = entry.path().filename().string().substr(0, 26);
      EXPECT_TRUE(workspace_exists(*engine, *Ulid::parse(stem))) << entry.path();
    }
  }
  EXPECT_GE(failures, 1u);
  auto created = create_workspace(*engine);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(graph_files(), engine->workspace_stores.size());
}

// Walks through the outcomes in order: a malformed id, a well-formed id with no workspace, an
// empty root, a root with one workspace, and a root with two. The order matters, as each step
// relies on the workspaces made before it.
TEST(DaemonWorkspaces, TheMcpWorkspaceIsTheNamedTheOnlyOrANewOne) {
  TempDir root;
  auto engine = engine_with(root.path(), nullptr);
  auto bad = choose_workspace(*engine, std::string("abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid --workspace id abc: invalid ULID: invalid length");
  // The id is given in lower case and comes back in upper case, so the message is built from the
  // parsed id, not from the text the user typed.
  auto unknown = choose_workspace(*engine, std::string("01hzy0a7k6c9w2n3p4q5r6s7t8"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no workspace 01HZY0A7K6C9W2N3P4Q5R6S7T8 in this daemon root");

  auto created = choose_workspace(*engine, std::nullopt);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(sfs::exists(root.path() / "workspaces" / (created->to_string() + ".sqlite")));
  // With exactly one workspace present the same call that created it now returns it, so repeated
  // starts do not pile up workspaces.
  auto only = choose_workspace(*engine, std::nullopt);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, *created);
  auto lower = choose_workspace(*engine, text::ascii_lower(created->to_string()));
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, *created);

  // A second workspace makes the choice ambiguous, and the call must refuse rather than pick one.
  ASSERT_TRUE(create_workspace(*engine));
  auto several = choose_workspace(*engine, std::nullopt);
  ASSERT_FALSE(several);
  EXPECT_TRUE(several.error().message().starts_with("2 workspaces present; pass --workspace <id>. Candidates: "))
      << several.error().message();
  EXPECT_NE(several.error().message().find(created->to_string() + ", "), std::string::npos);
}

TEST(DaemonEngineErrors, EachVariantHasItsTextAndStatus) {
  const auto ws = kWsA.to_string();
  struct Case {
    // Built directly, so the table can cover errors that are hard to provoke in a running engine.
    EngineError error;
    std::string text;
    unsigned status;
    std::string kind = {};  // what a 503 says it is
  };
  // Status does not follow from the variant alone. Two substrate errors differ: a storage failure
  // is 500, a schema validation failure 400. A node of the wrong kind is a 404, as if the document
  // asked for did not exist.
  const std::vector<Case> cases = {
      {{engine_error::UnknownWorkspace{ws}}, "workspace not found: " + ws, 404},
      {{engine_error::UnknownDocument{"D"}}, "document not found: D", 404},
      {{engine_error::UnknownSpan{"S"}}, "span not found: S", 404},
      {{engine_error::Worker{{pdf::pdf_error::Timeout{10s}}}}, "worker error: worker request timed out after 10s", 500},
      {EngineError::substrate(hypergraph::HypergraphError::storage("disk")), "substrate error: storage error: disk", 500},
      {EngineError::io("Permission denied"), "io: Permission denied", 500},
      {EngineError::bad_request("span id: x"), "bad request: span id: x", 400},
      {{engine_error::Indexer{"cargo metadata failed: x"}}, "indexer: cargo metadata failed: x", 500},
      {{engine_error::Claims{"invalid claim shape: x"}}, "claims: invalid claim shape: x", 400},
      {{engine_error::Ml{ml::WorkerError::remote("oom")}}, "ml worker: worker returned an error: oom", 500},
      {EngineError::retrieval("sqlite: locked"), "retrieval: sqlite: locked", 500},
      {{engine_error::Ocr{ml::WorkerError::protocol("x")}}, "ocr worker: protocol violation: x", 500},
      {{engine_error::NotImplemented{"legibility backend `x` is not configured in this deployment"}},
       "not implemented: legibility backend `x` is not configured in this deployment", 501},
      {EngineError::wrong_kind("document", "C", "tamrow.claim.assertion"),
       "document not found: C is a tamrow.claim.assertion node", 404},
      {EngineError::substrate(hypergraph::HypergraphError::schema_validation("lab.note", {"x"})),
       R"(schema validation failed for kind 'lab.note': ["x"])", 400},
      {{engine_error::ComponentMissing{"ml worker: not at /w"}}, "component missing: ml worker: not at /w", 503,
       "component_missing"},
      {{engine_error::IndexHeld{"tamrow-daemon --mcp (pid 7)"}},
       "the retrieval index is written by tamrow-daemon --mcp (pid 7); this process takes it over for writing once "
       "that one lets go: send the request again then",
       503, "index_held"},
      {{engine_error::OutOfDescriptors{"open workspace W: unable to open database file"}},
       "out of file descriptors: open workspace W: unable to open database file; the daemon goes on serving and "
       "frees descriptors as requests end: send the request again shortly",
       503, "out_of_descriptors"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.http_status(), c.status) << c.text;
    auto reply = engine_error_to_response(c.error);
    EXPECT_EQ(reply.status, c.status);
    // The whole body is compared, so a stray extra field would fail. The kind key appears for the
    // 503 cases and must be absent from the rest.
    nlohmann::json body{{"error", c.text}};
    if (!c.kind.empty()) body["kind"] = c.kind;
    EXPECT_EQ(nlohmann::json::parse(reply.body), body);
    // Only a held index and a want of descriptors ask the client to come back.
    const bool retry_after = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
      return h.first == "retry-after" && h.second == "1";
    });
    // Of the three 503 cases, component_missing gets no retry-after header: waiting a second does
    // not install a program.
    EXPECT_EQ(retry_after, c.kind == "index_held" || c.kind == "out_of_descriptors") << c.text;
    // The 503 cases reuse the kind from the body, while 500 and 501 both become engine_internal.
    const std::string_view kind = c.status == 404   ? "engine_not_found"
                                  : c.status == 400 ? "engine_bad_request"
                                  : c.status == 503 ? std::string_view(c.kind)
                                                    : "engine_internal";
    EXPECT_EQ(c.error.tool_error_kind(), kind) << c.text;
    // Errors in the request itself, 404 and 400, give -32602; the others, 501 and 503 included,
    // give -32603.
    EXPECT_EQ(c.error.tool_error_code(), c.status == 404 || c.status == 400 ? -32602 : -32603) << c.text;
  }
  TempDir root;
  auto engine = engine_with(root.path(), nullptr);
  // The same text as the first case of the table, this time from a real lookup that misses.
  auto missing = lookup_workspace(*engine, kWsA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workspace not found: " + ws);
}

// Who writes the index, as a daemon beside it or a session says: a REST
// daemon by where it says it listens, as long as the record is the lock
// holder's own; else the holder's program.
TEST(DaemonIndexWriter, NamesTheHolderByWhereItSaysItListens) {
  TempDir root;
  sfs::create_directories(root.path() / "rag");
  // The lock is held by this very process until the test ends, so the holder to be named has this
  // process's pid. The result is checked twice: for an error, and for a lock that someone else
  // already has.
  auto held = fs::try_lock_exclusive(root.path() / "rag" / rag::kStoreLockFile);
  ASSERT_TRUE(held && *held);
  const long me = ::getpid();
  // The holder's program as its command line names it.
  const auto cmdline = fs::read_file("/proc/self/cmdline", 1 << 20);
  ASSERT_TRUE(cmdline);
  // The arguments in /proc/self/cmdline are separated by NUL bytes, so the text up to the first
  // one is the program, and its directory is cut off.
  const std::string program = sfs::path(cmdline->substr(0, cmdline->find('\0'))).filename().string();
  struct Case {
    std::optional<daemon_client::DaemonListening> record;
    std::string named;
  };
  // The first two cases differ in how the daemon listens, by socket path or by TCP port. The third
  // has a pid one higher than the holder's, so its port must not be reported and the holder's
  // program is named instead, just as with no record.
  const std::vector<Case> cases = {
      {daemon_client::DaemonListening{me, sfs::path("/run/t/d.sock")},
       fmt::format("tamrow-daemon (pid {}, socket /run/t/d.sock)", me)},
      {daemon_client::DaemonListening{me, std::uint16_t{4567}}, fmt::format("tamrow-daemon (pid {}, TCP on 127.0.0.1:4567)", me)},
      // A record left by a daemon that is gone says nothing of this holder.
      {daemon_client::DaemonListening{me + 1, std::uint16_t{4567}}, fmt::format("{} (pid {})", program, me)},
      {std::nullopt, fmt::format("{} (pid {})", program, me)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    // The record is removed before each case, so the last one, which writes none, does not find
    // the record of the case before it.
    sfs::remove(root.path() / "daemon.listen");
    if (c.record) root.write("daemon.listen", daemon_client::listening_json(*c.record));
    EXPECT_EQ(describe_index_writer(root.path()), c.named);
  }
}

TEST(DaemonNodeText, OcrDocumentsBecomeMarkdownBlockByBlock) {
  std::vector<ocr::OcrPage> pages(2);
  pages[0].blocks = {ocr::TextBlock{{}, "Heat [1] kernels", std::nullopt},
                     ocr::FigureBlock{{}, "", std::nullopt}};
  pages[1].blocks = {ocr::EquationBlock{{}, "e^{-t}", std::nullopt}, ocr::TableBlock{{}, "<table/>", 1, 1},
                     ocr::FigureBlock{{}, "a ]b", std::nullopt}, ocr::TextBlock{{}, "", std::nullopt}};
  // Each block is followed by a blank line, and a page break adds nothing further. The empty text
  // block at the end still brings its two newlines, which with the two after the figure makes
  // four. Brackets in a caption pass through unescaped, as in "a ]b".
  EXPECT_EQ(ocr_document_to_markdown(pages),
            "Heat [1] kernels\n\n![]()\n\n$$\ne^{-t}\n$$\n\n<table/>\n\n![a ]b]()\n\n\n\n");
  EXPECT_EQ(ocr_document_to_markdown({}), "");
  EXPECT_EQ(claim_assertion_kind_name(), "tamrow.claim.assertion");
  EXPECT_EQ(default_language_code(), "en");
}

TEST(DaemonNodeText, IndexableNodesGiveOneWorkspaceUnit) {
  struct Case {
    const char* kind;
    nlohmann::json attrs;
    // No value means that the node gives no unit at all, which is not the same as a unit with
    // empty text.
    std::optional<std::string> text;
  };
  // A code item needs canonical_path to be present, or it gives no unit. A signature that is
  // missing, empty or no string is dropped and the path stands alone. A path of the wrong type
  // counts as empty but is still joined, so 7 with "fn f()" gives "fn f() " with a closing space.
  // Other texts must be strings with something besides white space, wide and no-break spaces
  // included, yet leading spaces are kept.
  const std::vector<Case> cases = {
      {"tamrow.claim.assertion", {{"text", "Heat decays"}}, "Heat decays"},
      {"tamrow.evidence.pdf_span", {{"text", "line"}, {"page", 1}}, "line"},
      {"tamrow.code.doc_block", {{"text", "Docs"}}, "Docs"},
      // Code items: the signature first, then the path.
      {"tamrow.code.struct", {{"canonical_path", "a::B"}, {"signature_summary", "struct B"}}, "struct B a::B"},
      {"tamrow.code.fn", {{"canonical_path", "a::f"}, {"signature_summary", ""}}, "a::f"},
      {"tamrow.code.static", {{"canonical_path", "a::C"}}, "a::C"},
      {"tamrow.code.fn", {{"canonical_path", 7}, {"signature_summary", "fn f()"}}, "fn f() "},
      {"tamrow.code.fn", {{"name", "f"}}, std::nullopt},
      {"tamrow.code.fn", nlohmann::json::object(), std::nullopt},
      {"tamrow.claim.assertion", {{"text", "x"}}, "x"},
      {"tamrow.claim.assertion", {{"text", "  lead"}}, "  lead"},
      {"tamrow.claim.assertion", {{"text", " \n"}}, std::nullopt},
      {"tamrow.claim.assertion", {{"text", "\u3000\u00a0"}}, std::nullopt},
      {"tamrow.evidence.pdf_span", {{"text", 3}}, std::nullopt},
      {"tamrow.claim.verification_anchor", {{"text", "anchor"}}, std::nullopt},
      {"tamrow.code.impl", {{"canonical_path", "a::X"}}, std::nullopt},
      {"tamrow.claim.assertion", {{"text", 5}}, std::nullopt},
      {"tamrow.evidence.ocr_block", {{"text", "block"}}, std::nullopt},
      {"tamrow.document.pdf", {{"path", "/a.pdf"}}, std::nullopt},
      // Escapes and characters beyond ASCII, as the stored text writes them.
      {"tamrow.claim.assertion", {{"text", "quote \" back\\slash\ttab \x01 \u00e9\u4e2d\U0001F600"}},
       "quote \" back\\slash\ttab \x01 \u00e9\u4e2d\U0001F600"},
      {"tamrow.claim.assertion", {{"text", {{"nested", "no"}}}}, std::nullopt},
      {"tamrow.claim.assertion", {{"text", nullptr}}, std::nullopt},
      {"tamrow.code.enum", {{"canonical_path", "a::E"}, {"signature_summary", nlohmann::json::array({"x"})}}, "a::E"},
  };
  // Start-up reads the same texts from the stored rows without building
  // the nodes: each kind's scan gives every node the text node_index_text
  // gives it.
  TempDir root;
  std::vector<hypergraph::Node> nodes;
  // Nodes are built in the order of the cases, and the last loop pairs the two lists by position.
  for (const auto& c : cases) nodes.push_back(make_node(kWsA, c.kind, c.attrs));
  write_workspace(root.path(), kWsA, nodes);
  auto store = paths::open_workspace_db(root.path() / "workspaces" / (kWsA.to_string() + ".sqlite"));
  ASSERT_TRUE(store) << store.error().text();
  std::map<std::string, std::optional<std::string>> scanned;
  // Kinds recur in the table, so some are scanned more than once. That does no harm, as a repeated
  // scan writes the same text under the same node id.
  for (const auto& c : cases) {
    const auto keys = index_text_keys(c.kind);
    // No keys means that the kind is not indexed, so its nodes never enter the map.
    if (keys.empty()) continue;
    ASSERT_TRUE((*store)->scan_node_attr_strings(
        kWsA, *hypergraph::SchemaKind::make(c.kind), keys,
        [&](std::string_view id, std::span<const std::optional<std::string>> values) {
          scanned[std::string(id)] = index_text_of(c.kind, values);
        }));
  }
  for (const auto& node : nodes) {
    auto unit = node_index_text(kWsA, node);
    auto found = scanned.find(node.id.to_string());
    // A node can lack text in two ways: its kind was not scanned, or the scan found values that
    // make no text. Both have to match node_index_text() giving no unit.
    const auto text = found == scanned.end() ? std::nullopt : found->second;
    EXPECT_EQ(text, unit ? std::optional(unit->text) : std::nullopt) << node.kind.text() << " " << node.attrs.dump();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& node = nodes[i];
    auto unit = node_index_text(kWsA, node);
    ASSERT_EQ(unit.has_value(), c.text.has_value()) << c.kind << " " << c.attrs.dump();
    if (!unit) continue;
    EXPECT_EQ(unit->text, *c.text);
    EXPECT_EQ(unit->corpus, rag::Corpus::Workspace);
    EXPECT_EQ(unit->project, kWsA.to_string());
    EXPECT_EQ(unit->kind, c.kind);
    EXPECT_EQ(unit->native_id, node.id.to_string());
    EXPECT_EQ(unit->ord, 0u);
  }
}

TEST(DaemonSpanRender, BoxesRoundHalfAwayFromZeroAndSaturate) {
  // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3; rounding to even would give 2 and
  // -2.
  EXPECT_EQ(round_span_coordinate(2.5f), 3);
  EXPECT_EQ(round_span_coordinate(-2.5f), -3);
  EXPECT_EQ(round_span_coordinate(2.49f), 2);
  // NaN becomes 0, and values beyond 32 bits stop at the nearest limit. A plain cast of either
  // would be undefined behaviour.
  EXPECT_EQ(round_span_coordinate(std::nanf("")), 0);
  EXPECT_EQ(round_span_coordinate(1e12f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_span_coordinate(-1e12f), std::numeric_limits<std::int32_t>::min());

  LruCache<int, std::string> cache(256);
  // Fills the cache exactly to its capacity, so the next new key has to push one out.
  for (int i = 0; i < 256; ++i) cache.put(i, "png");
  ASSERT_TRUE(cache.get(0));  // 0 is now the most recent; 1 the least
  cache.put(256, "png");
  // Key 1 goes and key 0 stays although 0 was put in first: eviction goes by last use, and the get
  // above counts as a use.
  EXPECT_FALSE(cache.get(1));
  EXPECT_TRUE(cache.get(0));
  EXPECT_EQ(cache.size(), 256u);
  cache.put(0, "new");
  EXPECT_EQ(cache.get(0), "new");
}

// The library sync writes the engine's own index, and its guard holds
// there: a library that shrank to almost nothing is refused, not mirrored.
TEST(DaemonLibrarySync, TheGuardRefusesToDropMostOfTheLibraryFromTheEnginesIndex) {
  TempDir root;
  auto engine = engine_with(root.path() / "data", std::make_shared<testing::BagEmbedder>("bag-model", 384));
  const sfs::path lib = root.path() / "library";
  // A library this large lets the later deletion take away nearly all of it: 1001 of 1002 units.
  for (int i = 0; i < 1002; ++i) {
    const auto key = fmt::format("key{:04}", i);
    root.write("library/entries/" + key + ".toml", testing::fixture_entry_toml({key, "Heat kernel bounds " + key}));
  }
  auto full = sync_library(*engine, lib, false, false, {});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ((std::tuple{full->entries, full->units, full->added}), (std::tuple{1002u, 1002u, 1002u}));

  // Starts at 1, so key0000 is the one entry left.
  for (int i = 1; i < 1002; ++i) sfs::remove(lib / "entries" / fmt::format("key{:04}.toml", i));
  auto shrunk = sync_library(*engine, lib, false, false, {});
  ASSERT_FALSE(shrunk);
  EXPECT_TRUE(shrunk.error().message().starts_with(
      "refusing to reconcile Library: the plan drops 1001 of 1002 units, leaving 1."))
      << shrunk.error().message();
  // A library that is not there syncs nothing, and is not created.
  auto gone = sync_library(*engine, root.path() / "no-library", false, false, {});
  ASSERT_TRUE(gone) << gone.error().message();
  // An absent directory is not treated as an empty library. It returns zeros instead of planning
  // to remove the 1002 units, which the length check below finds still in place.
  EXPECT_EQ((std::tuple{gone->entries, gone->units, gone->added, gone->removed, gone->unchanged}),
            (std::tuple{0u, 0u, 0u, 0u, 0u}));
  EXPECT_FALSE(sfs::exists(root.path() / "no-library"));
  {
    std::shared_lock lock(engine->rag->backend_lock);
    EXPECT_EQ(engine->rag->dense->len(), 1002u) << "nothing was removed";
  }
  // The fourth argument is the one difference from the refused call. With it true, the same plan
  // of 1001 removals goes through.
  auto forced = sync_library(*engine, lib, false, true, {});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->removed, 1001u);
}

// A fake ML worker: `uv` is this script, whatever arguments it gets. It
// logs each request line and answers by method from the given replies.
std::shared_ptr<ml::MlWorker> fake_ml_worker(const FakeBin& bin, const TempDir& t, const std::string& warm,
                                             const std::string& nli) {
  // Each reply is pasted into a printf format inside single quotes, so it must hold no single
  // quote, percent sign or backslash. The request id is cut out with sed and echoed, which is how
  // the worker client can match reply to request. Methods other than warm and score_nli get no
  // answer. Doubled braces are fmt escapes.
  auto uv = bin.add("uv", fmt::format(R"(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >> '{}/requests.log'
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  case "$line" in
    *'"method":"warm"'*) printf '{{"id":%s,"result":{}}}\n' "$id" ;;
    *'"method":"score_nli"'*) printf '{{"id":%s,"result":{}}}\n' "$id" ;;
  esac
done
)",
                                       t.path().string(), warm, nli));
  ml::MlWorkerOptions o;
  o.project_dir = t.path();
  o.uv = uv.string();
  return std::make_shared<ml::MlWorker>(std::move(o));
}

TEST(DaemonMlWorker, NliScoresComeFromTheWorkerAsSent) {
  TempDir t;
  FakeBin bin;
  auto worker = fake_ml_worker(
      bin, t, R"({"warmed_ms":1234,"extra":true})",
      R"({"scores":[{"entailment":1,"neutral":0,"contradiction":0,"label":"entailment"}],"model":"m-large"})");
  MlWorkerNliScorer scorer(worker);
  EXPECT_EQ(scorer.name(), "cross-encoder/nli-deberta-v3-large");
  // The premise comes first in each pair. The second pair has no score in the reply.
  const std::vector<ml::NliPair> pairs = {{"Heat decays.", "Heat kernels decay."}, {"p2", "h2"}};
  auto scores = scorer.score(pairs);
  ASSERT_TRUE(scores) << scores.error().message();
  ASSERT_EQ(scores->size(), 1u) << "fewer scores than pairs reach the caller as they are";
  EXPECT_EQ((*scores)[0], (ml::NliScore{1, 0, 0, "entailment"}));
  // An empty list is still sent to the worker, as the second request in the log shows. Answering
  // at once without a worker is left to the HTTP route.
  auto full = score_nli_with_ml_worker(*worker, {});
  ASSERT_TRUE(full);
  // The model name here is the one the worker sent, while the scorer's name() gives its own fixed
  // one.
  EXPECT_EQ(full->model, "m-large");
  auto warm = warm_ml_worker_once(*worker);
  ASSERT_TRUE(warm) << warm.error().message();
  // The reply also carries a field called extra, which is ignored.
  EXPECT_EQ(warm->warmed_ms, 1234);
  // The ids rise from 1 to 3 in one log, in the order of the calls. Keys are sorted, so the
  // hypothesis is written before the premise although the pair holds them the other way round.
  EXPECT_EQ(t.read("requests.log"),
            R"({"id":1,"method":"score_nli","params":{"pairs":[{"hypothesis":"Heat kernels decay.","premise":"Heat decays."},{"hypothesis":"h2","premise":"p2"}]}})"
            "\n"
            R"({"id":2,"method":"score_nli","params":{"pairs":[]}})"
            "\n"
            R"({"id":3,"method":"warm","params":{}})"
            "\n");
}

TEST(DaemonMlWorker, RepliesThatDoNotDecodeAreProtocolErrorsAndKeepTheWorker) {
  TempDir t;
  FakeBin bin;
  auto worker = fake_ml_worker(bin, t, R"({})",
                               R"({"scores":[{"entailment":"high","neutral":0,"contradiction":0,"label":"x"}],"model":"m"})");
  auto warm = warm_ml_worker_once(*worker);
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().message(), "protocol violation: decode WarmResponse: missing field `warmed_ms`");
  // Noted after the first undecodable reply and compared after the second: a reply of the wrong
  // shape must not cost a restart of the process, with its loading of models.
  const auto pid = worker->worker_pid();
  ASSERT_TRUE(pid);
  auto nli = score_nli_with_ml_worker(*worker, std::vector<ml::NliPair>{{"p", "h"}});
  ASSERT_FALSE(nli);
  EXPECT_TRUE(nli.error().message().starts_with("protocol violation: decode NliResponse: invalid type: string \"high\""))
      << nli.error().message();
  EXPECT_EQ(worker->worker_pid(), pid);
}

// POST /score-passages over the fake ML worker: what the worker is sent,
// and the reply laid against the passages.
TEST(DaemonScorePassages, ScoresComeFromTheWorkerOnePerPassageInOrder) {
  TempDir t;
  FakeBin bin;
  auto engine = engine_with(t.path() / "data", nullptr);
  // Put in place before any request is made. The two scores are a fixed reply, whatever passages
  // are sent, which the mismatch cases below make use of.
  engine->ml_worker = fake_ml_worker(
      bin, t, R"({"warmed_ms":1})",
      R"({"scores":[{"entailment":0.75,"neutral":0.125,"contradiction":0.125,"label":"entailment"},)"
      R"({"entailment":0.1,"neutral":0.2,"contradiction":0.7,"label":"contradiction"}],"model":"m-large"})");
  auto router = build_router(engine);
  auto score = [&](const std::string& body) {
    return route_test::post_json(*router, "/score-passages", body);
  };

  // Nothing to score: answered at once, the worker never started.
  auto a = score(R"({"claim_text":"Heat decays.","passages":[]})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"scores":[],"model":"none"})");
  // No process id and no log file together show that the request was answered without starting the
  // worker.
  EXPECT_FALSE(engine->ml_worker->worker_pid());
  EXPECT_FALSE(sfs::exists(t.path() / "requests.log"));

  a = score(R"(["Heat decays.",["The kernel decays.","The kernel grows."]])");
  EXPECT_EQ(a.status, 200u) << a.body;
  // The model in the answer is the scorer's own name, not the "m-large" of the worker's reply. The
  // request above is a JSON array, with the claim and the passages taken by position.
  EXPECT_EQ(a.body,
            R"({"scores":[{"entailment":0.75,"neutral":0.125,"contradiction":0.125,"label":"entailment"},)"
            R"({"entailment":0.1,"neutral":0.2,"contradiction":0.7,"label":"contradiction"}],)"
            R"("model":"cross-encoder/nli-deberta-v3-large"})");
  // The passage is the premise and the claim the hypothesis, since the question is whether the
  // passage supports the claim. Id 1 confirms that the empty request before it sent nothing.
  EXPECT_EQ(t.read("requests.log"),
            R"({"id":1,"method":"score_nli","params":{"pairs":[{"hypothesis":"Heat decays.","premise":"The kernel decays."},)"
            R"({"hypothesis":"Heat decays.","premise":"The kernel grows."}]}})"
            "\n");

  // Two scores for one or three passages cannot be laid against them.
  for (const char* body : {R"({"claim_text":"c","passages":["p"]})", R"({"claim_text":"c","passages":["p","q","r"]})"}) {
    // The worker answers two scores each time, so one passage has a score too many and three have
    // one too few. Both must fail as a whole, with no partial list returned.
    a = score(body);
    EXPECT_EQ(a.status, 500u);
    EXPECT_TRUE(a.body.starts_with(R"({"error":"ml worker: protocol violation: the scorer answered 2 scores for )"))
        << a.body;
  }

  // A passage that is no string never reaches the worker.
  a = score(R"({"claim_text":"c","passages":["p",5]})");
  // The body is refused while it is being decoded, so the status is 422 and not the 500 of a
  // worker fault.
  EXPECT_EQ(a.status, 422u);
  EXPECT_NE(a.body.find("invalid type: integer `5`, expected a string"), std::string::npos) << a.body;
}

TEST(DaemonScorePassages, AWorkerThatCannotStartIsAnMlError) {
  TempDir t;
  auto engine = engine_with(t.path() / "data", nullptr);
  ml::MlWorkerOptions o;
  o.project_dir = t.path();
  o.uv = (t.path() / "no-such-uv").string();
  // Building the worker with a program that does not exist raises nothing here; the failure shows
  // in the first request that has something to score.
  engine->ml_worker = std::make_shared<ml::MlWorker>(std::move(o));
  auto router = build_router(engine);
  auto a = route_test::post_json(*router, "/score-passages", R"({"claim_text":"c","passages":["p"]})");
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"ml worker: )")) << a.body;
  // With nothing to score the worker is not needed.
  a = route_test::post_json(*router, "/score-passages", R"({"claim_text":"c","passages":[]})");
  EXPECT_EQ(a.status, 200u);
}

}  // namespace
}  // namespace tamrow::daemon

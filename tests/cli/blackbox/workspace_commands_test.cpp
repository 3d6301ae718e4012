// The project workspace commands through the built `tamrow`, in a fixture
// project: init, materialize (twice), coverage, trace, claim verify, results
// status|trace|sync with fake `lake` programs on PATH, and claim add|ingest
// against a fake daemon on a Unix socket.
#include "base/ids.hpp"
#include "base/json_value.hpp"
#include "base/sqlite.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_http.hpp"
#include "support/fake_unix_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tamrow::testing {
namespace {

using json::ordered_json;

// Defines A and B but not X, which claim C1 cites. That is what produces the warning and the
// skipped edge in the first test.
const char* const kBib = "@article{A, title={Alpha}}\n@article{B, title={Beta}}\n";
const char* const kAux =
    "\\tamrow@claim{C1}{Claim one}{A,X}\n"
    "\\tamrow@claim{C2}{Claim two}{A,B}\n"
    "\\tamrow@novel{N1}{Our own result}{x}\n";
// T1 cites A and uses T2, and neither of the two names a Lean declaration. L1 is bound to
// `Demo.l1`, so it is the one theorem whose status depends on what `lake` reports.
const char* const kTex =
    "\\tamrowthm{T1}{First statement}{A}{pending}\n"
    "\\tamrowthm{T2}{Second statement}{}{}\n"
    "\\tamrowuses{T1}{T2}\n"
    "\\tamrowthm{L1}{A Lean theorem}{}{lean:Demo.l1}\n";
// What the fake `lake` programs print for L1. The `decl` value must equal the name bound in
// `kTex`, or the facts would belong to no theorem.
const char* const kFactsLine =
    R"({"decl":"Demo.l1","resolved":true,"type_pp":"1 = 1","axioms":["propext"],"uses_sorry":false,"local_deps":[]})";

// Each test has a project directory in which the commands run, and a `library` directory apart
// from it. `bin` holds fake programs; a test that adds none gets whatever the rest of PATH offers.
class WorkspaceCommands : public ::testing::Test {
 protected:
  Harness h;
  TempDir project;
  TempDir library;
  FakeBin bin;

  void SetUp() override {
    h.set_env("TAMROW_DETERMINISTIC", "1");
    h.prepend_path(bin.dir());
  }

  proc::RunResult run(std::vector<std::string> args, const char* format = "human",
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> full = {"--format", format};
    full.insert(full.end(), args.begin(), args.end());
    return h.run({full, "", project.path(), std::move(env)});
  }

  // Checks that the JSON output is exactly one line before it is parsed. On text that does not
  // parse it records a failure and returns a null value, so the caller's own comparisons fail as
  // well.
  ordered_json envelope(const proc::RunResult& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : ordered_json();
  }

  void write_manuscript() {
    project.write("latex/refs.bib", kBib);
    project.write("latex/main.aux", kAux);
    project.write("latex/main.tex", kTex);
  }

  // Returns the workspace id that rows added by hand need. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value; an unreadable `workspace.json` gives an empty id.
  std::string init_and_materialize() {
    auto init = run({"init", "demo"});
    EXPECT_EQ(init.exit_code, 0) << init.err;
    write_manuscript();
    auto m = run({"materialize"});
    EXPECT_EQ(m.exit_code, 0) << m.err;
    auto meta = json::parse(project.read(".tamrow/workspace.json"));
    return meta ? (*meta)["id"].get<std::string>() : std::string();
  }

  // A raw row on its own connection, as another program could write it.
  void sql(const std::string& statement) {
    auto db = sqlite::Db::open(project / ".tamrow/tamrow.db", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statement)) << statement;
  }

  // Asks the program itself for the node id. The exit status is not looked at, so this also works
  // for a claim that is already flagged, but it needs a claim whose verification can be completed.
  std::string claim_node(const std::string& claim_id) {
    auto r = run({"claim", "verify", "one", claim_id}, "json");
    return envelope(r)["data"]["node_id"].get<std::string>();
  }

  // Writes an edge and its single target, at position 0, as two rows. Nothing here checks that
  // `target` exists, which lets a test point evidence at a node that is not there.
  void evidence_edge(const std::string& wsid, const std::string& source, const std::string& target) {
    const std::string id = ids::Ulid::generate().to_string();
    // Doubled braces are fmt's escape for one, so `{{}}` inserts the empty object `{}`.
    sql(fmt::format("INSERT INTO edges VALUES ('{}', '{}', 'tamrow.evidenced_by', '0.1', '{}', '{{}}', 'h', 0, '{}')",
                    id, wsid, source, ids::Ulid::generate().to_string()));
    sql(fmt::format("INSERT INTO edge_targets VALUES ('{}', '{}', 0)", id, target));
  }
};

TEST_F(WorkspaceCommands, InitMaterializeCoverageAndTrace) {
  auto init = run({"init", "demo"}, "json");
  ASSERT_EQ(init.exit_code, 0) << init.err;
  auto meta = json::parse(project.read(".tamrow/workspace.json"));
  ASSERT_TRUE(meta);
  const std::string id = (*meta)["id"];
  // `init` prints this text even though JSON was asked for. The path is compared in resolved form,
  // since the temporary directory may be reached through a link.
  EXPECT_EQ(init.out, fmt::format("Initialized Tamrow workspace 'demo' at {}\nWorkspace ID: {}\n",
                                  std::filesystem::canonical(project.path()).string(), id));

  // A second init is refused: the first graph stays the workspace's.
  auto again = run({"init", "other"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ((*json::parse(project.read(".tamrow/workspace.json")))["id"], id);

  write_manuscript();
  auto first = run({"materialize"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The two citations are A and B. The edges are C1 to A, C2 to A and C2 to B: C1's citation of X
  // is left out, and N1 is a result of its own that cites nothing.
  EXPECT_EQ(first.out, "[tamrow] 2 citations | 3 claims | 3 edges | 3 provenance hyperedges\n");
  EXPECT_EQ(first.err, "warn: citation X not in bibliography (skipping cites edge)\n");
  auto second = run({"materialize"}, "json");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Running it again on the same manuscript adds nothing and still succeeds, so the command can be
  // repeated freely.
  EXPECT_EQ(second.out, "[tamrow] 0 citations | 0 claims | 0 edges | 0 provenance hyperedges\n");

  auto cov = run({"coverage"});
  ASSERT_EQ(cov.exit_code, 0) << cov.err;
  // C1 and C2 have provenance and N1 has none, so 2 / 3 gives 66.7%. The 0 theorems here and the 3
  // further down are separate counts: `materialize` reported no theorems, while `main.tex`
  // declares three.
  EXPECT_TRUE(cov.out.starts_with("[tamrow] coverage: 2 / 3 claims have provenance (66.7%)\n"
                                  "  citations: 2 | theorems: 0 | numerical scripts: 0\n"))
      << cov.out;
  EXPECT_NE(cov.out.find("uncovered claims:\n  - N1 : Our own result\n"), std::string::npos) << cov.out;
  // Without a Lean project the Lean-bound theorem has no facts.
  EXPECT_NE(cov.out.find("  theorems verified: 0 / 3\n\nunproven frontier:\n  - T1 : conjectural\n"
                         "  - T2 : conjectural\n  - L1 : in-progress\n"),
            std::string::npos)
      << cov.out;

  auto cov_json = run({"coverage"}, "ndjson");
  ASSERT_EQ(cov_json.exit_code, 0) << cov_json.err;
  auto data = envelope(cov_json)["data"];
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["covered"], 2);
  EXPECT_EQ(data["workspace_name"], "demo");
  EXPECT_EQ(data["theorems_total"], 3);
  // Checked in the raw text because the digits matter: the JSON carries the full double, not the
  // rounded 66.7 of the human report.
  EXPECT_NE(cov_json.out.find(R"("percentage":66.66666666666666,)"), std::string::npos) << cov_json.out;
  EXPECT_EQ(data["uncovered"][0]["claim_id"], "N1");

  auto tr = run({"trace", "C1"}, "json");
  ASSERT_EQ(tr.exit_code, 0) << tr.err;
  // Like `init` and `materialize`, `trace` prints its text under the JSON format too.
  EXPECT_TRUE(tr.out.starts_with("claim C1\n  Claim one\n  ├ cites -> ")) << tr.out;
  EXPECT_NE(tr.out.find("  │   • provenance (?) [?]\n"), std::string::npos) << tr.out;
  auto none = run({"trace", "ZZ"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no Claim with claim_id = ZZ in workspace demo"), std::string::npos) << none.err;
}

TEST_F(WorkspaceCommands, CoverageListsAtMostTwentyClaimsAndCutsLongProse) {
  ASSERT_EQ(run({"init", "demo"}).exit_code, 0);
  auto empty = run({"coverage"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // With no claims there is no ratio to print, so this line replaces the whole report, and the
  // status is still 0.
  EXPECT_EQ(empty.out, "[tamrow] no claims in workspace demo\n");

  // 25 novel claims: none is backed. The first has 100 ASCII characters; in
  // the second the 77-byte mark falls inside a two-byte character.
  std::string aux = "\\tamrow@novel{N00}{" + std::string(100, 'a') + "}{x}\n";
  // The 76 b's fill bytes 1 to 76 and the accented letter takes bytes 77 and 78. A cut after byte
  // 77 would leave half a character, so the text has to end after byte 76.
  aux += "\\tamrow@novel{N01}{" + std::string(76, 'b') + "\u00e9" + std::string(10, 'c') + "}{x}\n";
  // Adds N02 to N24, 23 claims, which makes 25 with the two long ones. The doubled braces come out
  // as the single ones of the macro.
  for (int i = 2; i < 25; ++i) aux += fmt::format("\\tamrow@novel{{N{:02}}}{{short}}{{x}}\n", i);
  project.write("latex/main.aux", aux);
  ASSERT_EQ(run({"materialize"}).exit_code, 0);
  auto cov = run({"coverage"});
  ASSERT_EQ(cov.exit_code, 0) << cov.err;
  EXPECT_TRUE(cov.out.starts_with("[tamrow] coverage: 0 / 25 claims have provenance (0.0%)\n")) << cov.out;
  // 100 characters are cut to 77, and the ellipsis is added after them.
  EXPECT_NE(cov.out.find("  - N00 : " + std::string(77, 'a') + "\u2026\n"), std::string::npos) << cov.out;
  EXPECT_NE(cov.out.find("  - N01 : " + std::string(76, 'b') + "\u2026\n"), std::string::npos) << cov.out;
  std::size_t lines = 0;
  // Counts the listed claims by the start of their lines. Moving on by one character after each
  // hit keeps the search from finding the same line again.
  for (auto at = cov.out.find("\n  - N"); at != std::string::npos; at = cov.out.find("\n  - N", at + 1)) ++lines;
  EXPECT_EQ(lines, 20u) << cov.out;
  // 25 claims less the 20 listed leaves 5, and nothing may follow this line.
  EXPECT_TRUE(cov.out.ends_with("  ... and 5 more\n")) << cov.out;
}

TEST_F(WorkspaceCommands, ClaimVerifyVerdictsAndExitCodes) {
  const std::string wsid = init_and_materialize();

  // Materialized claims carry no evidence yet: clean.
  auto clean = run({"claim", "verify", "all"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "total claims: 3\nclean: 3  flagged: 0  unknown: 0\noverall verdict: clean\n");

  // Has the form of a ULID but names no node, so evidence that points to it cannot be resolved.
  const std::string missing = "01HZX0000000000000000NNNNN";
  evidence_edge(wsid, claim_node("C1"), missing);

  auto one = run({"claim", "verify", "one", "C1"});
  // Status 10 stands for a flagged verdict. The command itself worked, which is why the JSON form
  // below says `ok` is true with the same status.
  EXPECT_EQ(one.exit_code, 10) << one.err;
  // The quadrupled look comes from fmt: `{{` and `}}` print single braces around `node_id`. The
  // missing id appears twice, as the target and inside its description.
  EXPECT_EQ(one.out, fmt::format("claim: C1 (node {})\nverdict: flagged\nevidence: 1 edge(s)\n"
                                 "  - {} -> Unresolved {{ node_id: \"{}\" }}\n",
                                 claim_node("C1"), missing, missing));
  auto one_json = run({"claim", "verify", "one", "C1"}, "json");
  EXPECT_EQ(one_json.exit_code, 10);
  auto env = envelope(one_json);
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["verdict"]["kind"], "flagged");
  EXPECT_EQ(env["diagnostics"][0]["code"], "E3001");
  EXPECT_EQ(env["evidence"], "audit:claim-verify:v1");
  EXPECT_EQ(env["meta"]["command"], "claim.verify");
  // The parsed object keeps the order of the text, so this pins the order of the envelope's keys
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "verdict", "data", "diagnostics", "evidence", "meta"}));

  auto all = run({"claim", "verify", "all"}, "json");
  EXPECT_EQ(all.exit_code, 10);
  // One bad edge flags C1 alone. C2 and N1 stay clean, yet the whole run still ends with the
  // flagged status.
  EXPECT_EQ(envelope(all)["data"]["summary"], json::parse(R"({"clean":2,"flagged":1,"unknown":0})").value());

  // --workspace points at the project from elsewhere; a claim id that
  // names no claim there is an invalid argument (E0001, status 2).
  auto elsewhere = h.run({{"--format", "human", "claim", "verify", "one", "nope", "--workspace",
                           project.path().string()},
                          "", library.path(), {}});
  EXPECT_EQ(elsewhere.exit_code, 2);
  EXPECT_NE(elsewhere.err.find("claim not found: nope"), std::string::npos) << elsewhere.err;
}

TEST_F(WorkspaceCommands, VerifyAllWhereEveryClaimFailsIsNotClean) {
  const std::string wsid = init_and_materialize();
  // `claim_node` needs a claim that still verifies. Being an argument of `sql`, it is called
  // before that claim's bad row is inserted, and each pass spoils only its own claim.
  for (const char* c : {"C1", "C2", "N1"}) {
    // An edge row that cannot be read back fails the claim's verification.
    sql(fmt::format("INSERT INTO edges VALUES ('{}', '{}', 'tamrow.evidenced_by', 'bad', '{}', '{{}}', 'h', 0, '{}')",
                    ids::Ulid::generate().to_string(), wsid, claim_node(c), ids::Ulid::generate().to_string()));
  }
  auto stop = run({"claim", "verify", "all"});
  // Without `--continue-on-error` the first claim that cannot be read ends the run as an ordinary
  // error, with no summary.
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_NE(stop.err.find("loading evidenced_by edges"), std::string::npos) << stop.err;

  auto go_on = run({"claim", "verify", "all", "--continue-on-error"}, "json");
  // Nothing was flagged, but nothing was checked to the end either. The verdict must be unknown
  // with status 11: three zero counts and an empty report list are not to be read as clean.
  EXPECT_EQ(go_on.exit_code, 11) << go_on.err;
  auto env = envelope(go_on);
  EXPECT_EQ(env["ok"], false);
  EXPECT_EQ(env["verdict"]["kind"], "unknown");
  EXPECT_EQ(env["verdict"]["reason"], "3 claim(s) could not be verified end-to-end");
  EXPECT_EQ(env["data"]["total_claims"], 3);
  EXPECT_TRUE(env["data"]["reports"].empty());
  auto human = run({"claim", "verify", "all", "--continue-on-error"});
  EXPECT_EQ(human.exit_code, 11);
  EXPECT_EQ(human.out, "total claims: 3\nclean: 0  flagged: 0  unknown: 0\noverall verdict: unknown\n");
}

TEST_F(WorkspaceCommands, ResultsStatusRunsLakeOnlyWithConsentAndWithinItsLimit) {
  // No `init` here: `results status` works from `main.tex` alone and needs no workspace.
  project.write("latex/main.tex", kTex);
  project.write("lean/lakefile.toml", "name = \"Demo\"\n");
  // The "Building" line comes before the facts, as build output might. The reader has to pass over
  // lines that are not facts to reach the JSON.
  bin.add("lake", std::string("#!/bin/sh\necho 'Building'\necho '") + kFactsLine + "'\n");

  // L1 is bound to Lean, so its status would mean running the project's `lake`. Without the
  // variable the whole command is refused, and the message names the setting that allows it.
  auto refused = run({"results", "status"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("TAMROW_RESULTS_RUN_LAKE=1"), std::string::npos) << refused.err;

  const std::pair<std::string, std::string> consent{"TAMROW_RESULTS_RUN_LAKE", "1"};
  auto with_facts = run({"results", "status"}, "human", {consent});
  ASSERT_EQ(with_facts.exit_code, 0) << with_facts.err;
  // Facts but no lock entry: the binding is stale.
  EXPECT_EQ(with_facts.out, "conjectural    T1\nconjectural    T2\nstale          L1\n");

  // `--id` narrows the answer to one theorem, and `data` is still an array.
  auto one = run({"results", "status", "--id", "L1"}, "json", {consent});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  auto env = envelope(one);
  EXPECT_EQ(env["data"], json::parse(R"([{"id":"L1","status":"stale"}])").value());
  EXPECT_EQ(env["meta"]["command"], "results.status");

  // A failing and a hanging `lake` leave the theorem without facts.
  bin.add("lake", "#!/bin/sh\necho 'unknown package' >&2\nexit 1\n");
  // A `lake` that fails does not fail the command: the status stays 0 and L1 falls back to
  // in-progress, its state without facts.
  auto failed = run({"results", "status", "--id", "L1"}, "human", {consent});
  ASSERT_EQ(failed.exit_code, 0) << failed.err;
  EXPECT_EQ(failed.out, "in-progress    L1\n");
  // The facts are printed first and then the program hangs. Because the run exceeds its limit,
  // even the facts already printed do not count: L1 is in-progress and not stale. `exec` makes the
  // sleep take the place of the shell, so no second process is left when `lake` is stopped.
  bin.add("lake", std::string("#!/bin/sh\necho '") + kFactsLine + "'\nexec sleep 30\n");
  // A limit of 0.2 seconds against a sleep of 30 keeps the test short, and shows that the variable
  // accepts fractions.
  auto hung = run({"results", "status", "--id", "L1"}, "human", {consent, {"TAMROW_LEAN_TIMEOUT_SECS", "0.2"}});
  ASSERT_EQ(hung.exit_code, 0) << hung.err;
  EXPECT_EQ(hung.out, "in-progress    L1\n");
}

TEST_F(WorkspaceCommands, ResultsSyncThenTrace) {
  init_and_materialize();
  // Replaces the manuscript that was materialized: L1 is gone, so no `lake` is needed, and T1 now
  // also cites k9, which the bibliography does not define.
  project.write("latex/main.tex",
                "\\tamrowthm{T1}{First statement}{A,k9}{pending}\n"
                "\\tamrowthm{T2}{Second statement}{}{}\n"
                "\\tamrowuses{T1}{T2}\n");
  TempDir models;
  // Points the model download at a loopback port where no server is expected, so the first runs
  // cannot fetch a model. The cache directory set next does not exist yet.
  h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  h.set_env("TAMROW_MODEL_CACHE", (models / "cache").string());
  const std::vector<std::string> lib = {"results", "--library", library.path().string()};
  // Works on a copy of `lib`, so each call starts again from `results --library <dir>` and adds
  // its own subcommand.
  auto with = [&](std::vector<std::string> rest) {
    auto v = lib;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };

  // Without a model the theorem graph (which needs none) is written, and
  // the run ends unknown (exit 11) naming the statements it did not index.
  auto no_model = run(with({"sync"}));
  EXPECT_EQ(no_model.exit_code, 11) << no_model.err;
  // T1 and T2 are new. Of the two works T1 cites, A is already in the graph from `materialize`, so
  // k9 is the one citation added. Both cites edges, T1 to A and T1 to k9, are new, as is the use
  // of T2 by T1.
  EXPECT_TRUE(no_model.out.starts_with("results: +2 theorems, +1 citations, +2 cites, +1 proof-uses\n"
                                       "  2 theorem statements not embedded: model unavailable (embedder: "))
      << no_model.out;
  auto no_model_json = run(with({"sync"}), "json");
  EXPECT_EQ(no_model_json.exit_code, 11) << no_model_json.err;
  auto offline = envelope(no_model_json);
  EXPECT_EQ(offline["ok"], false);
  EXPECT_EQ(offline["verdict"]["kind"], "unknown");
  EXPECT_NE(offline["verdict"]["reason"].get<std::string>().find("model unavailable"), std::string::npos);
  // This is the second sync. The first one wrote the theorems, so none is added now, while both
  // statements still wait for a model.
  EXPECT_EQ(offline["data"]["theorems"], 0);
  EXPECT_EQ(offline["data"]["not_embedded"], 2);
  // A run that ended with status 11 has still stored the graph, and tracing it needs no model.
  auto traced_offline = run(with({"trace", "T1"}));
  EXPECT_EQ(traced_offline.exit_code, 0) << traced_offline.err;

  // A tiny BERT in the real file formats stands in for the bge model.
  const auto from = std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/bert-tiny";
  const auto to = models / "cache/BAAI--bge-small-en-v1.5";
  std::filesystem::create_directories(to);
  // With these three files in the cache, the model loads without a request to the address set
  // above.
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"}) {
    std::filesystem::copy_file(from / f, to / f);
  }
  auto sync = run(with({"sync"}));
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  // The graph was complete after the run without a model, so only the two embeddings are made now.
  // Both keys are unresolved because the library directory is empty.
  EXPECT_EQ(sync.out,
            "results: +0 theorems, +0 citations, +0 cites, +0 proof-uses, 2 embedded\n"
            "  unresolved cites: A, k9\n");
  auto again = run(with({"sync"}), "json");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // `embedded` is 2 again although nothing changed, so it counts the statements embedded in this
  // run and not new ones.
  EXPECT_EQ(envelope(again)["data"],
            json::parse(R"({"theorems":0,"citations":0,"cites_edges":0,"proof_uses_edges":0,)"
                        R"("unresolved_cites":["A","k9"],"embedded":2})")
                .value());

  auto trace = run(with({"trace", "T1"}));
  ASSERT_EQ(trace.exit_code, 0) << trace.err;
  EXPECT_NE(trace.out.find("theorem      conjectural    T1 \n"), std::string::npos) << trace.out;
  // A citation has no status of its own, and a dash fills that column.
  EXPECT_NE(trace.out.find("citation     -              k9 \n"), std::string::npos) << trace.out;
  EXPECT_NE(trace.out.find("  T1 --proof_uses--> T2\n"), std::string::npos) << trace.out;
  auto trace_json = run(with({"trace", "T1"}), "json");
  ASSERT_EQ(trace_json.exit_code, 0);
  auto data = envelope(trace_json)["data"];
  // The four nodes are T1, T2, A and k9. The three edges are the two citations and the one proof
  // use.
  EXPECT_EQ(data["nodes"].size(), 4u);
  EXPECT_EQ(data["edges"].size(), 3u);
}

TEST_F(WorkspaceCommands, ClaimAddAndIngestGoThroughTheDaemon) {
  TempDir sock_dir;
  FakeUnixHttpServer daemon(sock_dir / "daemon.sock");
  const std::string ws = "01HZX0000000000000000WSWSW";
  daemon.on("POST", "/workspaces/" + ws + "/claims", {FakeResponse::json(200, R"({"claim_id":"c-1"})")});
  // A successful status with a body that is not JSON, used by the ingest call further down.
  daemon.on("POST", "/workspaces/" + ws + "/claims/ingest", {FakeResponse::text(200, "not json")});
  // `--socket` is a global option and has to stand before `claim`. `with` appends to a copy of
  // this list.
  const std::vector<std::string> socket = {"--socket", daemon.socket_path().string(), "claim"};
  auto with = [&](std::vector<std::string> rest) {
    auto v = socket;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };

  // One `--evidence` value holds two items separated by a comma, and colons separate the fields of
  // an item. The backslash in the PDF path is there to show that it is turned into a slash.
  auto add = run(with({"add", "--workspace", ws, "--text", "It holds", "--evidence",
                       "node_id:01HZX0000000000000000NNNNN,pdf:dir\\p.pdf:3:0.25:0.5"}),
                 "json");
  ASSERT_EQ(add.exit_code, 0) << add.err;
  auto env = envelope(add);
  EXPECT_EQ(env["data"], json::parse(R"({"claim_id":"c-1"})").value());
  EXPECT_EQ(env["meta"]["command"], "claim.add");
  ASSERT_EQ(daemon.request_count(), 1u);
  // The body is compared byte for byte, so the alphabetical key order counts. Heights are sent in
  // thousandths: 0.25 becomes 250 and 0.5 becomes 500. Fields that were not given go out as null,
  // and `verified` as false.
  EXPECT_EQ(daemon.requests()[0].body,
            R"({"evidence":[{"id":"01HZX0000000000000000NNNNN","kind":"node_id"},)"
            R"({"kind":"pdf_span","page":3,"path":"dir/p.pdf","y0_milli":250,"y1_milli":500}],)"
            R"("provenance":"manual","source_doc":null,"speaker_label":null,"text":"It holds","verified":false})");

  auto human = run(with({"add", "--workspace", ws, "--text", "Plain"}));
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // The human format prints the daemon's data alone, indented and without the envelope.
  EXPECT_EQ(human.out, "{\n  \"claim_id\": \"c-1\"\n}\n");

  // A workspace argument that is no ULID never becomes a request path.
  for (const char* bad : {"../../gpu/release", "01HZX0000000000000000WSWS", "01HZX0000000000000000WSWS?"}) {
    // The three values are a path that climbs out of `/workspaces/`, an id one character short,
    // and one of the right length that ends in a character no ULID may have. All of them must fail
    // before a URL is built.
    auto refused = run(with({"add", "--workspace", bad, "--text", "x"}));
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_NE(refused.err.find("invalid workspace id"), std::string::npos) << refused.err;
  }
  // The second colon is there but nothing follows it, so the declaration path is empty. This too
  // is found before anything is sent.
  auto bad_evidence = run(with({"add", "--workspace", ws, "--text", "x", "--evidence", "lean:key:"}));
  EXPECT_EQ(bad_evidence.exit_code, 1);
  EXPECT_NE(bad_evidence.err.find("lean evidence requires non-empty project_key and decl_path"), std::string::npos);
  // The two requests are the successful adds. None of the four refused commands reached the
  // daemon.
  EXPECT_EQ(daemon.request_count(), 2u);

  // The file's value goes as it is; a reply that is not JSON reads as null.
  const auto file = project.write("claims.json", R"({"text":"single object"})");
  auto ingest = run(with({"ingest", "--workspace", ws, file.string()}), "json");
  ASSERT_EQ(ingest.exit_code, 0) << ingest.err;
  EXPECT_TRUE(envelope(ingest)["data"].is_null());
  EXPECT_EQ(daemon.requests().back().path, "/workspaces/" + ws + "/claims/ingest");
  EXPECT_EQ(daemon.requests().back().body, R"({"text":"single object"})");
  auto refused = run(with({"ingest", "--workspace", "x/../y", file.string()}));
  EXPECT_EQ(refused.exit_code, 1);
  // Only the ingest with a proper id has been added to the count.
  EXPECT_EQ(daemon.request_count(), 3u);

  // An error status from the daemon is the command's error; nothing on stdout.
  const std::string other = "01HZX0000000000000000WSWSX";
  // No route was registered for this id, so the fake daemon answers 404. The id is well formed and
  // passes the local check, which makes this an error reported by the daemon.
  auto not_found = run(with({"ingest", "--workspace", other, file.string()}), "human");
  EXPECT_EQ(not_found.exit_code, 20);
  EXPECT_EQ(not_found.out, "");
  EXPECT_NE(not_found.err.find("daemon returned 404"), std::string::npos) << not_found.err;
}

TEST_F(WorkspaceCommands, ClaimAddWithNoDaemonListeningIsE9003) {
  TempDir sock_dir;
  const std::string ws = "01HZX0000000000000000WSWSW";
  auto r = run({"--socket", (sock_dir / "none.sock").string(), "claim", "add", "--workspace", ws, "--text", "x"},
               "json");
  EXPECT_EQ(r.exit_code, 60) << r.err;
  // Even in JSON format a failure leaves stdout empty, and the report with its code is found on
  // stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"E9003\""), std::string::npos) << r.err;
}

// Only `--verified` says a claim was verified; the body says false without it.
TEST_F(WorkspaceCommands, ClaimAddMarksAClaimVerifiedOnlyWithTheSwitch) {
  TempDir sock_dir;
  FakeUnixHttpServer daemon(sock_dir / "daemon.sock");
  const std::string ws = "01HZX0000000000000000WSWSW";
  // Two replies for one route, one for each pass of the loop.
  daemon.on("POST", "/workspaces/" + ws + "/claims",
            {FakeResponse::json(201, R"({"claim_id":"c-1"})"), FakeResponse::json(201, R"({"claim_id":"c-2"})")});
  for (const bool verified : {false, true}) {
    std::vector<std::string> args = {"--socket", daemon.socket_path().string(), "claim", "add", "--workspace", ws,
                                     "--text", "T"};
    if (verified) args.push_back("--verified");
    auto r = run(args, "json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Looks at the last request, the one this pass has just caused.
    auto body = json::parse(daemon.requests().back().body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["verified"], verified);
  }
}

// What the daemon refuses keeps a code a caller can act on, and its own
// words, said once and not as JSON.
TEST_F(WorkspaceCommands, ClaimAddFailuresTheDaemonAnswersKeepTheirCodes) {
  TempDir sock_dir;
  FakeUnixHttpServer daemon(sock_dir / "daemon.sock");
  const std::string ws = "01HZX0000000000000000WSWSW";
  struct Case {
    const char* what;
    FakeResponse reply;
    int exit;
    const char* code;
    std::string message;
  };
  std::vector<Case> cases;
  // A 404 is mapped to its own code and status 20, while 400 and 422 share E0001 and status 2,
  // since both say that the input was wrong. The message is the status line followed by the text
  // of `error`.
  cases.push_back({"unknown workspace", FakeResponse::json(404, R"({"error":"workspace not found: 01HZX"})"), 20,
                   "E4008", "daemon returned 404 Not Found: workspace not found: 01HZX"});
  cases.push_back({"empty text", FakeResponse::json(400, R"({"error":"claims: invalid claim shape: text is empty"})"),
                   2, "E0001", "daemon returned 400 Bad Request: claims: invalid claim shape: text is empty"});
  cases.push_back({"schema violation", FakeResponse::json(422, R"({"error":"missing field `text`"})"), 2, "E0001",
                   "daemon returned 422 Unprocessable Content: missing field `text`"});
  cases.push_back({"missing worker",
                   FakeResponse::json(503, R"({"error":"component missing: ml worker","kind":"component_missing"})"),
                   61, "E9007", "daemon returned 503 Service Unavailable: component missing: ml worker"});
  // Without a `kind`, the answer must still be recognised as a missing component, so the text of
  // `error` has to be enough. Code and status are the same as in the case before.
  cases.push_back({"older daemon's 503", FakeResponse::json(503, R"({"error":"component missing: ml worker"})"), 61,
                   "E9007", "daemon returned 503 Service Unavailable: component missing: ml worker"});
  // Also a 503, but one that passes with time: `kind` tells it from a missing component, and the
  // seconds in `Retry-After` go into the message.
  cases.push_back({"index held",
                   FakeResponse::json(503, R"({"error":"the index is written by pid 7","kind":"index_held"})")
                       .with_header("Retry-After", "2"),
                   1, "E4005", "busy: retry in 2 s: daemon returned 503 Service Unavailable: the index is written by pid 7"});
  cases.push_back({"index held, no wait given",
                   FakeResponse::json(503, R"({"error":"the index is written by pid 7","kind":"index_held"})"), 1,
                   "E4005", "busy: retry shortly: daemon returned 503 Service Unavailable: the index is written by pid 7"});
  // There is no `error` field to quote, so the message shows the whole body and the code is the
  // general one.
  cases.push_back({"no error text", FakeResponse::json(500, R"({"detail":"x"})"), 1, "E0000",
                   R"(daemon returned 500 Internal Server Error: {"detail":"x"})"});
  // Not a const reference, because the reply is moved out of the case below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the previous case's answer on the same route. One reply is registered and two runs
    // follow, so the fake daemon has to give it to both.
    daemon.on("POST", "/workspaces/" + ws + "/claims", {std::move(c.reply)});
    const std::vector<std::string> args = {"--socket", daemon.socket_path().string(), "claim", "add", "--workspace",
                                           ws, "--text", "T"};
    auto human = run(args, "human");
    EXPECT_EQ(human.exit_code, c.exit) << human.err;
    EXPECT_EQ(human.out, "");
    // The whole of stderr is compared, so the daemon's words may appear only once.
    EXPECT_EQ(human.err, "Error: " + c.message + "\n");
    auto machine = run(args, "json");
    EXPECT_EQ(machine.exit_code, c.exit) << machine.err;
    auto report = json::parse(machine.err);
    ASSERT_TRUE(report.has_value()) << machine.err;
    EXPECT_EQ((*report)["diagnostics"][0]["code"], c.code) << machine.err;
    EXPECT_EQ((*report)["diagnostics"][0]["message"], c.message);
  }
}

// Without a daemon, every command that needs one says where it looked and
// how to start one, and ends with the daemon's exit status.
TEST_F(WorkspaceCommands, CommandsThatNeedTheDaemonFindNoneWithExit60) {
  // The directory exists but the socket in it does not, so the connection fails and no real daemon
  // can be reached by accident.
  TempDir sock_dir;
  const std::string absent = (sock_dir / "none.sock").string();
  const std::string ws = "01HZX0000000000000000WSWSW";
  // One command from each group that talks to the daemon. `paper.pdf` is never created: the answer
  // must be about the daemon and not about the file.
  const std::vector<std::vector<std::string>> commands = {
      {"claim", "add", "--workspace", ws, "--text", "x"},
      {"pdf-ml", "ingest", "--workspace", ws, "paper.pdf"},
      {"gpu", "status"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"--socket", absent};
    args.insert(args.end(), command.begin(), command.end());
    auto r = run(args, "json");
    EXPECT_EQ(r.exit_code, 60) << r.err;
    EXPECT_EQ(r.out, "");
    auto report = json::parse(r.err);
    ASSERT_TRUE(report.has_value()) << r.err;
    const auto& d = (*report)["diagnostics"][0];
    EXPECT_EQ(d["code"], "E9003");
    const std::string message = d["message"];
    // The message has to contain the socket path that was tried, followed by a check for the
    // command that starts a daemon.
    EXPECT_NE(message.find(absent), std::string::npos) << message;
    EXPECT_NE(message.find("tamrow daemon start"), std::string::npos) << message;
  }
}

// A daemon on loopback TCP is found through the port and token files of the
// data root when its socket is not there; a socket named with --socket is
// the only place tried.
TEST_F(WorkspaceCommands, ClaimAddReachesADaemonOnLoopbackThroughItsPortAndToken) {
  FakeHttpServer daemon;
  const std::string ws = "01HZX0000000000000000WSWSW";
  daemon.on("POST", "/workspaces/" + ws + "/claims", {FakeResponse::json(201, R"({"claim_id":"c-tcp"})")});
  const std::string token(64, 'a');
  // Each temporary stream is closed at the end of its statement, so the file is complete before
  // the program starts.
  std::ofstream(h.root() / "daemon.port") << daemon.port() << "\n";
  std::ofstream(h.root() / "daemon.token") << token << "\n";
  // Leaves the token readable and writable by its owner alone, as suits a file that grants access.
  std::filesystem::permissions(h.root() / "daemon.token", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);

  // No `--socket` is given, so the command may go on to the port file when it finds no socket.
  auto r = run({"claim", "add", "--workspace", ws, "--text", "T"}, "json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(envelope(r)["data"]["claim_id"], "c-tcp");
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The token file ends with a newline that must not be sent: the header holds exactly the 64
  // characters.
  EXPECT_EQ(daemon.requests()[0].header("authorization"), "Bearer " + token);

  // The port and token files are still in place and the loopback daemon still answers. Naming a
  // socket that does not exist must nevertheless end with status 60, and the request count stays
  // at 1.
  auto chosen = run({"--socket", (h.root() / "daemon.sock").string(), "claim", "add", "--workspace", ws, "--text", "T"},
                    "json");
  EXPECT_EQ(chosen.exit_code, 60) << chosen.err;
  EXPECT_EQ(daemon.requests().size(), 1u) << "an explicit --socket is not left for the port";
}

// A daemon on a socket of its own is found where it says it listens.
TEST_F(WorkspaceCommands, ClaimAddReachesADaemonWhereItSaysItListens) {
  // The socket is called `d.sock`, and no port or token file is written. The path in
  // `daemon.listen` is thus the only pointer to this daemon.
  FakeUnixHttpServer daemon(h.root() / "d.sock");
  const std::string ws = "01HZX0000000000000000WSWSW";
  daemon.on("POST", "/workspaces/" + ws + "/claims", {FakeResponse::json(201, R"({"claim_id":"c-own"})")});
  std::ofstream(h.root() / "daemon.listen") << R"({"pid":4242,"socket":")" << (h.root() / "d.sock").string()
                                            << R"("})";
  auto r = run({"claim", "add", "--workspace", ws, "--text", "T"}, "json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(envelope(r)["data"]["claim_id"], "c-own");
  // The count shows that the command arrived, and that it sent nothing beyond the claim itself.
  EXPECT_EQ(daemon.request_count(), 1u);
}

}  // namespace
}  // namespace tamrow::testing

// `tamrow status`: the verdicts and exit codes, both printed forms, the
// daemon probe against a scripted daemon, and the read-only look at the
// workspace, the library, the index and the workers.
#include "cli/commands/status.hpp"

#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "support/fake_http.hpp"
#include "support/fake_unix_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tamrow::cli::commands {
namespace {

using testing::FakeResponse;
using testing::TempDir;

// A report with nothing wrong in it, which the tests below spoil in places. The version facts are
// filled in, so a test that expects them to be absent has to replace the whole daemon item. The ML
// worker is the one item marked as not required.
StatusReport ready_report() {
  StatusReport r;
  r.binary = {"0.3.7", "/opt/tamrow/bin/tamrow"};
  r.daemon.ok = true;
  r.daemon.reachable = true;
  r.daemon.facts.version = "0.3.7";
  r.daemon.facts.version_skew = false;
  r.workspace = {.ok = true, .name = "paper", .id = "01J0000000000000000000000A"};
  r.library = {.ok = true, .entries = 12, .units = 340};
  r.ocr = {.ok = true, .required = true, .path = "/opt/tamrow/ocr"};
  r.ml = {.ok = true, .required = false, .path = "/opt/tamrow/ml"};
  r.pdf = {.ok = true, .required = true, .path = "/opt/tamrow/bin/tamrow-pdf-worker"};
  return r;
}

// What fails decides the exit code: the daemon before the required
// workers before everything else; the ML worker is never required.
TEST(StatusExitCode, DaemonBeforeComponentsBeforeTheRest) {
  struct Case {
    const char* name;
    void (*spoil)(StatusReport&);
    bool ready;
    std::uint8_t code;
  };
  // The mixed cases show the precedence: with the daemon, the OCR worker and the workspace failing
  // together the code is 60, and with the PDF worker and the library it is 61, so a later group
  // shows through only when the earlier ones are well. The workspace or the library alone gives 1.
  const Case cases[] = {
      {"everything in place", [](StatusReport&) {}, true, 0},
      {"daemon, ocr and workspace",
       [](StatusReport& r) {
         r.daemon.ok = false;
         r.ocr.ok = false;
         r.workspace.ok = false;
       },
       false, 60},
      {"pdf worker and library",
       [](StatusReport& r) {
         r.pdf.ok = false;
         r.library.ok = false;
       },
       false, 61},
      {"workspace alone", [](StatusReport& r) { r.workspace.ok = false; }, false, 1},
      {"library alone", [](StatusReport& r) { r.library.ok = false; }, false, 1},
      {"ml worker alone", [](StatusReport& r) { r.ml.ok = false; }, true, 0},
  };
  for (const auto& c : cases) {
    StatusReport r = ready_report();
    c.spoil(r);
    EXPECT_EQ(status_ready(r), c.ready) << c.name;
    // The exit code is asked for only when the report is not ready, so the 0 in the ready cases is
    // not compared with anything.
    if (!c.ready) EXPECT_EQ(status_exit_code(r), c.code) << c.name;
  }
}

TEST(StatusHuman, LinesByteForByte) {
  StatusReport r = ready_report();
  // Assigning a whole new item drops what ready_report had filled in, such as the version, so the
  // expected line shows just reachable=false.
  r.daemon = DaemonItem{.ok = false, .reachable = false, .remedy = "daemon unreachable; run `tamrow daemon start`"};
  r.workspace = {.ok = false, .remedy = "no workspace in this directory; run `tamrow init <name>`"};
  r.ocr = {.ok = false, .required = true, .remedy = "run `tamrow pdf-ml setup --backend mineru`"};
  // The path carries a terminal escape sequence, which has to come out as visible text so that
  // printing the report cannot clear the reader's screen. Since this worker is not required, its
  // failure is printed as warn and not as FAIL.
  r.ml = {.ok = false, .required = false, .path = "/opt/ml\x1b[2J", .remedy = "component missing; run `tamrow update`"};
  // An item without a name or path still gets its line: the workspace shows none, and the OCR
  // worker shows nothing after FAIL. A remedy follows on a line of its own, indented to the column
  // of the verdicts.
  EXPECT_EQ(status_human(r),
            "tamrow 0.3.7 (linux/x86_64)\n"
            "daemon       FAIL reachable=false\n"
            "             remedy: daemon unreachable; run `tamrow daemon start`\n"
            "workspace    FAIL none\n"
            "             remedy: no workspace in this directory; run `tamrow init <name>`\n"
            "library      ok   12 entries, 340 units\n"
            "worker.ocr   FAIL\n"
            "             remedy: run `tamrow pdf-ml setup --backend mineru`\n"
            "worker.ml    warn /opt/ml\\u{1b}[2J\n"
            "             remedy: component missing; run `tamrow update`\n"
            "worker.pdf   ok   /opt/tamrow/bin/tamrow-pdf-worker\n"
            "\n"
            "ready: false\n");

  StatusReport skew = ready_report();
  // The daemon item keeps ok = true in spite of the other version and the failing subsystem, so
  // the report stays ready. The printed form gives the version and the subsystem but does not
  // mention the skew.
  skew.daemon.facts = {.version = "0.4.0", .version_skew = true, .failing_subsystem = "pdf_worker"};
  const std::string text = status_human(skew);
  // The searched text runs from the newline before the daemon's line to the end of the workspace's
  // line, which proves that no remedy line stands between them.
  EXPECT_NE(text.find("\ndaemon       ok   reachable=true version=0.4.0 failing_subsystem=pdf_worker\nworkspace    ok   paper\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nready: true\n")) << text;
}

// The members of each item in their fixed order, optional ones left out,
// and the whole report on one line whatever the verdict.
TEST(StatusJson, OneLineWithEachItemsFieldsInOrder) {
  StatusReport r = ready_report();
  r.daemon = DaemonItem{.ok = false, .reachable = false, .remedy = "daemon unreachable; run `tamrow daemon start`"};
  r.workspace = {.ok = false, .remedy = "no workspace in this directory; run `tamrow init <name>`"};
  // Stands for an index that could not be read after the entries were counted: the 3 is kept
  // beside 0 units, and present, left at its default, is written as true.
  r.library = {.ok = false, .entries = 3, .units = 0, .remedy = "rag index: broken"};
  r.ml = {.ok = false, .required = false, .path = "/opt/ml", .remedy = "component missing; run `tamrow update`"};
  const std::string line = status_json(r);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto data_at = line.find("\"data\":");
  const auto meta_at = line.find(",\"meta\":");
  ASSERT_NE(data_at, std::string::npos);
  ASSERT_NE(meta_at, std::string::npos);
  EXPECT_EQ(line.substr(0, data_at), "{\"ok\":false,");
  // Compares text and not a parsed value, because nlohmann::json sorts object keys and would hide
  // a change of order. The 7 skips the characters of "data": itself. The metadata is parsed
  // instead, and just its command is checked.
  EXPECT_EQ(line.substr(data_at + 7, meta_at - data_at - 7),
            R"({"binary":{"ok":true,"required":true,"version":"0.3.7","path":"/opt/tamrow/bin/tamrow","os":"linux","arch":"x86_64"},)"
            R"("daemon":{"ok":false,"required":true,"reachable":false,"remedy":"daemon unreachable; run `tamrow daemon start`"},)"
            R"("workspace":{"ok":false,"required":true,"remedy":"no workspace in this directory; run `tamrow init <name>`"},)"
            R"("library":{"ok":false,"required":true,"entries":3,"units":0,"present":true,"remedy":"rag index: broken"},)"
            R"("workers":{"ocr":{"ok":true,"required":true,"path":"/opt/tamrow/ocr"},)"
            R"("ml":{"ok":false,"required":false,"path":"/opt/ml","remedy":"component missing; run `tamrow update`"},)"
            R"("pdf":{"ok":true,"required":true,"path":"/opt/tamrow/bin/tamrow-pdf-worker"}},"ready":false})");
  const auto meta = nlohmann::json::parse(line)["meta"];
  EXPECT_EQ(meta["command"], "status");

  // Once known, the version, the skew and the failing subsystem come after reachable. The searched
  // text runs on into the workspace item, so an unexpected member at the end of the daemon item
  // would break the match.
  StatusReport known = ready_report();
  known.daemon.facts = {.version = "0.4.0", .version_skew = true, .failing_subsystem = "index"};
  EXPECT_NE(status_json(known).find(
                R"("daemon":{"ok":true,"required":true,"reachable":true,"version":"0.4.0","version_skew":true,)"
                R"("failing_subsystem":"index"},"workspace":{"ok":true,"required":true,"name":"paper","id":"01J0000000000000000000000A"})"),
            std::string::npos);
}

// The envelope's `ok` says what the exit code says: true exactly when the
// report is ready and the command ends with 0.
TEST(StatusJson, EnvelopeOkAgreesWithTheExitCode) {
  const std::pair<const char*, void (*)(StatusReport&)> spoils[] = {
      {"ready", [](StatusReport&) {}},
      {"daemon down (60)", [](StatusReport& r) { r.daemon.ok = false; }},
      {"pdf worker missing (61)", [](StatusReport& r) { r.pdf.ok = false; }},
      {"ocr worker missing (61)", [](StatusReport& r) { r.ocr.ok = false; }},
      {"no library (1)",
       [](StatusReport& r) {
         r.library = {.ok = false, .present = false, .remedy = "no library at /l; run `tamrow cite init`"};
       }},
      {"ml worker missing, still ready", [](StatusReport& r) { r.ml.ok = false; }},
  };
  for (const auto& [name, spoil] : spoils) {
    StatusReport r = ready_report();
    spoil(r);
    const bool ready = status_ready(r);
    // status_exit_code is for reports that are not ready, so a ready one is given 0 without asking
    // it. A missing ML worker must then give true for both members below, and a missing library
    // false for both.
    const std::uint8_t exit = ready ? 0 : status_exit_code(r);
    const auto v = nlohmann::json::parse(status_json(r));
    EXPECT_EQ(v["ok"], exit == 0) << name;
    EXPECT_EQ(v["data"]["ready"], ready) << name;
  }
  StatusReport absent = ready_report();
  // A library that does not exist is printed as absent in place of an entry count, while its units
  // still show as 0.
  absent.library = {.ok = false, .present = false, .remedy = "no library at /l; run `tamrow cite init`"};
  EXPECT_NE(status_human(absent).find("\nlibrary      FAIL absent, 0 units\n             remedy: no library at /l; "
                                      "run `tamrow cite init`\n"),
            std::string::npos)
      << status_human(absent);
}

// The health probe against a daemon on its socket, one scripted reply each.
TEST(StatusDaemonProbe, VerdictFromEachKindOfReply) {
  TempDir dir;
  testing::FakeUnixHttpServer server(dir / "daemon.sock");
  const daemon_client::DaemonTransport transport = daemon_client::UnixTransport{(dir / "daemon.sock").string()};
  daemon_client::DaemonClientOptions opts;
  // Both bounds are longer than the total of 1000 ms set below, so in the stalled cases it is the
  // bound on the whole exchange that ends the probe, after about a second each.
  opts.connect_timeout = opts.read_timeout = std::chrono::milliseconds(2000);
  // Long enough for a healthy reply from a sanitized build on a loaded
  // machine (once over 150 ms), short enough that the stalled replies end
  // the test soon.
  opts.total_timeout = std::chrono::milliseconds(1000);

  const std::string unreachable = "daemon unreachable; run `tamrow daemon start`";
  struct Case {
    const char* name;
    FakeResponse reply;
    bool ok;
    bool reachable;
    std::optional<std::string> version;
    // Empty when the reply names no version. That differs from false, since there was nothing to
    // compare.
    std::optional<bool> skew;
    // Chosen by name and not by place in the reply: index is reported although ocr_worker is
    // listed before it. A required subsystem goes before an optional one, so ocr_worker wins over
    // ml_worker.
    std::optional<std::string> failing;
    std::optional<std::string> remedy;
  };
  // A JSON reply makes the daemon reachable, with status 200 or 503 alike. Its ok counts as false
  // only when it is the boolean false, so "yes" passes, and so does an array that has no such
  // member. Subsystems are read the same way: index with the string "false" is not taken as
  // failing. A body that is not JSON counts as no daemon, even with status 200. A remedy comes
  // only with ok = false, so version 0.4.0 with a failing pdf_worker gets none.
  const Case cases[] = {
      {"healthy", FakeResponse::json(200, R"({"version":"0.3.7","ok":true,"subsystems":{"index":{"ok":true}}})"), true,
       true, "0.3.7", false, std::nullopt, std::nullopt},
      {"degraded with every subsystem ok",
       FakeResponse::json(503, R"({"version":"0.3.7","ok":false,"subsystems":{"index":{"ok":true}}})"), false, true,
       "0.3.7", false, std::nullopt, "daemon reachable but degraded; `tamrow daemon logs` shows why"},
      {"ocr_worker and index failing",
       FakeResponse::json(503, R"({"ok":false,"subsystems":{"ocr_worker":{"ok":false},"index":{"ok":false}}})"), false,
       true, std::nullopt, std::nullopt, "index",
       "daemon subsystem `index` is unhealthy; `tamrow daemon logs` shows why; `tamrow daemon restart` opens it afresh"},
      {"the index written by another process",
       FakeResponse::json(503, R"x({"ok":false,"subsystems":{"index":{"ok":false,"detail":"read only: the retrieval )x"
                               R"x(index is written by tamrow-daemon --mcp (pid 7)"}}})x"),
       false, true, std::nullopt, std::nullopt, "index",
       "daemon subsystem `index` is unhealthy (read only: the retrieval index is written by tamrow-daemon --mcp (pid "
       "7)); it is taken over by itself once that process ends (an agent's MCP session: close the session)"},
      {"an optional subsystem failing before a required one",
       FakeResponse::json(503, R"({"ok":false,"subsystems":{"ml_worker":{"ok":false,"required":false},)"
                               R"("pdf_worker":{"ok":false,"required":true},"ocr_worker":{"ok":false,"required":true}}})"),
       false, true, std::nullopt, std::nullopt, "ocr_worker",
       "daemon subsystem `ocr_worker` is unhealthy; put the OCR worker project `tamrow-ocr-worker` beside "
       "`tamrow-daemon` (or set TAMROW_OCR_WORKER_CRATE for the daemon), run `tamrow pdf-ml setup --backend "
       "mineru`, then `tamrow daemon restart`"},
      {"another version, pdf_worker failing, ok true",
       FakeResponse::json(200, R"({"version":"0.4.0","ok":true,"subsystems":{"pdf_worker":{"ok":false},"index":{"ok":"false"}}})"),
       true, true, "0.4.0", true, "pdf_worker", std::nullopt},
      {"no version, ok not a boolean", FakeResponse::json(200, R"({"ok":"yes"})"), true, true, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", FakeResponse::text(200, "hello"), false, false, std::nullopt, std::nullopt, std::nullopt,
       unreachable},
      {"a JSON array", FakeResponse::json(200, "[1,2]"), true, true, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"accepted, never answered", FakeResponse::json(200, "{}").with_delay(std::chrono::minutes(5)), false, false,
       std::nullopt, std::nullopt, std::nullopt, unreachable},
      {"head, then a stalled body", FakeResponse::stall_mid_body(R"({"ok":)"), false, false, std::nullopt,
       std::nullopt, std::nullopt, unreachable},
  };
  for (const auto& c : cases) {
    server.on("GET", "/healthz", {c.reply});
    const DaemonItem got = probe_daemon_health(transport, opts);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.reachable, c.reachable) << c.name;
    EXPECT_EQ(got.facts.version, c.version) << c.name;
    EXPECT_EQ(got.facts.version_skew, c.skew) << c.name;
    EXPECT_EQ(got.facts.failing_subsystem, c.failing) << c.name;
    EXPECT_EQ(got.remedy, c.remedy) << c.name;
  }

  // No socket exists at this path, so connecting fails at once; the verdict and the remedy are the
  // same as for a daemon that accepts and then stalls.
  const DaemonItem none = probe_daemon_health(daemon_client::UnixTransport{(dir / "absent.sock").string()}, opts);
  EXPECT_FALSE(none.ok);
  EXPECT_FALSE(none.reachable);
  EXPECT_EQ(none.remedy, unreachable);
}

TEST(StatusWorkspace, ReadsWorkspaceJsonAndCreatesNothing) {
  TempDir project;
  const WorkspaceItem none = read_workspace_item(project.path());
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_EQ(none.remedy, "no workspace in this directory; run `tamrow init <name>`");

  project.write(".tamrow/workspace.json", R"({"id":"01J0000000000000000000000A","name":"paper","created_at":1})");
  const WorkspaceItem found = read_workspace_item(project.path());
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.name, "paper");
  EXPECT_EQ(found.id, "01J0000000000000000000000A");
  EXPECT_EQ(found.remedy, std::nullopt);
  EXPECT_EQ(project.names(".tamrow"), std::vector<std::string>{"workspace.json"}) << "no graph, no objects/";

  // Valid JSON, but without an id. The file exists, so the remedy must say that the workspace
  // cannot be used and not that the directory has none.
  project.write(".tamrow/workspace.json", R"({"name":"paper"})");
  const WorkspaceItem broken = read_workspace_item(project.path());
  EXPECT_FALSE(broken.ok);
  ASSERT_TRUE(broken.remedy.has_value());
  EXPECT_TRUE(broken.remedy->starts_with("workspace unavailable: ")) << *broken.remedy;
}

// Builds the registry database of an index, with one table and the given number of rows. The
// corpus alternates: for 3 rows, i = 0 and 2 are library and i = 1 is lean, so a count of 3 shows
// that units of both are included. An ASSERT that fails here leaves this helper alone, not the
// calling test.
void make_registry(const std::filesystem::path& rag, int rows) {
  std::filesystem::create_directories(rag);
  auto db = sqlite::Db::open(rag / "registry.sqlite", sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE TABLE units (id INTEGER PRIMARY KEY, corpus TEXT NOT NULL, project TEXT, kind TEXT NOT NULL,"
      " native_id TEXT NOT NULL, ord INTEGER NOT NULL, content_sha TEXT NOT NULL, model TEXT NOT NULL,"
      " model_dim INTEGER NOT NULL, model_ver INTEGER NOT NULL, excerpt TEXT NOT NULL, rerank_text TEXT,"
      " updated_at INTEGER NOT NULL DEFAULT 0);"));
  for (int i = 0; i < rows; ++i)
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO units (id, corpus, kind, native_id, ord, content_sha, model, model_dim, model_ver, excerpt)"
        " VALUES ({}, '{}', 'entry', 'k{}', 0, 'x', 'bge', 384, 1, 'e');",
        i + 1, i % 2 == 0 ? "library" : "lean", i)));
}

TEST(StatusLibrary, CountsWithoutMakingTheLibraryOrTheIndex) {
  TempDir root;
  // No library yet: absent, with the step that makes one.
  const LibraryItem empty = count_library(root / "library", root / "rag");
  EXPECT_FALSE(empty.ok);
  EXPECT_FALSE(empty.present);
  EXPECT_EQ(empty.entries, 0u);
  EXPECT_EQ(empty.units, 0u);
  EXPECT_EQ(empty.remedy, "no library at " + (root / "library").string() + "; run `tamrow cite init`");
  EXPECT_TRUE(root.names().empty()) << "neither entries/, pdfs/ nor the index is created";

  // Both entry files are empty and still count as 2, so the count does not depend on what an entry
  // contains.
  root.write("library/entries/knuth1984.toml", "");
  root.write("library/entries/lamport1994.toml", "");
  make_registry(root / "rag", 3);
  // Taken before the count, because opening a SQLite database can leave journal or shared-memory
  // files beside it. The same names must be there afterwards.
  const auto before = root.names("rag");
  const LibraryItem full = count_library(root / "library", root / "rag");
  EXPECT_TRUE(full.ok) << full.remedy.value_or("");
  EXPECT_TRUE(full.present);
  EXPECT_EQ(full.entries, 2u);
  EXPECT_EQ(full.units, 3u);
  EXPECT_EQ(root.names("rag"), before);
  EXPECT_EQ(root.names("library"), std::vector<std::string>{"entries"});

  // An index that cannot be read: the entries still count, the remedy
  // names the index alone.
  TempDir bad;
  bad.write("library/entries/knuth1984.toml", "");
  // A SQLite database starts with a fixed header that this text lacks, so reading the registry
  // fails while the library beside it is in order.
  bad.write("rag/registry.sqlite", "this is not a database, it is a plain text file of some length");
  const LibraryItem broken = count_library(bad / "library", bad / "rag");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.entries, 1u);
  EXPECT_EQ(broken.units, 0u);
  ASSERT_TRUE(broken.remedy.has_value());
  EXPECT_TRUE(broken.remedy->starts_with("rag index: ")) << *broken.remedy;
  EXPECT_EQ(broken.remedy->find("citation library"), std::string::npos);
}

TEST(StatusWorkers, ComponentChecksAndOcrProvisioning) {
  TempDir bin;
  const auto worker = bin.write("tamrow-pdf-worker", "worker bytes");
  const auto digest = hash::sha256_hex("worker bytes");
  paths::Manifest manifest;
  manifest.components.push_back({"pdf-worker", "tamrow-pdf-worker", digest, paths::ComponentKind::Binary,
                                 paths::ComponentSubsystem::Pdf});

  // With a manifest and the program's directory both given, the digest of the file is compared
  // with the one recorded for the subsystem. The last argument says whether the worker is
  // required.
  const auto ok = check_worker_component(manifest, bin.path(), paths::ComponentSubsystem::Pdf, worker, true);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.path, worker.string());
  EXPECT_EQ(ok.remedy, std::nullopt);

  // With no manifest there is no digest to compare, and here the file does not exist either. The
  // path is reported all the same, which shows where the worker was expected, and required comes
  // back as the caller passed it.
  const auto missing = check_worker_component(std::nullopt, std::nullopt, paths::ComponentSubsystem::Ml,
                                              bin / "tamrow-ml-worker", false);
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.required);
  EXPECT_EQ(missing.path, (bin / "tamrow-ml-worker").string());
  EXPECT_EQ(missing.remedy, "component missing; run `tamrow update`");

  // Has the length of a SHA-256 in hex but is not the digest of the file. The change stays for the
  // rest of the test: the check of an install unpacked by hand reports it too, while the one
  // without a program directory passes in spite of it.
  manifest.components[0].sha256 = std::string(64, '0');
  const auto mismatch = check_worker_component(manifest, bin.path(), paths::ComponentSubsystem::Pdf, worker, true);
  EXPECT_FALSE(mismatch.ok);
  EXPECT_EQ(mismatch.remedy, fmt::format("component `pdf-worker` at {} has sha256 {}, manifest expects {}; run `tamrow update`",
                                         worker.string(), digest, std::string(64, '0')));
  // An install unpacked by hand is not the updater's to fix: the remedy
  // says what the worker is, whether it is needed and where to point.
  const auto by_hand = check_worker_component(std::nullopt, std::nullopt, paths::ComponentSubsystem::Ml,
                                              bin / "tamrow-ml-worker", false, true);
  EXPECT_EQ(by_hand.remedy,
            "component missing: the ML worker project `tamrow-ml-worker`, run through `uv`, optional (it serves "
            "semantic code search and the daemon's embedding and NLI calls); this install was unpacked by hand, so "
            "`tamrow update` does not fetch it: put it at this path or set TAMROW_ML_WORKER_CRATE to where it is");
  const auto wrong_by_hand =
      check_worker_component(manifest, bin.path(), paths::ComponentSubsystem::Pdf, worker, true, true);
  // Checked in pieces: first the two digests and the description of the worker, then the variable
  // that can point elsewhere. The wording between them is left free.
  ASSERT_TRUE(wrong_by_hand.remedy.has_value());
  EXPECT_TRUE(wrong_by_hand.remedy->starts_with(fmt::format(
      "component `pdf-worker` at {} has sha256 {}, manifest expects {}: the PDF worker program `tamrow-pdf-worker`, "
      "required (it reads and renders PDFs for the daemon);",
      worker.string(), digest, std::string(64, '0'))))
      << *wrong_by_hand.remedy;
  EXPECT_NE(wrong_by_hand.remedy->find("set TAMROW_PDF_WORKER to where it is"), std::string::npos);

  // Without the program's directory nothing can be compared: an existing
  // file is enough.
  EXPECT_TRUE(check_worker_component(manifest, std::nullopt, paths::ComponentSubsystem::Pdf, worker, true).ok);

  using K = OcrProvisionState::Kind;
  // A state holds its kind, a message and a path. Ready uses the path, Stale puts its message
  // before the setup command, and NotProvisioned gives the command alone.
  const auto ready = ocr_worker_item({K::Ready, "", "/opt/ocr"});
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.path, "/opt/ocr");
  EXPECT_EQ(ocr_worker_item({K::NotProvisioned}).remedy, "run `tamrow pdf-ml setup --backend mineru`");
  EXPECT_EQ(ocr_worker_item({K::Stale, "marker mismatch for backend mineru"}).remedy,
            "marker mismatch for backend mineru; run `tamrow pdf-ml setup --backend mineru`");
}

}  // namespace
}  // namespace tamrow::cli::commands

// The document routes through the built tamrow-daemon: curl creates a
// workspace, ingests a PDF whose lines a fake PDF worker extracts, reads
// the document back and asks for its legibility reading; `tamrow pdf-ml
// ingest`, run from another directory with a relative file name, ingests a
// scan through the OCR backend (ready marker in place, fake `uv` and OCR
// worker) and prints the daemon's reply.

#include "base/sqlite.hpp"
#include "daemon/daemon_child.hpp"
#include "daemon/document_fakes.hpp"
#include "ocr/provision.hpp"
#include "support/fake_exe.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;
using nlohmann::json;

constexpr const char* kPdf = "%PDF-1.4\ntrailer <<>>\n%%EOF\n";

Reply post(const sfs::path& socket, const std::string& path, const std::string& body,
           const std::string& content_type = "application/json") {
  return curl({"--unix-socket", socket.string(), "-H", "Content-Type: " + content_type, "--data-binary", body,
               "http://daemon" + path});
}

// A tiny BERT in the real file formats stands in for the embedding model,
// in a model cache under `t`; the model hub is an address nothing listens on.
void add_tiny_embedder(const TempDir& t, std::vector<std::pair<std::string, std::string>>& env) {
  const sfs::path models = t.path() / "models";
  sfs::create_directories(models / "BAAI--bge-small-en-v1.5");
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    sfs::copy_file(sfs::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/bert-tiny" / f, models / "BAAI--bge-small-en-v1.5" / f);
  env.emplace_back("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  env.emplace_back("TAMROW_MODEL_CACHE", models.string());
}

TEST(DaemonDocuments, IngestReadLegibilityAndPdfMlIngestAgainstTheRealRoutes) {
  Harness h;
  TempDir t;
  FakeBin bin;
  auto env = healthy_env(t);
  env[0].second = bin.add("tamrow-pdf-worker", documents::pdf_worker_script(t.path() / "pdf.log")).string();
  const auto ocr_worker = bin.add("ocr_worker.py", documents::ocr_worker_py(t.path() / "ocr.log"));
  env.emplace_back("TAMROW_UV_BIN", bin.add("uv", documents::uv_script(t.path() / "uv.log", ocr_worker)).string());
  // The OCR backend was set up before: its marker names this crate.
  sfs::create_directories(h.root() / "pdf-ml");
  std::ofstream(h.root() / "pdf-ml/.ready") << ocr::render_ready_marker(t.path() / "workers/ocr");

  const std::string paper = t.write("docs/paper.pdf", kPdf).string();
  t.write("docs/paper.pdf.lines", R"({"lines":[{"page":1,"x0":10,"y0":10,"x1":90,"y1":20,"text":"Heat flows"},
      {"page":1,"x0":10,"y0":22,"x1":90,"y1":32,"text":"downhill."}]})");
  t.write("docs/scan.pdf", kPdf);
  t.write("docs/scan.pdf.ocr", documents::kThreeAndTwoBlocks);

  add_tiny_embedder(t, env);

  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";

  auto created = post(socket, "/workspaces", "");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = json::parse(created.body)["id"];
  const std::string documents_path = "/workspaces/" + ws + "/documents";

  auto ingested = post(socket, documents_path, json({{"path", paper}}).dump());
  ASSERT_EQ(ingested.status, 201) << ingested.body << d.log();
  const json result = json::parse(ingested.body);
  EXPECT_EQ(result["span_count"], 2);
  EXPECT_EQ(result["block_count"], 0);
  EXPECT_TRUE(result["doc_hash"].get<std::string>().starts_with("blake3:"));
  const std::string doc_id = result["doc_id"];
  EXPECT_EQ(doc_id.size(), 26u);

  auto read = unix_get(socket, documents_path + "/" + doc_id);
  ASSERT_EQ(read.status, 200) << read.body;
  const json view = json::parse(read.body);
  EXPECT_EQ(view["doc_hash"], result["doc_hash"]);
  ASSERT_EQ(view["spans"].size(), 2u);
  EXPECT_EQ(view["spans"][1]["text"], "downhill.");
  EXPECT_EQ(view["spans"][1]["y0"], 22.0);

  // `backend` null is no backend; the body's faults are the framework's.
  EXPECT_EQ(post(socket, documents_path, json({{"backend", nullptr}, {"path", paper}}).dump()).status, 201);
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string says;
  };
  const std::vector<Case> refused = {
      {json({{"path", paper}}).dump(), "application/x-www-form-urlencoded", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"backend":null})", "application/json", 422, "missing field `path`"},
      {R"({"path":"docs/paper.pdf"})", "application/json", 400, "is not an absolute path"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = post(socket, documents_path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }

  auto legible = post(socket, "/legibility", json({{"path", paper}}).dump());
  ASSERT_EQ(legible.status, 200) << legible.body;
  EXPECT_EQ(legible.body, R"({"latex":null,"line_count":2,"markdown":"Heat flows downhill.","mode":"builtin"})");

  // The command line sends the file it was given as an absolute path.
  auto human = h.run({{"--format", "human", "--socket", socket.string(), "pdf-ml", "ingest", "--workspace", ws, "scan.pdf"}, "", t.path() / "docs", {}});
  ASSERT_EQ(human.exit_code, 0) << human.err << d.log();
  const json printed = json::parse(human.out);
  EXPECT_EQ(printed["block_count"], 5) << human.out;
  EXPECT_EQ(printed["span_count"], 0);
  auto machine = h.run({{"--format", "json", "--socket", socket.string(), "pdf-ml", "ingest", "--workspace", ws,
                         "scan.pdf"},
                        "",
                        t.path() / "docs",
                        {}});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  const json envelope = json::parse(machine.out);
  EXPECT_EQ(envelope["data"]["block_count"], 5);
  EXPECT_EQ(envelope["data"]["doc_hash"], printed["doc_hash"]);
  EXPECT_EQ(envelope["data"]["doc_id"], printed["doc_id"]) << "the same file at the same path is one document";
  EXPECT_NE(t.read("ocr.log").find(fmt::format(R"("path": "{}")", (t.path() / "docs/scan.pdf").string())),
            std::string::npos)
      << t.read("ocr.log");
}

// The `pdf:` example of `claim add --help` names a span the way the daemon
// stores it: a fixture whose span sits at the example's page and bounds
// (in points) is found by the example, with only its path made the
// fixture's.
TEST(DaemonDocuments, TheHelpsPdfExampleResolvesAgainstAnIngestedSpan) {
  Harness h;
  TempDir t;
  FakeBin bin;
  auto env = healthy_env(t);
  env[0].second = bin.add("tamrow-pdf-worker", documents::pdf_worker_script(t.path() / "pdf.log")).string();
  add_tiny_embedder(t, env);

  const auto help = h.run({{"claim", "add", "--help"}, "", std::nullopt, {}});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  std::smatch example;
  const std::string text = help.out;
  ASSERT_TRUE(std::regex_search(text, example, std::regex(R"(e\.g\.\s+`pdf:([^`:]+):(\d+):([0-9.]+):([0-9.]+)`)")))
      << help.out;
  EXPECT_EQ(help.out.find("0.0-1.0"), std::string::npos) << "the box is no fraction of the page";
  const std::string page = example[2], y0 = example[3], y1 = example[4];

  const std::string paper = t.write("docs/heat.pdf", kPdf).string();
  t.write("docs/heat.pdf.lines", fmt::format(R"({{"lines":[{{"page":{},"x0":10,"y0":{},"x1":90,"y1":{},)"
                                             R"("text":"Heat flows downhill."}}]}})",
                                             page, y0, y1));
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";
  auto created = post(socket, "/workspaces", "");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = json::parse(created.body)["id"];
  auto ingested = post(socket, "/workspaces/" + ws + "/documents", json({{"path", paper}}).dump());
  ASSERT_EQ(ingested.status, 201) << ingested.body << d.log();

  const std::string spec = fmt::format("pdf:{}:{}:{}:{}", paper, page, y0, y1);
  auto add = h.run({{"--format", "json", "--socket", socket.string(), "claim", "add", "--workspace", ws, "--text",
                     "Heat flows downhill", "--evidence", spec},
                    "",
                    std::nullopt,
                    {}});
  ASSERT_EQ(add.exit_code, 0) << add.err << d.log();
  const std::string claim = json::parse(add.out)["data"]["claim_id"];
  auto read = unix_get(socket, "/workspaces/" + ws + "/claims/" + claim);
  ASSERT_EQ(read.status, 200) << read.body;
  const json view = json::parse(read.body);
  ASSERT_EQ(view["edges"].size(), 1u) << read.body;
  auto doc = unix_get(socket, "/workspaces/" + ws + "/documents/" + json::parse(ingested.body)["doc_id"].get<std::string>());
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(view["edges"][0]["targets"][0], json::parse(doc.body)["spans"][0]["id"]) << read.body;
}

// Killed with SIGKILL while it ingests a long document, the daemon comes
// back with each document whole or absent: never a document whose spans
// are missing, and never an index unit without its node. The fake PDF
// worker sends its reply and then kills the daemon that started it, so the
// kill lands somewhere in the embedding or the write, a little later or
// earlier each round.
TEST(DaemonDocuments, AKillDuringAnIngestLeavesEachDocumentWholeOrAbsent) {
  Harness h;
  TempDir t;
  FakeBin bin;
  auto env = healthy_env(t);
  env[0].second = bin.add("tamrow-pdf-worker", R"SH(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  path=$(printf '%s' "$line" | sed -E 's/.*"path":"([^"]*)".*/\1/')
  printf '{"id":%s,"result":%s}\n' "$id" "$(cat "$path.lines")"
  kill -9 $PPID
done
)SH").string();
  add_tiny_embedder(t, env);
  const sfs::path socket = h.root() / "daemon.sock";

  std::string ws;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::string lines;
    for (int i = 0; i < 800; ++i)
      lines += fmt::format(R"({}{{"page":{},"x0":0,"y0":0,"x1":1,"y1":1,"text":"round {} line {} of the paper"}})",
                           i ? "," : "", i / 40, round, i);
    const std::string pdf = t.write(fmt::format("docs/r{}.pdf", round), fmt::format("{}% round {}\n", kPdf, round)).string();
    t.write(fmt::format("docs/r{}.pdf.lines", round), "{\"lines\":[" + lines + "]}");

    DaemonChild d(h, {}, env);
    ASSERT_TRUE(d.wait_listening()) << d.log();
    if (ws.empty()) {
      auto created = post(socket, "/workspaces", "");
      ASSERT_EQ(created.status, 201) << created.body;
      ws = json::parse(created.body)["id"];
    }
    auto ingested = post(socket, "/workspaces/" + ws + "/documents", json({{"path", pdf}}).dump());
    EXPECT_FALSE(ingested.status >= 200 && ingested.status < 300) << "the daemon was killed before it answered";
    EXPECT_NE(d.wait(), 0);
  }

  // The start after the last kill.
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  auto db = sqlite::Db::open(h.root() / "workspaces" / (ws + ".sqlite"), sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(db);
  auto rows = [&](const char* sql) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return out;
    for (auto step = st->step(); step && *step == sqlite::StepResult::Row; step = st->step())
      out.emplace_back(st->column_text(0), st->column_int64(1));
    return out;
  };
  // Each document's stated span count against the spans carrying its hash.
  const auto documents = rows(
      "SELECT json_extract(attrs, '$.doc_hash'), json_extract(attrs, '$.span_count') FROM nodes "
      "WHERE kind = 'tamrow.document.pdf'");
  std::map<std::string, std::int64_t> spans;
  for (const auto& [hash, n] : rows("SELECT json_extract(attrs, '$.doc_hash'), COUNT(*) FROM nodes "
                                    "WHERE kind = 'tamrow.evidence.pdf_span' GROUP BY 1"))
    spans[hash] = n;
  std::int64_t span_total = 0;
  for (const auto& [hash, n] : spans) span_total += n;
  for (const auto& [hash, stated] : documents) EXPECT_EQ(spans[hash], stated) << hash;
  EXPECT_EQ(spans.size(), documents.size()) << "no spans without their document";

  // The index holds one unit per stored span, none for what was never
  // stored: in its registry, its full-text table and its vectors alike.
  auto status = unix_get(socket, "/workspaces/" + ws + "/indexes");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body)["lex"]["docs"], span_total) << status.body;
  auto full_text = sqlite::Db::open(h.root() / "rag/lexical.fts5/index.sqlite", sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(full_text);
  auto counted = full_text->prepare("SELECT COUNT(*) FROM units_fts");
  ASSERT_TRUE(counted);
  ASSERT_TRUE(counted->step());
  EXPECT_EQ(counted->column_int64(0), span_total) << "full-text documents";
  auto doctor = h.run({{"--format", "json", "rag", "doctor"}, "", std::nullopt, {}});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  const json dense = json::parse(doctor.out)["data"];
  EXPECT_EQ(dense["registry_rows"], span_total) << doctor.out;
  EXPECT_EQ(dense["backend_vectors"], span_total) << doctor.out;
  RecordProperty("documents_kept", static_cast<int>(documents.size()));
}

}  // namespace
}  // namespace tamrow::testing

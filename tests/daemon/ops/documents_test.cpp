// PDF documents through the engine, with fake PDF and OCR workers and a
// word-bag embedder: what an ingest writes (nodes, attributes, index
// units), how the document read finds the lines of its ingest, which files are
// refused before any worker sees them, the worker failures, the OCR path
// with its provisioning, and the legibility reading over the same workers.

#include "base/hash.hpp"
#include "daemon/document_fakes.hpp"
#include "daemon/ops/documents.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/legibility.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ocr/provision.hpp"
#include "paths/env_guard.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tamrow::daemon {
namespace {

using hypergraph::NodeId;
using hypergraph::Ulid;
using nlohmann::json;
namespace sfs = std::filesystem;
namespace fakes = tamrow::testing::documents;

// These 48 bytes begin with %PDF-, as the ingest demands. The lines of a document come from the
// reply file next to it, not from this content, so files with different lines can have the same
// hash.
constexpr const char* kPdf = "%PDF-1.7\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that must
// prove a program never ran therefore check that its log does not exist.
std::string read_or_empty(const sfs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the engine against scripts that play the PDF worker, uv and the OCR worker. A test writes
// the reply beside the PDF, ingests the file, and then reads the stored nodes, the index units and
// the scripts' logs.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the engine is created. HOME points into the temporary root, so
    // a uv in the real ~/.local/bin is not found, and the worker crate and data root are the
    // test's own directories.
    env_.set("HOME", (root_.path() / "home").native());
    env_.set("TAMROW_ROOT", data().native());
    env_.set("TAMROW_OCR_WORKER_CRATE", crate().native());
    env_.set("PATH", "/usr/bin:/bin");
    // Settings left in the caller's shell would change the results. The VORLANE_ names count as
    // well: the last legibility test picks its mode through one of them.
    for (const char* v : {"VORLANE_UV_BIN", "VORLANE_OCR_WORKER_CRATE", "VORLANE_ROOT", "TAMROW_LEGIBILITY",
                          "VORLANE_LEGIBILITY"})
      env_.unset(v);
    sfs::create_directories(crate());
    // The OCR script is written first because the uv script is given its path. Logs are named here
    // too, so that a test can tell which of the programs ran and with what request.
    const auto worker = bin_.add("ocr_worker.py", fakes::ocr_worker_py(ocr_log()));
    env_.set("TAMROW_UV_BIN", bin_.add("uv", fakes::uv_script(uv_log(), worker)).native());
    const auto pdf_worker = bin_.add("tamrow-pdf-worker", fakes::pdf_worker_script(pdf_log()));
    auto engine = new_engine(data(), pdf_worker, std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
  }

  sfs::path data() const { return root_.path() / "data"; }
  sfs::path crate() const { return root_.path() / "crate"; }
  // The logs are not created in SetUp. A log that exists thus means that its script was started at
  // least once.
  sfs::path pdf_log() const { return root_.path() / "pdf.log"; }
  sfs::path ocr_log() const { return root_.path() / "ocr.log"; }
  sfs::path uv_log() const { return root_.path() / "uv.log"; }

  // A PDF whose worker reply (the `result`) is `lines`.
  std::string pdf(const std::string& name, const std::string& lines, const std::string& body = kPdf) {
    // The reply goes to the PDF's name with .lines added, for example paper.pdf.lines. It is
    // written before the ingest starts, and calling this again with the same name replaces reply
    // and file.
    docs_.write(name + ".lines", lines);
    return docs_.write(name, body).native();
  }

  // Makes the OCR backend look provisioned by writing the marker the engine itself would write for
  // this crate. The stream is a temporary, closed at the end of the statement, so the marker is on
  // disk when the method returns.
  void mark_ready() {
    sfs::create_directories(data() / "pdf-ml");
    std::ofstream(data() / "pdf-ml/.ready", std::ios::trunc) << ocr::render_ready_marker(crate());
  }

  std::vector<hypergraph::Node> nodes_of(std::string_view kind) {
    auto listed = engine_->workspace_stores.at(ws_)->list_nodes_by_kind(ws_, *hypergraph::SchemaKind::make(std::string(kind)));
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<hypergraph::Node>{};
  }

  // Counts the units of this workspace in the workspace corpus. A failed query also returns 0, but
  // the EXPECT reports it, so a test that expects 0 does not pass by accident.
  std::size_t workspace_units() {
    rag::UnitFilter f;
    f.corpus = rag::Corpus::Workspace;
    f.project = ws_.to_string();
    auto ids = rag::select_unit_ids(*engine_->rag->registry, f);
    EXPECT_TRUE(ids);
    return ids ? ids->size() : 0;
  }

  // The result is returned unopened, unlike in a must-succeed helper, because many tests here look
  // at the error. With no backend given, the file takes the path of text lines.
  EngineResult<IngestDocumentResult> ingest(const std::string& path, std::optional<std::string> backend = std::nullopt,
                                            DocumentOptions options = {}) {
    return ingest_pdf_document(*engine_, ws_, path, backend, options);
  }

  // A failed read is reported and gives a JSON null, so the checks that follow fail without
  // touching an error value.
  json read_back(const NodeId& id) {
    auto view = get_document_with_spans(*engine_, ws_, id);
    EXPECT_TRUE(view) << view.error().message();
    return view ? json::parse(*view) : json();
  }

  // Declared ahead of engine_, so it is destroyed after it and the engine does not outlive the
  // environment it was created under.
  testing::EnvGuard env_;
  tamrow::testing::TempDir root_;
  tamrow::testing::TempDir docs_;
  tamrow::testing::FakeBin bin_;
  std::shared_ptr<tamrow::testing::BagEmbedder> embedder_ = std::make_shared<tamrow::testing::BagEmbedder>();
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
};

TEST_F(DocumentsTest, LinesBecomeSpanNodesInWorkerOrderWithTheirTextIndexed) {
  // Object and array forms, a coordinate too large for a float (infinite
  // once narrowed), and a blank line, which is stored but not indexed.
  const std::string path = pdf("paper.pdf", R"({"lines":[
      {"page":2,"x0":1.5,"y0":2,"x1":3,"y1":4,"text":"Heat flows downhill."},
      [3,0.1,1e300,5,6,"Second line"],
      {"page":3,"x0":0,"y0":0,"x1":0,"y1":0,"text":"   "}]})");
  auto done = ingest(path);
  ASSERT_TRUE(done) << done.error().message();
  // The document hash covers the file's bytes and not its path, behind the prefix blake3:. Two
  // copies of a file therefore share it, which the test with two paths builds on.
  const std::string hash = "blake3:" + hash::blake3_hex(std::string(kPdf));
  EXPECT_EQ(done->doc_hash, hash);
  // The blank third line counts as a span, although it gets no index unit. This is why the span
  // count is 3 here while the unit count further down is 2.
  EXPECT_EQ(done->span_count, 3u);
  EXPECT_EQ(done->block_count, 0u);
  EXPECT_EQ(json::parse(ingest_document_result_json(*done)),
            json({{"block_count", 0}, {"doc_hash", hash}, {"doc_id", done->doc_id.to_string()}, {"span_count", 3}}));

  auto documents = nodes_of(kDocumentKind);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].id, done->doc_id);
  EXPECT_EQ(documents[0].attrs, json({{"path", path}, {"doc_hash", hash}, {"span_count", 3}}));
  auto spans = nodes_of(kPdfSpanKind);
  ASSERT_EQ(spans.size(), 3u);
  // A span repeats the hash and path of its document. The first reply line wrote 2, 3 and 4 as
  // integers; they are stored as floating-point values, which the text check at the end shows as
  // 2.0, 3.0 and 4.0.
  EXPECT_EQ(spans[0].attrs, json({{"doc_hash", hash}, {"path", path}, {"page", 2}, {"x0", 1.5}, {"y0", 2.0},
                                  {"x1", 3.0}, {"y1", 4.0}, {"text", "Heat flows downhill."}}));
  // 0.1 narrowed to a float and widened back exactly.
  EXPECT_EQ(spans[1].attrs["x0"].get<double>(), static_cast<double>(0.1f));
  // The largest float is near 3.4e38, so 1e300 becomes infinite. JSON has no number for that, and
  // the attribute is null instead of being dropped, here and in the document read.
  EXPECT_TRUE(spans[1].attrs["y0"].is_null());
  EXPECT_EQ(spans[1].attrs["text"], "Second line");
  for (const auto& n : spans) EXPECT_EQ(n.created_by, documents[0].created_by) << "one creator per ingest";
  EXPECT_EQ(workspace_units(), 2u);

  const json view = read_back(done->doc_id);
  EXPECT_EQ(view["doc_id"], done->doc_id.to_string());
  EXPECT_EQ(view["doc_hash"], hash);
  ASSERT_EQ(view["spans"].size(), 3u);
  // The read lists spans in worker order with their node ids. It leaves out the hash and path of
  // the single span, which the document level already answers for.
  EXPECT_EQ(view["spans"][1], json({{"id", spans[1].id.to_string()}, {"page", 3}, {"text", "Second line"},
                                    {"x0", static_cast<double>(0.1f)}, {"x1", 5.0}, {"y0", nullptr}, {"y1", 6.0}}));
  // Keys in byte order, floats in their shortest form.
  EXPECT_NE(get_document_with_spans(*engine_, ws_, done->doc_id)->find(R"("page":2,"text":"Heat flows downhill.","x0":1.5,"x1":3.0,"y0":2.0,"y1":4.0})"),
            std::string::npos);
}

TEST_F(DocumentsTest, IndexUnitsGoToTheIndexInBatchesNotOneCallPerLine) {
  std::string lines;
  // The separator is left out for the first line alone, which keeps the built text valid JSON.
  // With 50 lines a page, the 1100 lines spread over pages 0 to 21.
  for (int i = 0; i < 1100; ++i) lines += fmt::format(R"({}{{"page":{},"x0":0,"y0":0,"x1":1,"y1":1,"text":"line {}"}})", i ? "," : "", i / 50, i);
  auto done = ingest(pdf("long.pdf", "{\"lines\":[" + lines + "]}"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->span_count, 1100u);
  // At most 512 texts go into one embedding call: 1100 is 512 and 512 and a rest of 76. A call per
  // line would give 1100 entries here, and one call for everything a single entry.
  EXPECT_EQ(embedder_->batches(), (std::vector<std::size_t>{512, 512, 76}));
  EXPECT_EQ(workspace_units(), 1100u);
}

// An embedder that fails after the first batch of a long document: no
// document, no span, no unit is left for any read to find, and the same
// ingest once the embedder answers stores the whole document once.
TEST_F(DocumentsTest, AnIngestThatFailsPartWayLeavesNothingAndTheRetryStoresOneDocument) {
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += fmt::format(R"({}{{"page":{},"x0":0,"y0":0,"x1":1,"y1":1,"text":"line {}"}})", i ? "," : "", i / 50, i);
  const std::string path = pdf("long.pdf", "{\"lines\":[" + lines + "]}");
  // The 600 lines need two batches, 512 and 88. The failure comes after one good batch, so part of
  // the work is already done when the ingest breaks off, and none of it may become visible.
  embedder_->fail_after(1, ml::WorkerError::remote("worker died"));
  // The second failing attempt meets whatever the first one left. Had a document been stored, the
  // repeat would be answered from it as a success and the lost lines would never be noticed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = ingest(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().http_status(), 500u);
    EXPECT_NE(failed.error().message().find("worker died"), std::string::npos) << failed.error().message();
    EXPECT_TRUE(nodes_of(kDocumentKind).empty());
    EXPECT_TRUE(nodes_of(kPdfSpanKind).empty());
    EXPECT_EQ(workspace_units(), 0u);
  }
  embedder_->heal();
  auto done = ingest(path);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(nodes_of(kDocumentKind).size(), 1u);
  EXPECT_EQ(nodes_of(kPdfSpanKind).size(), 600u);
  EXPECT_EQ(workspace_units(), 600u);
  EXPECT_EQ(read_back(done->doc_id)["spans"].size(), 600u);
  // Were the index still marked as unsaved, the document could be stored while its units existed
  // in memory alone.
  EXPECT_FALSE(engine_->index_unsaved) << "a document's units are saved with it";
}

TEST_F(DocumentsTest, TheReadGivesTheLinesOfItsOwnIngestWhenTheSameFileIsUnderTwoPaths) {
  const std::string lines = R"({"lines":[{"page":1,"x0":0,"y0":0,"x1":1,"y1":1,"text":"first line"},
      {"page":2,"x0":0,"y0":0,"x1":1,"y1":1,"text":"second line"}]})";
  const std::string a = pdf("a.pdf", lines);
  const std::string b = pdf("copy.pdf", lines);
  auto first = ingest(a);
  // Naming mupdf selects the same path of text lines as naming no backend, so the two documents
  // differ in their path and nothing else.
  auto second = ingest(b, "mupdf");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->doc_hash, second->doc_hash);
  EXPECT_NE(first->doc_id, second->doc_id) << "pdf: evidence resolves on a span's path: two paths are two documents";
  // A line written by someone else, carrying the same hash.
  hypergraph::SchemaRegistry open_world(true);
  auto odd = hypergraph::hash_node_content(
      hypergraph::NodeDraft{std::nullopt, ws_, *hypergraph::SchemaKind::make(std::string(kPdfSpanKind)), {0, 1},
                            json{{"doc_hash", first->doc_hash}, {"page", 4}, {"text", "odd"}}, {}, ws_, std::nullopt},
      open_world);
  ASSERT_TRUE(engine_->workspace_stores.at(ws_)->insert_node(*odd));
  // Two spans from each ingest and the stray one make five nodes, and all five have the same
  // document hash. A read that went by the hash alone would return five lines for either document.
  ASSERT_EQ(nodes_of(kPdfSpanKind).size(), 5u);

  std::set<std::string> seen;
  for (const auto* done : {&*first, &*second}) {
    const json view = read_back(done->doc_id);
    EXPECT_EQ(view["doc_id"], done->doc_id.to_string());
    // Each document gets its own two lines back, without the stray one and without those of the
    // other path. The set above catches a span id that turns up in both reads.
    ASSERT_EQ(view["spans"].size(), done->span_count);
    EXPECT_EQ(view["spans"][0]["text"], "first line");
    EXPECT_EQ(view["spans"][1]["page"], 2);
    for (const auto& span : view["spans"]) EXPECT_TRUE(seen.insert(span["id"].get<std::string>()).second) << "a span of two documents";
  }

  // Ids that name no document: nothing, a line, or no workspace.
  const Ulid other = Ulid::generate();
  auto unknown_doc = get_document_with_spans(*engine_, ws_, NodeId(other));
  ASSERT_FALSE(unknown_doc);
  EXPECT_EQ(unknown_doc.error().message(), "document not found: " + other.to_string());
  // The id exists in the store but belongs to a span. The error is still a 404, and its text names
  // the kind that was found, which sets it apart from an id nobody has.
  auto a_line = get_document_with_spans(*engine_, ws_, odd->id);
  ASSERT_FALSE(a_line);
  EXPECT_EQ(a_line.error().http_status(), 404u);
  EXPECT_EQ(a_line.error().message(),
            "document not found: " + odd->id.to_string() + " is a tamrow.evidence.pdf_span node");
  // The document id is a good one and the workspace is not, so a read that searched beyond the
  // given workspace would succeed here.
  auto unknown_ws = get_document_with_spans(*engine_, other, first->doc_id);
  ASSERT_FALSE(unknown_ws);
  EXPECT_EQ(unknown_ws.error().http_status(), 404u);
}

// The same file at the same path is one document, however often it is
// ingested: each repeat answers the stored document, runs no worker and
// writes no node or unit. The OCR path keys the same way, apart from a
// document of lines of that file.
TEST_F(DocumentsTest, TheSameFileAtTheSamePathIsOneDocumentAndARepeatRunsNoWorker) {
  mark_ready();
  const std::string path = pdf("paper.pdf", R"({"lines":[{"page":1,"x0":0,"y0":0,"x1":1,"y1":1,"text":"only line"},
      {"page":1,"x0":0,"y0":2,"x1":1,"y1":3,"text":"next line"}]})");
  docs_.write("paper.pdf.ocr", fakes::kThreeAndTwoBlocks);
  auto first = ingest(path);
  ASSERT_TRUE(first) << first.error().message();
  // The PDF log and the unit count are taken before the OCR ingest, so the comparisons at the end
  // cover it too: it must neither call the line worker nor add a unit.
  const auto worker_calls = read_or_empty(pdf_log());
  const std::size_t units = workspace_units();
  auto first_ocr = ingest(path, "mineru");
  ASSERT_TRUE(first_ocr) << first_ocr.error().message();
  EXPECT_NE(first_ocr->doc_id, first->doc_id) << "OCR blocks are not the document of lines";
  const auto ocr_calls = read_or_empty(ocr_log());
  for (int i = 0; i < 3; ++i) {
    // Leaving out the backend and naming mupdf must lead to the same stored document, while mineru
    // leads to the other one. The order within a round alternates between them, so an answer that
    // just repeats the latest document would fail.
    for (const auto& [backend, stored] : {std::pair{std::optional<std::string>(), &*first},
                                          std::pair{std::optional<std::string>("mupdf"), &*first},
                                          std::pair{std::optional<std::string>("mineru"), &*first_ocr}}) {
      auto again = ingest(path, backend);
      ASSERT_TRUE(again) << again.error().message();
      // The whole answer is compared, counts included. A repeat has to take its counts from the
      // stored document, as no worker ran that could supply them.
      EXPECT_EQ(json::parse(ingest_document_result_json(*again)), json::parse(ingest_document_result_json(*stored)));
    }
  }
  EXPECT_EQ(first->span_count, 2u);
  EXPECT_EQ(first_ocr->block_count, 5u);
  EXPECT_EQ(nodes_of(kDocumentKind).size(), 2u);
  EXPECT_EQ(nodes_of(kPdfSpanKind).size(), 2u);
  // Two documents, two spans and five blocks are what the first two ingests wrote; the nine
  // repeats added nothing.
  EXPECT_EQ(nodes_of(kOcrBlockKind).size(), 5u);
  EXPECT_EQ(workspace_units(), units);
  EXPECT_EQ(read_or_empty(pdf_log()), worker_calls) << "a repeat runs no worker";
  EXPECT_EQ(read_or_empty(ocr_log()), ocr_calls);
  EXPECT_EQ(read_back(first->doc_id)["spans"].size(), 2u);
}

TEST_F(DocumentsTest, FilesAndBackendsRefusedBeforeAnyWorkerIsCalledAndNothingWritten) {
  const std::string good = pdf("good.pdf", R"({"lines":[]})");
  const std::string missing = (docs_.path() / "missing.pdf").native();
  const std::string fifo = (docs_.path() / "pipe.pdf").native();
  // Opening a pipe for reading waits until someone opens it for writing, and nobody does here. An
  // ingest that opened the path before looking at its type would hang instead of answering.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sfs::create_directories(docs_.path() / "dir.pdf");
  const std::string not_pdf = pdf("notes.pdf", R"({"lines":[]})", "Hello, not a PDF");
  // The 48 bytes of the header text and 4096 more make 4144, the size in the expected message. The
  // limit used in this test is 1000, so the plain fixture files stay under it.
  const std::string big = pdf("big.pdf", R"({"lines":[]})", std::string(kPdf) + std::string(4096, 'x'));
  const Ulid unknown_ws = Ulid::generate();
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> backend;
    Ulid workspace;
    unsigned status;
    std::string error;  // the start of the error text
  };
  // Some rows have two faults to fix the order of the checks. An unknown workspace with a missing
  // file answers 404, so the workspace comes first; a missing file with the backend nope answers
  // with the path, so the file comes before the backend. On Linux /proc/self/mem opens, but
  // reading at offset 0 fails, which tests the read error apart from the open error.
  const std::vector<Case> cases = {
      {"relative", "docs/good.pdf", std::nullopt, ws_, 400, "bad request: path \"docs/good.pdf\" is not an absolute path"},
      {"fifo", fifo, std::nullopt, ws_, 400, fmt::format("bad request: path \"{}\" is not a regular file", fifo)},
      {"directory", (docs_.path() / "dir.pdf").native(), std::nullopt, ws_, 400, "bad request: path "},
      {"no %PDF- header", not_pdf, std::nullopt, ws_, 400,
       fmt::format("bad request: path \"{}\" is not a PDF file: it does not begin with %PDF-", not_pdf)},
      {"over the cap", big, std::nullopt, ws_, 400, fmt::format("bad request: path \"{}\" is 4144 bytes, over the limit of 1000 bytes", big)},
      {"missing", missing, std::nullopt, ws_, 400,
       fmt::format("bad request: path \"{}\" cannot be read: No such file or directory", missing)},
      {"under a file", good + "/x.pdf", std::nullopt, ws_, 400,
       fmt::format("bad request: path \"{}/x.pdf\" cannot be read: Not a directory", good)},
      {"opens, then fails to read", "/proc/self/mem", std::nullopt, ws_, 400,
       "bad request: path \"/proc/self/mem\" cannot be read: Input/output error"},
      {"a NUL inside", good + std::string(1, '\0') + ".txt", std::nullopt, ws_, 400,
       fmt::format("bad request: path \"{}\\u0000.txt\" holds a NUL byte", good)},
      {"unknown workspace before the file", missing, std::nullopt, unknown_ws, 404,
       "workspace not found: " + unknown_ws.to_string()},
      {"backend in another case", good, "MuPDF", ws_, 400, "bad request: protocol violation: unknown ML backend: MuPDF"},
      {"backend Mineru", good, "Mineru", ws_, 400, "bad request: protocol violation: unknown ML backend: Mineru"},
      {"empty backend", good, "", ws_, 400, "bad request: protocol violation: unknown ML backend: "},
      {"missing file before the backend", missing, "nope", ws_, 400, "bad request: path "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ingest_pdf_document(*engine_, c.workspace, c.path, c.backend, DocumentOptions{1000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status(), c.status);
    // Errors are matched from their start, so a row may stop before details that vary or that it
    // does not care about, such as the rest of the directory message.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // Neither log exists, so no script was started at all. Looking at an empty log would not prove
  // that, since a missing and an empty file read the same.
  EXPECT_FALSE(sfs::exists(pdf_log())) << read_or_empty(pdf_log());
  EXPECT_FALSE(sfs::exists(uv_log())) << read_or_empty(uv_log());
  EXPECT_TRUE(nodes_of(kDocumentKind).empty());
  EXPECT_EQ(workspace_units(), 0u);
}

TEST_F(DocumentsTest, WorkerRepliesThatAreNotLinesFailTheIngestAndNoLinesIsAnEmptyDocument) {
  struct Case {
    const char* result;
    std::string error;
  };
  // The first three replies are valid JSON without a lines field, in the shape of an object, an
  // array and a string. The last has the field but a negative page, and so fails one step later,
  // when the lines are decoded.
  const std::vector<Case> cases = {
      {"{}", "worker error: worker protocol violation: missing `lines` field"},
      {"[1,2]", "worker error: worker protocol violation: missing `lines` field"},
      {"\"lines\"", "worker error: worker protocol violation: missing `lines` field"},
      {R"({"lines":[{"page":-1,"x0":0,"y0":0,"x1":1,"y1":1,"text":"t"}]})",
       "worker error: worker protocol violation: decode lines: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The same path with the same bytes is ingested in each round. That works because a failed
    // ingest stores no document; otherwise the next round would be answered from the store and its
    // reply never read.
    auto r = ingest(pdf("odd.pdf", c.result));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status(), 500u);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_TRUE(nodes_of(kDocumentKind).empty());

  // An empty list of lines is a valid reply, unlike a missing one: the document is stored with a
  // span count of 0.
  auto empty = ingest(pdf("empty.pdf", R"({"lines":[]})"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->span_count, 0u);
  ASSERT_EQ(nodes_of(kDocumentKind).size(), 1u);
  EXPECT_EQ(nodes_of(kDocumentKind)[0].attrs["span_count"], 0);
}

TEST_F(DocumentsTest, AWorkerThatHangsPastItsAllowanceIsAWorkerError) {
  // The reply HANG makes the fake worker stay silent. The time limit is the default one, as no
  // options are passed, and its 5 seconds appear in the message.
  auto r = ingest(pdf("hang.pdf", "HANG"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "worker error: worker request timed out after 5s");
  EXPECT_TRUE(nodes_of(kDocumentKind).empty());
}

TEST_F(DocumentsTest, OcrBlocksWithAReadyBackendAndNoUvRun) {
  mark_ready();
  const std::string path = docs_.write("scan.pdf", kPdf).native();
  docs_.write("scan.pdf.ocr", fakes::kThreeAndTwoBlocks);
  auto done = ingest(path, "mineru");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->block_count, 5u);
  EXPECT_EQ(done->span_count, 0u);
  // The check is for uv sync, not for an empty log: uv may still be used to start the worker, but
  // with the marker in place it must not install anything.
  EXPECT_EQ(read_or_empty(uv_log()).find("uv sync"), std::string::npos) << read_or_empty(uv_log());
  EXPECT_NE(read_or_empty(ocr_log()).find(fmt::format(R"(transcribe_pdf {{"backend": "mineru", "path": "{}"}})", path)),
            std::string::npos)
      << read_or_empty(ocr_log());

  auto documents = nodes_of(kDocumentKind);
  ASSERT_EQ(documents.size(), 1u);
  const json& d = documents[0].attrs;
  // The count of 7 is not derived from the blocks, which lie on pages 0 and 1.
  EXPECT_EQ(d["page_count"], 7);
  EXPECT_EQ(d["block_count"], 5);
  EXPECT_EQ(d["backend"], "mineru");
  EXPECT_EQ(d["model_name"], "mineru-2");
  // The markdown is put together from the blocks in order, each followed by a blank line: text as
  // it is, the equation between $$ lines, the table as its HTML, and the figure as an image link
  // with its caption and no target.
  EXPECT_EQ(d["markdown"],
            "Theorem 1. Heat flows.\n\n$$\nE = mc^2\n$$\n\n<table><tr><td>a</td></tr></table>\n\n![A cat.]()\n\nThe end.\n\n");

  auto blocks = nodes_of(kOcrBlockKind);
  ASSERT_EQ(blocks.size(), 5u);
  std::vector<int> indexes, pages;
  for (const auto& b : blocks) {
    indexes.push_back(b.attrs["block_index"].get<int>());
    pages.push_back(b.attrs["page"].get<int>());
    EXPECT_EQ(b.attrs["doc_hash"], done->doc_hash);
    // Unlike a line span, a block has no path attribute, so it cannot be tied to a document by
    // path.
    EXPECT_FALSE(b.attrs.contains("path"));
  }
  // The block index starts again at 0 on each page. Page and index together give the place of a
  // block; the index alone names two blocks here.
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 0, 1}));
  EXPECT_EQ(pages, (std::vector<int>{0, 0, 0, 1, 1}));
  EXPECT_EQ(blocks[0].attrs["label"], "Theorem 1");
  EXPECT_EQ(blocks[0].attrs["bbox"], json({1.5, 2.0, 3.0, 4.0}));
  // Kinds without plain text fill the text attribute from what they have: an equation from its
  // LaTeX, a table from its HTML, a figure from its caption. A reader can thus use text without
  // knowing the kind.
  EXPECT_EQ(blocks[1].attrs["text"], blocks[1].attrs["latex"]);
  EXPECT_EQ(blocks[1].attrs["label"], "(1)");
  // The table has no label attribute at all, while the last block has one that is null. Code that
  // reads labels has to handle both.
  EXPECT_FALSE(blocks[2].attrs.contains("label"));
  EXPECT_EQ(blocks[2].attrs["text"], blocks[2].attrs["html"]);
  EXPECT_EQ(blocks[2].attrs["rows"], 1);
  EXPECT_EQ(blocks[3].attrs["bbox"][0].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(blocks[3].attrs["text"], "A cat.");
  EXPECT_TRUE(blocks[4].attrs["label"].is_null());
  // Blocks carry no index text; the read of an OCR document shows no lines.
  EXPECT_EQ(workspace_units(), 0u);
  EXPECT_TRUE(read_back(done->doc_id)["spans"].empty());
}

TEST_F(DocumentsTest, OcrWithoutUvIsNotImplementedAndWritesNothing) {
  // The error names two places where uv is looked for, and the setting is a third. All three are
  // closed: the setting is removed, PATH points nowhere, and HOME is a directory of this test
  // without a .local/bin.
  env_.unset("TAMROW_UV_BIN");
  env_.set("PATH", "/nonexistent");
  const std::string path = docs_.write("scan.pdf", kPdf).native();
  docs_.write("scan.pdf.ocr", fakes::kThreeAndTwoBlocks);
  auto r = ingest(path, "mineru");
  ASSERT_FALSE(r);
  // A missing uv is reported as 501, not as a worker failure with 500, so a client can tell a tool
  // that has to be installed from a broken run.
  EXPECT_EQ(r.error().http_status(), 501u);
  EXPECT_EQ(r.error().message(),
            "not implemented: protocol violation: `uv` not found on PATH or ~/.local/bin; install uv first");
  EXPECT_TRUE(nodes_of(kDocumentKind).empty());
  EXPECT_TRUE(nodes_of(kOcrBlockKind).empty());
}

TEST_F(DocumentsTest, OcrProvisionsAnUnreadyBackendOnceThenTranscribes) {
  const std::string path = docs_.write("scan.pdf", kPdf).native();
  docs_.write("scan.pdf.ocr", fakes::kThreeAndTwoBlocks);
  auto first = ingest(path, "mineru");
  ASSERT_TRUE(first) << first.error().message();
  auto second = ingest(path, "mineru");
  ASSERT_TRUE(second) << second.error().message();
  const std::string uv = read_or_empty(uv_log());
  // find must return 0, so the sync for the mineru extra in the crate directory is the first thing
  // uv was asked to do, ahead of running the worker.
  EXPECT_EQ(uv.find("uv sync --extra mineru --directory " + crate().native()), 0u) << uv;
  // The search starts at position 1 to step over the sync at the start of the log, so a hit would
  // be a second one.
  EXPECT_EQ(uv.find("uv sync", 1), std::string::npos) << "the marker written by the first ingest holds: " << uv;
  // The ingest writes the same marker that mark_ready writes by hand, which is what entitles the
  // other OCR tests to skip provisioning.
  EXPECT_EQ(read_or_empty(data() / "pdf-ml/.ready"), ocr::render_ready_marker(crate()));
}

// ---- legibility ----------------------------------------------------------------

TEST_F(DocumentsTest, LegibilityBuiltinJoinsTheWorkersLines) {
  // The reply is out of reading order and has stray blanks. The line at height 10 must come before
  // the one at 30, the blanks around first are trimmed, lines of a page are joined with a space
  // and pages with a blank line.
  const std::string path = pdf("read.pdf", R"({"lines":[
      {"page":1,"x0":0,"y0":30,"x1":1,"y1":40,"text":"second"},
      {"page":1,"x0":0,"y0":10,"x1":1,"y1":20,"text":" first "},
      {"page":2,"x0":0,"y0":10,"x1":1,"y1":20,"text":"next page"}]})");
  auto doc = extract_legibility_document(*engine_, path, std::nullopt, {});
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(legibility_document_json(*doc),
            R"({"latex":null,"line_count":3,"markdown":"first second\n\nnext page","mode":"builtin"})");
}

TEST_F(DocumentsTest, LegibilityFailuresAndTheUnconfiguredBackends) {
  const std::string path = pdf("read.pdf", R"({"lines":[]})");
  const std::string missing = (docs_.path() / "missing.pdf").native();
  struct Case {
    std::string path;
    std::optional<std::string> mode;
    unsigned status;
    std::string error;
  };
  // Modes are trimmed and put in lower case before they are compared, as the messages show: "
  // Docling" is reported as docling. A known mode without a backend gives 501 and an unknown one
  // 400. With a missing file, docling gives the worker's error instead of 501, because the lines
  // are extracted first.
  const std::vector<Case> cases = {
      {path, " Docling", 501, "not implemented: legibility backend `docling` is not configured in this deployment"},
      {path, "PDFIUM", 501, "not implemented: legibility backend `pdfium` is not configured in this deployment"},
      {missing, "docling", 500, "worker error: worker returned error code 2: cannot open " + missing},
      {path, " Tesseract ", 400, "bad request: unknown legibility mode: tesseract"},
      {"rel.pdf", std::nullopt, 400, "bad request: path \"rel.pdf\" is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = extract_legibility_document(*engine_, c.path, c.mode, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status(), c.status);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The unconfigured backends answer after the lines were extracted.
  const std::string requests = read_or_empty(pdf_log());
  // The log has the extraction request for read.pdf although the cases with that path failed,
  // which confirms that the work was done before the backend was turned down.
  EXPECT_NE(requests.find(fmt::format(R"("method":"extract_lines","params":{{"path":"{}"}})", path)), std::string::npos)
      << requests;
}

TEST_F(DocumentsTest, LegibilityMineruRendersLatexForTextThenEquation) {
  mark_ready();
  const std::string path = docs_.write("two.pdf", kPdf).native();
  docs_.write("two.pdf.ocr", R"({"schema_version":1,"backend":"mineru","model_name":"m","page_count":1,"pages":[
      {"page":0,"page_width":1,"page_height":1,"blocks":[
        {"kind":"text","bbox":[0,0,1,1],"text":"Energy:"},
        {"kind":"equation","bbox":[0,0,1,1],"latex":"E = mc^2"}]}]})");
  env_.set("TAMROW_LEGIBILITY", "");
  // No mode is passed in the call below, so the environment decides. The value is written in mixed
  // case and the document still reports mineru.
  env_.set("VORLANE_LEGIBILITY", "MinerU");
  auto doc = extract_legibility_document(*engine_, path, std::nullopt, {});
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->mode, "mineru");
  // The same two blocks are rendered twice. LaTeX output puts the equation between \[ and \], and
  // markdown puts it between $$ lines with a blank line after each block.
  EXPECT_EQ(doc->latex, "Energy:\n\\[\nE = mc^2\n\\]\n");
  EXPECT_EQ(doc->markdown, "Energy:\n\n$$\nE = mc^2\n$$\n\n");
  // In this mode the line count is the number of blocks, one text and one equation, and not the
  // number of lines in the output.
  EXPECT_EQ(doc->line_count, 2u);
}

}  // namespace
}  // namespace tamrow::daemon

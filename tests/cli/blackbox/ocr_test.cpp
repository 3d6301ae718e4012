// `tamrow cite ocr`, `cite status` and `pdf-ml status` through the built
// program, with a fake `uv` on PATH that runs a scripted OCR worker.
#include "base/hash.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_unix_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrow::testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The worker transcribes a "PDF" into one page: its bytes as a text block
// that opens with a theorem heading, and an equation with the spacing marks
// that recognition leaves. Every start and request is logged, so the test
// can tell a reused transcript from a fresh one.
constexpr const char* kWorker = R"PY(
import json, os, sys
log = os.environ["FAKE_OCR_LOG"]
def note(s):
    with open(log, "a") as f:
        f.write(s + "\n")
note("start cwd=" + os.getcwd())
print("stray text on stdout before the protocol starts", file=sys.stderr)
for line in sys.stdin:
    req = json.loads(line)
    i, m, p = req["id"], req["method"], req["params"]
    if m == "transcribe_pdf":
        path = p["path"]
        note("transcribe %d %s %s" % (i, p.get("backend"), path))
        if not os.path.isabs(path):
            reply = {"id": i, "error": {"message": "relative path " + path}}
        else:
            body = open(path, "rb").read().decode("latin-1")
            if "FAIL" in body:
                reply = {"id": i, "error": {"message": "cannot read " + os.path.basename(path)}}
            elif "%OCR\n" in body:
                # A scan: the lines after the mark are what recognition reads,
                # one text block each, the first one split by a hyphen.
                lines = body.split("%OCR\n", 1)[1].splitlines()
                blocks = [{"kind": "text", "bbox": [0, n, 1, n + 1], "text": l} for n, l in enumerate(lines)]
                if blocks:
                    blocks[0]["text"] = blocks[0]["text"].replace("Rivers", "Riv- ers", 1)
                page = {"page": 0, "page_width": 612.0, "page_height": 792.0, "blocks": blocks}
                doc = {"schema_version": 1, "backend": p.get("backend", "mineru"), "model_name": "fake-ocr",
                       "page_count": 1, "pages": [page]}
                reply = {"id": i, "result": {"document": doc}}
            else:
                page = {"page": 0, "page_width": 612.0, "page_height": 792.0, "blocks": [
                    {"kind": "text", "bbox": [0, 0, 1, 1], "text": "Theorem 2.1 recog- nition of " + body.strip()},
                    {"kind": "equation", "bbox": [0, 1, 1, 2], "latex": "  \\mathrm { m a x } x _ { i } \\tag{3}  "}]}
                doc = {"schema_version": 1, "backend": p.get("backend", "mineru"), "model_name": "fake-ocr",
                       "page_count": 1, "pages": [page]}
                reply = {"id": i, "result": {"document": doc}}
    else:
        note("warm %s HF_HOME=%s id=%d" % (p.get("backend"), os.environ.get("HF_HOME"), i))
        reply = {"id": i, "result": {"warmed_ms": 1}}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
)PY";

// Everything lives below `work`: the library, the worker's project directory and one log that the
// worker and the fake `uv sync` both write to. The tests look from three sides: the command's own
// output, the files it leaves, and this log, which tells what was really asked of the worker.
class OcrScenario : public ::testing::Test {
 protected:
  Harness h;
  TempDir work;
  FakeBin bin;

  stdfs::path lib() const { return work / "lib"; }
  stdfs::path crate() const { return work / "ocr-worker"; }
  stdfs::path log() const { return work / "worker.log"; }

  // In the fake uv, `$4` is the project directory because the call reads run, --frozen,
  // --directory, path. If that directory is missing, the script ends with status 9. `sync` takes
  // its exit status from FAKE_SYNC_STATUS and succeeds when that is not set.
  void SetUp() override {
    bin.add("worker.py", std::string("#!/usr/bin/python3\n") + kWorker);
    // `uv run --frozen --directory <project> python -m ...`: like uv, run
    // the worker inside its project directory.
    // `uv sync` logs how it was called and prints to its standard output.
    bin.add("uv",
            "#!/bin/sh\n"
            "if [ \"$1\" = sync ]; then\n"
            "  echo \"sync $* HF_HOME=$HF_HOME\" >> \"$FAKE_OCR_LOG\"\n"
            "  echo 'Resolved 42 packages'\n"
            "  exit \"${FAKE_SYNC_STATUS:-0}\"\n"
            "fi\n"
            "cd \"$4\" || exit 9\nexec /usr/bin/python3 \"" + (bin.dir() / "worker.py").native() + "\" \"$@\"\n");
    h.prepend_path(bin.dir());
    // Created empty: with no pyproject.toml and no uv.lock, the provisioning tests start from a
    // bare project and add these files when they need them.
    stdfs::create_directories(crate());
    h.set_env("TAMROW_OCR_WORKER_CRATE", crate().native());
    h.set_env("TAMROW_LIBRARY", lib().native());
    h.set_env("FAKE_OCR_LOG", log().native());
    h.set_env("TAMROW_DETERMINISTIC", "1");
  }

  // An entry whose PDF sits in the library's pdfs/ with its real digest.
  void add_entry(const std::string& key, const std::string& pdf_body) {
    // Called again for the same key with another body, this rewrites the PDF and the entry's
    // sha256 together, which is how a test plays a replaced PDF. The path stored in the entry is
    // absolute.
    const stdfs::path pdf = lib() / "pdfs" / (key + ".pdf");
    work.write("lib/pdfs/" + key + ".pdf", pdf_body);
    std::ostringstream t;
    t << "schema_version = 1\nkey = \"" << key << "\"\naudit_status = \"verified\"\n"
      << "created_at = \"2025-01-31T09:15:02Z\"\nupdated_at = \"2025-01-31T09:15:02Z\"\naudits = []\n"
      << "citekey_algorithm_version = 2\n\n[metadata]\ntype = \"misc\"\ntitle = \"T " << key
      << "\"\nauthors = [\"Doe, Jane\"]\n\n[pdf]\npresent = true\npath = \"" << pdf.native() << "\"\nsha256 = \""
      << hash::sha256_hex(pdf_body) << "\"\n\n[provenance]\ndiscovered_by = \"manual\"\n"
      << "discovered_at = \"2025-01-31T09:15:02Z\"\nsource_of_truth = \"manual\"\n\n[zotero]\n"
      << "sync_enabled = false\nitem_key = \"\"\n\n[embeddings]\nversion = 0\nsha256 = \"\"\nmodel_name = \"\"\ndim = 0\n";
    work.write("lib/entries/" + key + ".toml", t.str());
  }

  proc::RunResult run(std::vector<std::string> args, const std::string& format = "human") {
    args.insert(args.begin(), {"--format", format});
    return h.run({args, "", work.path(), {}});
  }

  // Counts requests, not results: the worker logs before it replies, so a failed transcription
  // counts as well. Lines beginning with start, warm or sync do not. A missing log gives 0.
  std::size_t transcriptions() const {
    std::ifstream f(log());
    std::string line;
    std::size_t n = 0;
    while (std::getline(f, line)) n += line.starts_with("transcribe ") ? 1 : 0;
    return n;
  }

  json status_buckets() {
    auto r = run({"cite", "status"}, "json");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
    // helper reports a failure and returns null instead of throwing.
    auto v = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(v.is_object()) << r.out;
    return v.is_object() ? v["data"]["buckets"] : json();
  }

  // A transcript holds one JSON value per line: first a header with backend and source_sha256,
  // then the page. The fake worker returns a single page, so the tests expect two lines. A missing
  // file gives an empty list.
  std::vector<json> transcript_lines(const std::string& key) const {
    std::vector<json> out;
    std::ifstream f(lib() / "ocr" / (key + ".jsonl"));
    std::string line;
    while (std::getline(f, line)) out.push_back(json::parse(line));
    return out;
  }
};

// Three passes over the same library: both PDFs are transcribed, then neither, then just the one
// whose content changed. After each pass the transcription count confirms what the summary line
// claims.
TEST_F(OcrScenario, TranscribesSkipsAndRetranscribesAChangedPdf) {
  add_entry("alpha2020", "%PDF-1.4 alpha body");
  add_entry("beta2021", "%PDF-1.4 beta body");

  auto before = status_buckets();
  // Both entries appear in two buckets at once, so the buckets overlap and do not add up to the
  // number of entries.
  EXPECT_EQ(before["pdf_present_untranscribed"], 2);
  EXPECT_EQ(before["verified"], 2);

  auto first = run({"cite", "ocr", "--all"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Only the command's own lines: nothing of the worker reaches stdout.
  EXPECT_EQ(first.out,
            "ocr  alpha2020  (mineru)\nocr  beta2021  (mineru)\n"
            "ocr done  backend=mineru  wrote=2  skipped=0  failed=0\n");
  EXPECT_EQ(transcriptions(), 2u);
  {
    std::ifstream f(log());
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // One worker for the whole run, started in its project directory and
    // sent absolute PDF paths.
    EXPECT_NE(all.find("start cwd=" + crate().native()), std::string::npos) << all;
    // The second search starts one character past the first hit, so finding nothing means that the
    // worker was started once.
    EXPECT_EQ(all.find("start", all.find("start") + 1), std::string::npos) << all;
    // The number is the request id within one worker. Nothing is warmed first in this command, so
    // alpha gets id 1 and beta id 2.
    EXPECT_NE(all.find("transcribe 1 mineru " + (lib() / "pdfs/alpha2020.pdf").native()), std::string::npos) << all;
    EXPECT_NE(all.find("transcribe 2 mineru " + (lib() / "pdfs/beta2021.pdf").native()), std::string::npos) << all;
  }
  auto alpha = transcript_lines("alpha2020");
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha[0]["backend"], "mineru");
  EXPECT_EQ(alpha[0]["source_sha256"], hash::sha256_hex(std::string("%PDF-1.4 alpha body")));
  const auto& blocks = alpha[1]["blocks"];
  // Shows the clean-up between worker and transcript: "recog- nition" is joined, and `\mathrm { m
  // a x } x _ { i }` loses its stray spaces. Labels are taken from the content itself, "Theorem
  // 2.1" from the heading and "3" from `\tag{3}`.
  EXPECT_EQ(blocks[0]["text"], "Theorem 2.1 recognition of %PDF-1.4 alpha body");
  EXPECT_EQ(blocks[0]["label"], "Theorem 2.1");
  EXPECT_EQ(blocks[1]["latex"], "\\mathrm{max} x_{i} \\tag{3}");
  EXPECT_EQ(blocks[1]["label"], "3");

  auto after = status_buckets();
  EXPECT_EQ(after["pdf_present_untranscribed"], 0);
  EXPECT_EQ(after["verified"], 2);

  auto second = run({"cite", "ocr", "--all"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "ocr done  backend=mineru  wrote=0  skipped=2  failed=0\n");
  // The count stays at 2, so the skipped entries were not sent to the worker and then thrown away.
  EXPECT_EQ(transcriptions(), 2u);

  // The new body brings a new digest, which no longer equals the source_sha256 in the beta
  // transcript. Alpha still matches and is skipped, so the total goes from 2 to 3.
  add_entry("beta2021", "%PDF-1.4 beta body, second edition");
  auto third = run({"cite", "ocr", "--all"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, "ocr  beta2021  (mineru)\nocr done  backend=mineru  wrote=1  skipped=1  failed=0\n");
  EXPECT_EQ(transcriptions(), 3u);
  auto beta = transcript_lines("beta2021");
  ASSERT_EQ(beta.size(), 2u);
  EXPECT_EQ(beta[0]["source_sha256"], hash::sha256_hex(std::string("%PDF-1.4 beta body, second edition")));
}

// Failures do not end the run: the last key is still transcribed, and the exit code reports the
// trouble at the end.
TEST_F(OcrScenario, FailuresAndSkipsAreCountedAndReportedOnStandardError) {
  add_entry("bad2019", "%PDF-1.4 FAIL");
  add_entry("good2020", "%PDF-1.4 fine");
  // missing2000 has no entry and bad2019 makes the worker reply with an error. Both count as
  // failed, so the summary reads failed=2 and skipped=0 even though the message for the first
  // begins with "skip".
  auto r = run({"cite", "ocr", "missing2000", "bad2019", "good2020"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "ocr  good2020  (mineru)\nocr done  backend=mineru  wrote=1  skipped=0  failed=2\n");
  EXPECT_NE(r.err.find("skip missing2000: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ocr  bad2019: audit failed: ocr could not verify bad2019: worker returned an error: cannot "
                       "read bad2019.pdf"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("2 entries failed OCR"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(lib() / "ocr/bad2019.jsonl"));
  // The failed exchange killed the first worker; the next entry started another.
  std::ifstream f(log());
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("start", all.find("start") + 1), std::string::npos) << all;

  auto none = run({"cite", "ocr"});
  EXPECT_NE(none.exit_code, 0);
  EXPECT_NE(none.err.find("pass --all or list keys positionally"), std::string::npos) << none.err;
}

TEST_F(OcrScenario, AddLocalDeepScanReadsTheScanAndKeepsItsTranscript) {
  // The lines after %OCR become one text block each: the title, two authors, and a sentence that
  // must not be taken for an author. The worker breaks the first "Rivers" into "Riv- ers".
  const std::string body =
      "%PDF-1.4\n%OCR\nA Scanned Treatise on Rivers\nQuill, Ada\nDoe, Jane\nThe first words of the scan.\n";
  work.write("scan.pdf", body);
  auto r = run({"cite", "add-local", "scan.pdf", "--deep-scan", "--year", "1887"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("added ")) << r.out;
  // The program chooses the key, so the test reads it from the output. "added " is 6 characters
  // long and the key runs to the next space: in "added abc1887 (scan.pdf)" that space is at 13,
  // and 13 - 6 gives the 7 characters of the key.
  const std::string key = r.out.substr(6, r.out.find(' ', 6) - 6);
  // The title is read from the cleaned transcription ("Riv- ers" mended).
  EXPECT_EQ(r.out, "added " + key + " (scan.pdf)\n  title: A Scanned Treatise on Rivers\n"
                   "  authors: Quill, Ada; Doe, Jane\n  ocr: " + key + " (mineru)\n");
  const std::string toml = work.read("lib/entries/" + key + ".toml");
  EXPECT_NE(toml.find("title = \"A Scanned Treatise on Rivers\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("authors = [\n    \"Quill, Ada\",\n    \"Doe, Jane\",\n]"), std::string::npos) << toml;
  EXPECT_EQ(work.read("lib/pdfs/" + key + ".pdf"), body);

  // One worker: warmed first, then asked for the user's PDF by its absolute path.
  std::ifstream f(log());
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("start", all.find("start") + 1), std::string::npos) << all;
  const auto warm = all.find("warm mineru ");
  // The id is 2 because the warm-up has already used id 1 in the same worker. The command was
  // given the relative name scan.pdf, but the worker runs in another directory and so must be sent
  // an absolute path.
  const auto transcribe = all.find("transcribe 2 mineru " + (work / "scan.pdf").native());
  ASSERT_NE(warm, std::string::npos) << all;
  EXPECT_NE(all.find("id=1", warm), std::string::npos) << all;
  EXPECT_LT(warm, transcribe) << all;

  // The transcript is the entry's, made from this PDF by this backend, so
  // `cite ocr` has nothing left to do.
  auto t = transcript_lines(key);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["backend"], "mineru");
  EXPECT_EQ(t[0]["source_sha256"], hash::sha256_hex(body));
  EXPECT_EQ(t[1]["blocks"][0]["text"], "A Scanned Treatise on Rivers");
  auto again = run({"cite", "ocr", key});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "ocr done  backend=mineru  wrote=0  skipped=1  failed=0\n");
  EXPECT_EQ(transcriptions(), 1u);
}

TEST_F(OcrScenario, AddLocalDeepScanFailuresAddNothing) {
  work.write("scan.pdf", "%PDF-1.4\n%OCR\nA Scanned Treatise on Rivers\n");
  work.write("bad.pdf", "%PDF-1.4 FAIL\n");
  // Recognition succeeds here but yields only "12", which is not accepted as a title. The refusal
  // comes after the worker has done its part, and still nothing may be stored.
  work.write("blank.pdf", "%PDF-1.4\n%OCR\n12\n");
  // A subdirectory may be absent, or present but empty; either way nothing was stored. It is
  // checked after each refusal, so leftovers are put down to the call that made them.
  auto nothing_added = [&](const std::string& what) {
    for (const char* sub : {"entries", "pdfs", "ocr"}) {
      EXPECT_TRUE(!stdfs::exists(lib() / sub) || stdfs::is_empty(lib() / sub)) << what << ": " << sub;
    }
  };
  // A refusal means four things together: a non-zero exit, empty standard output, each expected
  // phrase on standard error, and a library with nothing in it.
  auto refused = [&](const std::string& pdf, const std::vector<std::string>& said) {
    auto r = run({"cite", "add-local", pdf, "--deep-scan"});
    EXPECT_NE(r.exit_code, 0) << pdf;
    EXPECT_EQ(r.out, "") << pdf;
    for (const auto& s : said) EXPECT_NE(r.err.find(s), std::string::npos) << pdf << ": " << r.err;
    nothing_added(pdf);
  };

  refused("bad.pdf", {"add-local --deep-scan: worker returned an error: cannot read bad.pdf; nothing was added"});
  refused("blank.pdf", {"the OCR text of blank.pdf names no title; pass --title"});

  // No worker project where the setting points.
  h.set_env("TAMROW_OCR_WORKER_CRATE", (work / "no-worker").native());
  refused("scan.pdf", {"no OCR worker at " + (work / "no-worker").native(), "TAMROW_OCR_WORKER_CRATE"});
  // Nothing set: beside the programs, where a release puts it and where the
  // daemon looks too.
  h.set_env("TAMROW_OCR_WORKER_CRATE", "");
  // The expected path is worked out from the location of the program under test, so this case
  // depends on there being no such directory beside that binary.
  refused("scan.pdf", {"no OCR worker at " + (Harness::tamrow_binary().parent_path() / "tamrow-ocr-worker").native()});
  h.set_env("TAMROW_OCR_WORKER_CRATE", crate().native());

  // No `uv` to start it with.
  FakeBin empty;
  h.set_path(empty.dir().native());
  refused("scan.pdf", {"add-local --deep-scan: failed to spawn ocr worker at ", "is `uv` installed"});
}

// The state is worked out from the marker file, the project's pyproject.toml and the uv program.
// The test changes these one after another and reads the state again after each change.
TEST_F(OcrScenario, PdfMlStatusReportsProvisioningInBothForms) {
  auto status = [&](const std::string& format) { return run({"pdf-ml", "status"}, format); };
  auto data = [&]() {
    auto r = status("json");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(v.is_object()) << r.out;
    return v.is_object() ? v["data"] : json();
  };
  const stdfs::path marker = h.root() / "pdf-ml/.ready";

  EXPECT_EQ(status("human").out, "mineru: not_provisioned\n");
  EXPECT_EQ(data(), json({{"backend", "mineru"}, {"detail", ""}, {"state", "not_provisioned"}}));

  const std::string pyproject = "[project]\nname = \"tamrow-ocr-worker\"\n";
  work.write("ocr-worker/pyproject.toml", pyproject);
  // The marker has four lines: the text v2, the backend, the project directory and the BLAKE3 hash
  // of pyproject.toml. The last two tie it to one project with one set of contents.
  const std::string ready = "v2\nmineru\n" + crate().native() + "\n" + hash::blake3_hex(pyproject) + "\n";
  stdfs::create_directories(marker.parent_path());
  // Everything but the directory is right, so a matching hash alone does not make the marker
  // valid. The stream is a temporary that closes at the end of the statement, so the file is
  // complete before the status is read.
  std::ofstream(marker) << "v2\nmineru\n/elsewhere/ocr-worker\n" << hash::blake3_hex(pyproject) << "\n";
  EXPECT_EQ(status("human").out, "mineru: stale\n");
  EXPECT_EQ(data(), json({{"backend", "mineru"}, {"detail", "marker mismatch for backend mineru"}, {"state", "stale"}}));

  std::ofstream(marker, std::ios::trunc) << ready;
  EXPECT_EQ(status("human").out, "mineru: ready\n");
  EXPECT_EQ(data()["state"], "ready");

  // A pyproject.toml that changed since setup makes the marker stale.
  work.write("ocr-worker/pyproject.toml", pyproject + "version = \"2\"\n");
  EXPECT_EQ(data()["state"], "stale");
  std::ofstream(marker, std::ios::trunc) << "v2\nmineru\n" << crate().native() << "\n"
                                         << hash::blake3_hex(pyproject + "version = \"2\"\n") << "\n";
  EXPECT_EQ(data()["state"], "ready");

  // A uv that is named but not there: not provisioned, marker or not.
  h.set_env("TAMROW_UV_BIN", (work / "no/such/uv").native());
  EXPECT_EQ(data()["state"], "not_provisioned");

  auto other = run({"pdf-ml", "status", "--backend", "nougat"});
  EXPECT_NE(other.exit_code, 0);
  EXPECT_NE(other.err.find("protocol violation: unknown ML backend: nougat"), std::string::npos) << other.err;
}

TEST_F(OcrScenario, PdfMlSetupSyncsWarmsAndLeavesTheMarker) {
  auto log_text = [&]() {
    std::ifstream f(log());
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const stdfs::path marker = h.root() / "pdf-ml/.ready";
  const stdfs::path cache = h.root() / "pdf-ml/hf-cache";

  // A failed sync leaves no marker; uv's own output never reaches stdout.
  h.set_env("FAKE_SYNC_STATUS", "1");
  auto failed = run({"pdf-ml", "setup"});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("protocol violation: uv sync --extra mineru failed with status exit status: 1"),
            std::string::npos)
      << failed.err;
  // Status and later setups rely on the marker, so it may exist only after the whole setup has
  // worked.
  EXPECT_FALSE(stdfs::exists(marker));
  // Settings stay in the harness between runs, so the failure has to be switched off again.
  h.set_env("FAKE_SYNC_STATUS", "0");

  auto setup = run({"pdf-ml", "setup"}, "json");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_EQ(std::count(setup.out.begin(), setup.out.end(), '\n'), 1) << setup.out;
  auto v = json::parse(setup.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << setup.out;
  EXPECT_EQ(v["data"], json({{"already_ready", false},
                             {"backend", "mineru"},
                             {"crate_dir", crate().native()},
                             {"hf_cache", cache.native()},
                             {"uv", (bin.dir() / "uv").native()}}));
  EXPECT_NE(setup.err.find("Resolved 42 packages"), std::string::npos) << setup.err;
  EXPECT_NE(setup.err.find("tamrow pdf-ml: mineru ready\n"), std::string::npos) << setup.err;
  // No lock file: a plain sync; the worker warmed with the model cache.
  EXPECT_NE(log_text().find("sync sync --extra mineru --directory " + crate().native() + " HF_HOME=" +
                            cache.native() + "\n"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("warm mineru HF_HOME=" + cache.native()), std::string::npos) << log_text();
  {
    std::ifstream f(marker);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The project directory has no pyproject.toml yet, so the word "absent" stands where its hash
    // would be. That is why creating the file further down makes the marker stale.
    EXPECT_EQ(text, "v2\nmineru\n" + crate().native() + "\nabsent\n");
  }
  EXPECT_EQ(run({"pdf-ml", "status"}).out, "mineru: ready\n");

  // Ready already: reported, nothing run.
  const std::string before = log_text();
  auto again = run({"pdf-ml", "setup"}, "json");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["data"]["already_ready"], true);
  EXPECT_NE(again.err.find("tamrow pdf-ml: mineru already provisioned"), std::string::npos) << again.err;
  // An unchanged log shows that neither a sync nor a worker was started.
  EXPECT_EQ(log_text(), before);

  // A project with a lock file: the marker is stale and the sync is locked.
  work.write("ocr-worker/pyproject.toml", "[project]\n");
  work.write("ocr-worker/uv.lock", "version = 1\n");
  EXPECT_EQ(run({"pdf-ml", "status"}).out, "mineru: stale\n");
  auto locked = run({"pdf-ml", "setup"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  EXPECT_EQ(locked.out, "mineru ready\n");
  // The doubled word is expected: the fake writes its own "sync" and then `$*`, which begins with
  // the argument sync. The uv.lock in the project is what adds --locked.
  EXPECT_NE(log_text().find("sync sync --extra mineru --directory " + crate().native() + " --locked HF_HOME="),
            std::string::npos)
      << log_text();
  EXPECT_EQ(run({"pdf-ml", "status"}).out, "mineru: ready\n");
}

TEST_F(OcrScenario, EmbedMathFollowsEveryTranscriptKeptOrWritten) {
  // A tiny BERT in the real file formats stands in for the bge model; the
  // model hub is an address nothing listens on.
  const stdfs::path from = stdfs::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/bert-tiny";
  const stdfs::path to = work / "models/BAAI--bge-small-en-v1.5";
  stdfs::create_directories(to);
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"}) stdfs::copy_file(from / f, to / f);
  // The three copied files must be enough, since any download would go to this address and fail.
  h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  h.set_env("TAMROW_MODEL_CACHE", (work / "models").native());
  add_entry("alpha2020", "%PDF-1.4 alpha body");

  auto first = run({"cite", "ocr", "--all", "--embed-math"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The number after dim= depends on the model, so it is left out of the comparison.
  EXPECT_TRUE(first.out.starts_with("ocr  alpha2020  (mineru)\nmath alpha2020  dim=")) << first.out;
  EXPECT_NE(first.out.find("ocr_backend=mineru\nocr done  backend=mineru  wrote=1  skipped=0  failed=0\n"),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(stdfs::exists(lib() / "embeddings/alpha2020.math.bin"));

  // The transcript is kept this time, yet the math line appears again: embedding does not depend
  // on a fresh transcription.
  auto second = run({"cite", "ocr", "--all", "--embed-math"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("math alpha2020  dim=")) << second.out;
  EXPECT_NE(second.out.find("wrote=0  skipped=1  failed=0\n"), std::string::npos) << second.out;
}

TEST_F(OcrScenario, PdfMlIngestPostsToTheDaemonAndPrintsItsReply) {
  const std::string socket = (work / "d.sock").native();
  // No server has been created for this socket yet, so the command must fail and print nothing to
  // standard output.
  auto none = run({"--socket", socket, "pdf-ml", "ingest", "--workspace", "ws1", "paper.pdf"});
  EXPECT_NE(none.exit_code, 0);
  EXPECT_EQ(none.out, "");

  FakeUnixHttpServer daemon(socket);
  FakeResponse reply;
  reply.content_type = "application/json";
  reply.body = R"({"doc_id":"d7","pages":3})";
  daemon.on("POST", "/workspaces/ws1/documents", {reply, reply});
  auto human = run({"--socket", socket, "pdf-ml", "ingest", "--workspace", "ws1", "paper.pdf"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "{\n  \"doc_id\": \"d7\",\n  \"pages\": 3\n}\n");
  // The first call ended before the server existed, so only the human run is counted. The ASSERT
  // also guards requests()[0] below. The test never creates paper.pdf, so the command sends the
  // path without needing the file.
  ASSERT_EQ(daemon.request_count(), 1u);
  // The daemon has a working directory of its own: the path goes as absolute.
  EXPECT_EQ(json::parse(daemon.requests()[0].body),
            json({{"backend", "mineru"}, {"path", (work.path() / "paper.pdf").native()}}));

  auto machine = run({"--socket", socket, "pdf-ml", "ingest", "--workspace", "ws1", "paper.pdf"}, "json");
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  auto v = json::parse(machine.out);
  EXPECT_EQ(v["data"], json({{"doc_id", "d7"}, {"pages", 3}}));
  // JSON output wraps the reply: the daemon's body goes under data, and meta names the command
  // with a dot between its words.
  EXPECT_EQ(v["meta"]["command"], "pdf-ml.ingest");
}

}  // namespace
}  // namespace tamrow::testing

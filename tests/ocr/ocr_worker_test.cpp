// The OCR worker client against a scripted worker started through a fake
// `uv` on PATH. The PDF's file name tells the worker how to answer.
#include "ocr/ocr_worker.hpp"

#include "base/json_value.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamrow::ocr {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Each input line is logged before it is answered, so the log keeps the exact request text even
// when the reply is bad or never comes. Most branches set `out` and share the write at the bottom.
// nonjson.pdf writes its own line and skips that write, close.pdf exits without answering, and
// hang.pdf sleeps for an hour. Replies are flushed because stdout is a pipe here and Python would
// otherwise hold them back.
constexpr const char* kWorker = R"PY(
import json, os, sys, time
log = os.environ["FAKE_OCR_LOG"]
def note(s):
    with open(log, "a") as f:
        f.write(s)
note("start %d %s\n" % (os.getpid(), " ".join(sys.argv[1:])))
def doc(text):
    page = {"page": 0, "page_width": 1.0, "page_height": 2.0,
            "blocks": [{"kind": "text", "bbox": [0, 0, 1, 1], "text": text}]}
    return {"schema_version": 1, "backend": "mineru", "model_name": "m", "page_count": 1, "pages": [page]}
for line in sys.stdin:
    note(line)
    req = json.loads(line)
    i, m, p = req["id"], req["method"], req["params"]
    out = None
    if m == "warm":
        env = {k: os.environ.get(k) for k in ("TAMROW_MODEL_CACHE", "HF_HOME")}
        if p.get("backend") == "nowarmed":
            out = {"id": i, "result": {"other": 1}}
        else:
            out = {"id": i, "result": {"warmed_ms": {"env": env, "cwd": os.getcwd()}}}
    else:
        name = os.path.basename(p["path"])
        if name == "error.pdf":
            out = {"id": i, "error": {"message": "model crashed"}}
        elif name == "wrongid.pdf":
            out = {"id": i + 1, "result": {"document": doc("x")}}
        elif name == "nonjson.pdf":
            sys.stdout.write("Loading weights...\n"); sys.stdout.flush(); continue
        elif name == "close.pdf":
            sys.exit(0)
        elif name == "hang.pdf":
            time.sleep(3600)
        elif name == "noid.pdf":
            out = [{"pages": []}]
        elif name == "array.pdf":
            out = {"id": i, "result": [doc("in an array")]}
        else:
            out = {"id": i, "result": {"document": doc(p["path"]), "extra": True}}
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
)PY";

// Each test gets its own fake `uv`, an empty project directory and a work directory that holds the
// log. The script finds its log through FAKE_OCR_LOG, so that variable must be set before a worker
// starts.
class OcrWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shebang is put in front here because the raw string begins with a line feed, and `#!`
    // counts only as the first two bytes of a file.
    bin_.add("worker.py", std::string("#!/usr/bin/python3\n") + kWorker);
    // Like uv: run the worker inside its project directory.
    bin_.add("uv", "#!/bin/sh\ncd \"$4\" || exit 9\nexec /usr/bin/python3 \"" + (bin_.dir() / "worker.py").native() +
                       "\" \"$@\"\n");
    ::setenv("FAKE_OCR_LOG", (work_ / "log").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FAKE_OCR_LOG"); }

  OcrWorkerOptions options() const {
    OcrWorkerOptions o;
    o.project_dir = project_.path();
    o.settings.start_minimum = 10s;  // only a hang ever waits this long, and none does here
    o.transcribe_limit = 10s;
    return o;
  }

  // Reads the file afresh on each call. If no worker has started there is no file, and the result
  // is an empty string.
  std::string log() const {
    std::ifstream f(work_ / "log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Counts the text "start " anywhere in the log, request lines included, so a test that uses this
  // must not put that text in a path. Stepping `at` by one keeps the next search from finding the
  // same match again.
  std::size_t starts() const {
    const std::string l = log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = l.find("start ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  testing::FakeBin bin_;
  testing::TempDir project_;
  testing::TempDir work_;
  // Must stay below `bin_`: members are built in declaration order and this initialiser reads
  // `bin_.dir()`.
  testing::ScopedPathPrepend path_{bin_.dir()};
};

// `at` and `std::get` throw on a missing page, a missing block or a block of another kind, so a
// document of the wrong shape fails the test instead of reading invalid memory.
std::string first_text(const OcrDocument& d) { return std::get<TextBlock>(d.pages.at(0).blocks.at(0)).text; }

TEST_F(OcrWorkerTest, WarmThenTranscribeOnOneWorkerWithAbsolutePathAndExactRequests) {
  OcrWorker w(options());
  auto doc = warm_and_transcribe(w, "relative/paper.pdf", "mineru");
  ASSERT_TRUE(doc) << doc.error().message();
  // The worker runs in its project directory; it got the path from ours.
  const auto expected = (stdfs::current_path() / "relative/paper.pdf").native();
  // For an ordinary file name the script returns the path it received as the block's text, so this
  // shows what the client really sent.
  EXPECT_EQ(first_text(*doc), expected);
  // Comparing the whole log proves one start and two requests, with ids 1 and 2 and `backend`
  // ahead of `path`. The pid matches because the fake `uv` replaces itself with Python through
  // `exec`. It passes its arguments on unchanged, and the fourth of them is the directory it
  // changes into.
  EXPECT_EQ(log(), "start " + std::to_string(*w.worker_pid()) + " run --frozen --directory " +
                       project_.path().native() + " python -m tamrow_ocr_worker\n" +
                       R"({"id":1,"method":"warm","params":{"backend":"mineru"}})" + "\n" +
                       R"({"id":2,"method":"transcribe_pdf","params":{"backend":"mineru","path":")" + expected +
                       "\"}}\n");
}

TEST_F(OcrWorkerTest, WarmParamsAndTheModelCacheEnvironment) {
  ::setenv("HF_HOME", "/inherited", 1);
  {
    OcrWorker plain(options());
    auto r = warm_ocr_worker(plain, std::nullopt, 1s);
    ASSERT_TRUE(r) << r.error().message();
    // `warmed_ms` is kept as JSON text, which lets the script send back an object describing its
    // environment in place of a number.
    auto v = json::parse(r->warmed_ms);
    ASSERT_TRUE(v);
    // The script reports an unset variable as null, so without `model_cache` the client adds no
    // TAMROW_MODEL_CACHE.
    EXPECT_TRUE((*v)["env"]["TAMROW_MODEL_CACHE"].is_null());
    EXPECT_EQ((*v)["env"]["HF_HOME"], "/inherited");
    EXPECT_NE(log().find(R"({"id":1,"method":"warm","params":{}})"), std::string::npos) << log();
  }
  OcrWorkerOptions o = options();
  // HF_HOME is still "/inherited" in this process, so the checks below show that `model_cache`
  // replaces the inherited value as well as setting TAMROW_MODEL_CACHE.
  o.model_cache = work_ / "hf";
  OcrWorker cached(o);
  auto r = warm_ocr_worker(cached, "mineru", 1s);
  ASSERT_TRUE(r) << r.error().message();
  auto v = json::parse(r->warmed_ms);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["env"]["TAMROW_MODEL_CACHE"], (work_ / "hf").native());
  EXPECT_EQ((*v)["env"]["HF_HOME"], (work_ / "hf").native());
  ::unsetenv("HF_HOME");

  // The reply has the right id and a result, but `other` stands where `warmed_ms` should be, so
  // the failure comes from decoding.
  auto missing = warm_ocr_worker(cached, "nowarmed", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "protocol violation: decode WarmResponse: missing field `warmed_ms`");
}

TEST_F(OcrWorkerTest, FailedExchangesKillTheWorkerAndTheNextRequestStartsAnother) {
  struct Case {
    const char* pdf;
    const char* error;
    bool worker_survives;
  };
  // The order of the rows matters because the messages contain ids. Each round spends two, and the
  // count carries on across restarts: round two sends 3 and then 4, which wrongid.pdf answers with
  // 5, and round five sends 9 and then 10.
  const std::vector<Case> cases = {
      {"error.pdf", "worker returned an error: model crashed", false},
      {"wrongid.pdf", "protocol violation: id mismatch: sent 4, got Some(5)", false},
      {"nonjson.pdf", "protocol violation: non-JSON response: ", false},
      {"close.pdf", "protocol violation: worker closed stdout", false},
      {"noid.pdf", "protocol violation: id mismatch: sent 10, got None", false},
  };
  OcrWorker w(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdf);
    // A good request first, so the failing one meets a running worker.
    auto ok = ocr_transcribe_pdf(w, project_.path() / "ok.pdf", "mineru");
    ASSERT_TRUE(ok) << ok.error().message();
    const auto pid = w.worker_pid();
    ASSERT_TRUE(pid);
    auto bad = ocr_transcribe_pdf(w, project_.path() / c.pdf, "mineru");
    ASSERT_FALSE(bad);
    // Compares the beginning only, since the non-JSON message goes on after the prefix listed
    // above.
    EXPECT_TRUE(bad.error().message().starts_with(c.error)) << bad.error().message();
    EXPECT_FALSE(w.worker_pid());
  }
  // Five rounds give five starts: the good request of each round starts a worker, and the bad one
  // meets that same worker before it is killed.
  EXPECT_EQ(starts(), cases.size());
  auto again = ocr_transcribe_pdf(w, project_.path() / "ok.pdf", std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(starts(), cases.size() + 1);
  // Without a backend, `params` holds the path alone.
  EXPECT_NE(log().find(R"("params":{"path":")"), std::string::npos);
}

TEST_F(OcrWorkerTest, AHangEndsAtTheConfiguredLimit) {
  OcrWorkerOptions o = options();
  o.transcribe_limit = 200ms;
  OcrWorker w(o);
  ASSERT_TRUE(warm_ocr_worker(w, "mineru", 10s));  // starts the worker under the start minimum
  // The worker is already running, so the 200ms limit is what ends this request, long before the
  // script's sleep is over.
  auto r = ocr_transcribe_pdf(w, project_.path() / "hang.pdf", "mineru");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ml::WorkerErrorKind::Timeout);
  EXPECT_EQ(r.error().message(), "worker timed out after 0.2s");
  EXPECT_FALSE(w.worker_pid());
}

TEST_F(OcrWorkerTest, ResultsThatDoNotDecodeLeaveTheWorkerRunning) {
  OcrWorker w(options());
  // The result here is an array holding the document, not an object with a `document` member, and
  // the client accepts that form too.
  auto arr = ocr_transcribe_pdf(w, project_.path() / "array.pdf", "mineru");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(first_text(*arr), "in an array");

  // Calls the decoder directly, with no worker involved. The document has `schema_version` and
  // nothing else, and the error names `backend` as the missing field.
  auto doc = decode_transcribe_response(*json::parse(R"({"document":{"schema_version":1}})"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "missing field `backend`");
}

TEST_F(OcrWorkerTest, NonUtf8PathIsRefusedBeforeAnIdIsTaken) {
  OcrWorker w(options());
  // The byte 0xFF never occurs in UTF-8, so this path cannot be written into a JSON request. The
  // message shows it as U+FFFD, the three bytes EF BF BD.
  auto r = ocr_transcribe_pdf(w, stdfs::path(std::string("bad\xff.pdf")), "mineru");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol violation: non-UTF-8 path: bad\xEF\xBF\xBD.pdf");
  EXPECT_FALSE(w.worker_pid());
  ASSERT_TRUE(warm_ocr_worker(w, std::nullopt, 1s));
  // The first request that is really sent has id 1, so the refused one used up no number.
  EXPECT_NE(log().find(R"({"id":1,"method":"warm")"), std::string::npos) << log();
}

TEST_F(OcrWorkerTest, MissingProgramIsASpawnFailureNamingTheProject) {
  OcrWorkerOptions o = options();
  // A full path to a file that does not exist, so the fake `uv` on PATH is not used. The error
  // names the project directory, not this program.
  o.uv = (work_ / "no-uv").native();
  OcrWorker w(o);
  auto r = warm_ocr_worker(w, std::nullopt, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to spawn ocr worker at \"" + project_.path().native() + "\": No such file or directory");
}

TEST(OcrEnv, BackendIsNougatOnlyWhenAskedFor) {
  // nullptr stands for an unset variable. The match is exact, so "Nougat" with a capital gives
  // "mineru", as does the unknown name "tesseract".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {nullptr, "mineru"}, {"nougat", "nougat"}, {"mineru", "mineru"}, {"Nougat", "mineru"}, {"tesseract", "mineru"}};
  for (const auto& [value, expected] : cases) {
    if (value) ::setenv("TAMROW_OCR_BACKEND", value, 1);
    else ::unsetenv("TAMROW_OCR_BACKEND");
    EXPECT_EQ(ocr_backend_from_env(), expected);
  }
  ::unsetenv("TAMROW_OCR_BACKEND");
}

}  // namespace
}  // namespace tamrow::ocr

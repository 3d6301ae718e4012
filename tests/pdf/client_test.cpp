// The PDF worker client against fake workers: what each kind of reply
// turns into, when the worker is kept or replaced, and that a reply is only
// ever read by the request it answers.
#include "pdf/client.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace tamrow::pdf {
namespace {

namespace sfs = std::filesystem;
using testing::FakeBin;
using testing::TempDir;

// A worker that answers every request line with the reply the test chose
// for its method: `$REPLY_<method>` is a printf format whose one %s is the
// request's id. It appends each request line to requests.log.
std::string scripted_worker(const sfs::path& dir, const std::map<std::string, std::string>& replies) {
  std::string cases;
  for (const auto& [method, format] : replies)
    cases += fmt::format("    *'\"method\":\"{}\"'*) printf '{}' \"$id\" ;;\n", method, format);
  return fmt::format(R"(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >> '{}/requests.log'
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  case "$line" in
{}    *) printf '{{"id":%s,"result":{{}}}}\n' "$id" ;;
  esac
done
)",
                     dir.string(), cases);
}

std::string b64_png = "iVBORw0KGgo=";  // the PNG signature's first 8 bytes

TEST(PdfWorkerClient, RepliesBecomeResultsOrTheirErrors) {
  struct Case {
    const char* name;
    std::string reply;  // printf format, %s = the request id
    std::string expect;  // the error text, or "ok:<bytes>"
    bool worker_kept;
  };
  const std::vector<Case> cases = {
      {"result", R"({"id":%s,"result":{"bytes_b64":"aGk="}}\n)", "ok:hi", true},
      {"blank and carriage return", R"(  {"id":%s,"error":null,"result":{"bytes_b64":"aGk="}} \r\n)", "ok:hi", true},
      {"null result", R"({"id":%s,"result":null}\n)", "worker protocol violation: missing `bytes_b64` field", true},
      {"bad base64", R"({"id":%s,"result":{"bytes_b64":"aGl="}}\n)", "base64 decode failed: invalid last symbol at offset 2",
       true},
      {"error string", R"({"id":%s,"error":"boom"}\n)", "worker returned error code 0: ", false},
      {"error code", R"({"id":%s,"error":{"code":-32601,"message":"no such method"}}\n)",
       "worker returned error code -32601: no such method", false},
      {"error code too wide", R"({"id":%s,"error":{"code":4294967296,"message":"x"}}\n)",
       "worker returned error code 0: x", false},
      {"no result", R"({"id":%s}\n)", "worker protocol violation: missing result field", false},
      {"not json", "nonsense\\n", "worker protocol violation: non-JSON response: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeBin bin;
    auto worker = bin.add("tamrow-pdf-worker", scripted_worker(t.path(), {{"render_page", c.reply}}));
    PdfWorkerClient client(worker);
    auto png = pdf_render_page(client, "/docs/a.pdf", 3, 150);
    if (c.expect.starts_with("ok:")) {
      ASSERT_TRUE(png) << png.error().message();
      EXPECT_EQ(*png, c.expect.substr(3));
    } else {
      ASSERT_FALSE(png);
      EXPECT_TRUE(png.error().message().starts_with(c.expect)) << png.error().message();
    }
    EXPECT_EQ(client.worker_pid().has_value(), c.worker_kept);
  }
}

TEST(PdfWorkerClient, RequestsAreNumberedAndWellFormedAcrossRestarts) {
  TempDir t;
  FakeBin bin;
  auto worker = bin.add("tamrow-pdf-worker",
                        scripted_worker(t.path(), {{"render_page", R"({"id":%s,"error":{"code":1,"message":"x"}}\n)"},
                                                   {"extract_lines", R"({"id":%s,"result":{"lines":[]}}\n)"}}));
  PdfWorkerClient client(worker);
  EXPECT_FALSE(pdf_render_page(client, "/d/é.pdf", 2, 150));  // kills the worker
  auto lines = pdf_extract_lines(client, "/d/b.pdf");
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(t.read("requests.log"),
            "{\"id\":1,\"method\":\"render_page\",\"params\":{\"dpi\":150.0,\"page\":2,\"path\":\"/d/é.pdf\"}}\n"
            "{\"id\":2,\"method\":\"extract_lines\",\"params\":{\"path\":\"/d/b.pdf\"}}\n");
}

TEST(PdfWorkerClient, ExtractLinesDecodesOrNamesWhatIsWrong) {
  struct Case {
    const char* result;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {R"({"lines":[{"page":1,"x0":1,"y0":2.5,"x1":3,"y1":4,"text":"Heat","extra":0}]})", "ok"},
      {R"({})", "worker protocol violation: missing `lines` field"},
      {R"([1])", "worker protocol violation: missing `lines` field"},
      {R"({"lines":[{"page":-1,"x0":1,"y0":2,"x1":3,"y1":4,"text":"t"}]})", "worker protocol violation: decode lines: "},
      {R"({"lines":[{"page":1,"x0":1,"y0":2,"x1":3,"text":"t"}]})",
       "worker protocol violation: decode lines: missing field `y1`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    TempDir t;
    FakeBin bin;
    auto worker = bin.add("tamrow-pdf-worker",
                          scripted_worker(t.path(), {{"extract_lines", fmt::format(R"({{"id":%s,"result":{}}}\n)", c.result)}}));
    PdfWorkerClient client(worker);
    auto lines = pdf_extract_lines(client, "/d/a.pdf");
    if (c.expect == "ok") {
      ASSERT_TRUE(lines) << lines.error().message();
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_EQ((*lines)[0], (LineBbox{1, 1, 2.5, 3, 4, "Heat"}));
    } else {
      ASSERT_FALSE(lines);
      EXPECT_TRUE(lines.error().message().starts_with(c.expect)) << lines.error().message();
      EXPECT_TRUE(client.worker_pid().has_value()) << "a result that does not decode keeps the worker";
    }
  }
}

TEST(PdfWorkerClient, AWrongIdIsAProtocolErrorOnAFreshWorkerAndRestartedOnAReusedOne) {
  TempDir t;
  FakeBin bin;
  // Answers "ok" correctly, "skew" with the next id.
  auto worker = bin.add("tamrow-pdf-worker", fmt::format(R"(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  case "$line" in
    *'"method":"skew"'*) printf '{{"id":%s,"result":1}}\n' $((id + 1)) ;;
    *) printf '{{"id":%s,"result":1}}\n' "$id" ;;
  esac
done
)"));
  PdfWorkerClient client(worker);
  auto first = client.request("skew", json::json::object(), 5s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "worker protocol violation: id mismatch: sent 1, got Some(2)");
  EXPECT_FALSE(client.worker_pid());
  ASSERT_TRUE(client.request("ok", json::json::object(), 5s));
  auto reused = client.request("skew", json::json::object(), 5s);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind(), PdfWorkerErrorKind::Restarted);
  EXPECT_FALSE(client.worker_pid());
  EXPECT_TRUE(client.request("ok", json::json::object(), 5s)) << "the next request starts a fresh worker";
}

TEST(PdfWorkerClient, StartFailuresTimeOutsAndWorkersThatLeave) {
  TempDir t;
  FakeBin bin;
  PdfWorkerClient missing(t.path() / "no-such-worker");
  auto spawn = missing.request("x", json::json::object(), 1s);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().kind(), PdfWorkerErrorKind::Spawn);
  EXPECT_NE(spawn.error().message().find("failed to spawn worker at \"" + (t.path() / "no-such-worker").string()),
            std::string::npos)
      << spawn.error().message();

  PdfWorkerClient leaves(bin.add("leaves", "#!/bin/sh\nexit 0\n"));
  auto gone = leaves.request("x", json::json::object(), 5s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().kind() == PdfWorkerErrorKind::Protocol || gone.error().kind() == PdfWorkerErrorKind::Io)
      << gone.error().message();

  // Reads requests and never answers: the request times out and the
  // worker is killed.
  PdfWorkerClient silent(bin.add("silent", "#!/bin/sh\nwhile read -r line; do :; done\n"));
  auto late = silent.request("x", json::json::object(), 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "worker request timed out after 0.2s");
  EXPECT_FALSE(silent.worker_pid());
}

TEST(PdfWorkerClient, AMemoryLimitTheWorkerCannotLiveUnderFailsItsStart) {
  FakeBin bin;
  // 1 MiB of address space is too little for a shell to start.
  PdfWorkerClient client(bin.add("tamrow-pdf-worker", "#!/bin/sh\nexec cat\n"), 1024 * 1024);
  auto r = client.request("x", json::json::object(), 5s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(client.worker_pid());
}

// The fault: a request its caller abandoned after the worker had read it
// must not leave the worker's late reply for the next request to read.
TEST(PdfWorkerClient, AnAbandonedRequestNeverLeavesItsReplyForTheNextCaller) {
  TempDir t;
  FakeBin bin;
  ASSERT_EQ(::mkfifo((t.path() / "held").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t.path() / "gate").c_str(), 0600), 0);
  // "hold" reports its id on the `held` pipe, waits for a line on `gate`,
  // then answers; anything else is answered at once.
  auto worker = bin.add("tamrow-pdf-worker", fmt::format(R"(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  case "$line" in
    *'"method":"hold"'*)
      echo "$id" > '{0}/held'
      read -r _ < '{0}/gate'
      printf '{{"id":%s,"result":"late"}}\n' "$id" ;;
    *) printf '{{"id":%s,"result":"fresh"}}\n' "$id" ;;
  esac
done
)",
                                                         t.path().string()));
  PdfWorkerClient client(worker);
  std::stop_source stop;
  PdfResult<json::ordered_json> held = json::ordered_json();
  std::thread caller([&] { held = client.request("hold", json::json::object(), 60s, stop.get_token()); });
  {
    std::ifstream from_worker(t.path() / "held");  // opens once the worker has the request
    std::string id;
    std::getline(from_worker, id);
    EXPECT_EQ(id, "1");
  }
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), PdfWorkerErrorKind::Abandoned);
  EXPECT_FALSE(client.worker_pid()) << "an abandoned exchange takes its worker with it";

  // Let a surviving worker send its late reply (nobody reads the gate once
  // the worker is gone; the open never blocks).
  const int gate = ::open((t.path() / "gate").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::write(gate, "\n", 1), 1);

  auto next = client.request("ping", json::json::object(), 10s);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "fresh");
  ::close(gate);
}

// A worker that wrote more than the one reply is out of step: the next
// request gets a fresh worker rather than the extra line.
TEST(PdfWorkerClient, OutputNobodyAskedForIsNeverTakenAsAReply) {
  TempDir t;
  FakeBin bin;
  auto worker = bin.add("tamrow-pdf-worker", R"SH(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  printf '{"id":%s,"result":"one"}\n{"id":%s,"result":"two"}\n' "$id" "$((id + 1))"
done
)SH");
  PdfWorkerClient client(worker);
  auto first = client.request("a", json::json::object(), 5s);
  ASSERT_TRUE(first) << first.error().message();
  const auto pid = client.worker_pid();
  ASSERT_TRUE(pid);
  auto second = client.request("b", json::json::object(), 5s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "one") << "the answer to this request, not the stale second line";
  EXPECT_NE(client.worker_pid(), pid);
}

}  // namespace
}  // namespace tamrow::pdf

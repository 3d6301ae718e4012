#include "ml/ml_worker.hpp"
#include "ml/worker_protocol.hpp"

#include "base/json_value.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

namespace tamrow::ml {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The fake worker: the method of each request says how to misbehave. It
// answers "echo" with what it saw of its world, so tests can check argv, the
// exact request line, its process id and its address-space limit.
constexpr const char* kFakeWorker = R"PY(
import json, os, resource, sys, time
here = os.path.dirname(os.path.abspath(__file__))
if os.path.exists(os.path.join(here, "exit_at_start")):
    sys.exit(0)
out = sys.stdout
def send(text):
    out.write(text)
    out.flush()
def reply(obj):
    send(json.dumps(obj) + "\n")
for line in sys.stdin:
    req = json.loads(line)
    i, m, p = req["id"], req["method"], req["params"]
    if m == "echo":
        reply({"id": i, "result": {"argv": sys.argv[1:], "raw": line, "pid": os.getpid(),
                                   "rlimit_as": list(resource.getrlimit(resource.RLIMIT_AS))}})
    elif m == "spaces":
        send("   " + json.dumps({"id": i, "error": None, "result": p, "extra": 1}) + "  \n")
    elif m == "remote":
        reply({"id": i, "error": {"message": "boom"}})
    elif m == "remote_no_message":
        reply({"id": i, "error": {"code": 3}})
    elif m == "wrong_id":
        reply({"id": i + 1, "result": 1})
    elif m == "array":
        reply([i, 1])
    elif m == "not_json":
        send("this is not json\n")
    elif m == "no_result":
        reply({"id": i})
    elif m == "close":
        sys.exit(0)
    elif m == "hang":
        time.sleep(3600)
    elif m == "embed_text":
        texts = p["texts"]
        res = {"embeddings": [[float(len(t)), 0.5] for t in texts], "model": "fake", "dim": 2}
        if "nodim" in texts:
            del res["dim"]
        reply({"id": i, "result": res})
)PY";

class FakeWorker : public ::testing::Test {
 protected:
  // The uv script uses exec, so Python takes over the shell's process id. Without it, worker_pid()
  // would name the shell and not match the pid that "echo" reports. Passing "$@" on lets the
  // script report the arguments uv was given.
  void SetUp() override {
    bin_.add("worker.py", std::string("#!/usr/bin/python3\n") + kFakeWorker);
    bin_.add("uv", "#!/bin/sh\nexec /usr/bin/python3 \"" + (bin_.dir() / "worker.py").native() + "\" \"$@\"\n");
  }

  // With no memory limit given, the child inherits the limits of the test process. Tests that need
  // a short start time or another program name change the returned options before building the
  // worker.
  MlWorkerOptions options(std::optional<std::uint64_t> memory_limit = std::nullopt) const {
    MlWorkerOptions o;
    o.project_dir = project_.path();
    o.uv = "uv";  // found on PATH
    o.memory_limit = memory_limit;
    o.settings.start_minimum = 5s;  // generous: only a hang ever waits this long
    return o;
  }

  // Sends an empty params object, which appears as "params":{} in the echoed line. The limit is
  // the request's own; a request that has to start the worker gets at least start_minimum.
  MlResult<json::ordered_json> call(MlWorker& w, const char* method, std::chrono::milliseconds limit = 5s) {
    return w.request(method, json::json::object(), limit);
  }

  testing::FakeBin bin_;
  testing::TempDir project_;
  // The initialiser reads bin_.dir(), so path_ must stay declared after bin_.
  testing::ScopedPathPrepend path_{bin_.dir()};
};

// Keys are inserted out of order on both levels, "texts" before "b" and "z" before "a", to show
// that the sorting reaches nested objects. Array elements keep their order, and é is written as
// itself and not as an escape. The line has no newline here; the echo tests show one on the wire.
TEST(WorkerProtocol, RequestLineIsCompactWithSortedKeys) {
  json::json params = json::json::object();
  params["texts"] = json::json::array({"a\"b", "é"});
  params["b"] = json::json::object({{"z", 1}, {"a", 2.5}});
  EXPECT_EQ(worker_request_line(7, "embed_text", params),
            R"({"id":7,"method":"embed_text","params":{"b":{"a":2.5,"z":1},"texts":["a\"b","é"]}})");
  EXPECT_EQ(worker_request_line(1, "warm", json::json::object()), R"({"id":1,"method":"warm","params":{}})");
}

// The rows fix the order of the checks. The id comes first, so {} is an id mismatch and not a
// missing result. A non-null error comes next and wins over a result beside it. Last, the result
// member must be present, though its value may be null. An id that isn't a non-negative integer,
// such as -2, 2.0 or "2", is reported as None.
TEST(WorkerProtocol, ReplyChecks) {
  struct Case {
    const char* line;
    std::uint64_t id;
    const char* error;   // nullptr: success
    const char* result;  // the result, compact, on success
  };
  const std::vector<Case> cases = {
      {"{\"id\":1,\"result\":[1,2]}\n", 1, nullptr, "[1,2]"},
      {"  {\"id\":1,\"result\":null,\"error\":null,\"x\":3}  \n", 1, nullptr, "null"},
      {"{\"result\":{\"a\":1},\"id\":4}", 4, nullptr, "{\"a\":1}"},
      {"[1,2]\n", 1, "protocol violation: id mismatch: sent 1, got None", nullptr},
      {"{}\n", 1, "protocol violation: id mismatch: sent 1, got None", nullptr},
      {"{\"id\":3,\"result\":1}\n", 2, "protocol violation: id mismatch: sent 2, got Some(3)", nullptr},
      {"{\"id\":-2,\"result\":1}\n", 2, "protocol violation: id mismatch: sent 2, got None", nullptr},
      {"{\"id\":2.0,\"result\":1}\n", 2, "protocol violation: id mismatch: sent 2, got None", nullptr},
      {"{\"id\":\"2\",\"result\":1}\n", 2, "protocol violation: id mismatch: sent 2, got None", nullptr},
      {"{\"id\":1,\"error\":{\"message\":\"boom\"},\"result\":1}\n", 1, "worker returned an error: boom", nullptr},
      {"{\"id\":1,\"error\":{\"message\":5}}\n", 1, "worker returned an error: ", nullptr},
      {"{\"id\":1,\"error\":\"text\"}\n", 1, "worker returned an error: ", nullptr},
      {"{\"id\":1}\n", 1, "protocol violation: missing result field", nullptr},
      {"{\"id\":1,\"error\":null}\n", 1, "protocol violation: missing result field", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = check_worker_reply(c.line, c.id);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(json::write(*r), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Checked apart from the table because the middle of the message is the JSON parser's own
  // wording. The fixed prefix and the offending line at the end, newline included, are what this
  // test holds on to.
  auto bad = check_worker_reply("this is not json\n", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), WorkerErrorKind::Protocol);
  EXPECT_TRUE(bad.error().message().starts_with("protocol violation: non-JSON response: ")) << bad.error().message();
  EXPECT_TRUE(bad.error().message().ends_with(": this is not json\n")) << bad.error().message();
}

TEST_F(FakeWorker, StartsOnceAndSendsIncreasingIds) {
  MlWorker w(options());
  // Building an MlWorker starts no process; the first request does.
  EXPECT_FALSE(w.worker_pid());
  auto first = call(w, "echo");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["raw"], "{\"id\":1,\"method\":\"echo\",\"params\":{}}\n");
  EXPECT_EQ((*first)["argv"], json::ordered_json::parse(R"(["run","--frozen","--directory",")" +
                                                       project_.path().native() +
                                                       R"(","python","-m","tamrow_ml_worker"])"));
  // No limit of its own unless asked for: it has ours.
  rlimit own{};
  // The script is expected to report an unlimited soft limit as -1, whereas RLIM_INFINITY is a
  // huge unsigned number, so the expected value is mapped before comparing.
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  EXPECT_EQ((*first)["rlimit_as"][0].get<std::int64_t>(),
            own.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(own.rlim_cur));
  // This reply has blanks around it, a null error and an unknown member, and must still count as a
  // success. It takes id 2, which is why the next echo is expected to carry 3.
  auto second = w.request("spaces", json::json::object({{"k", "v"}}), 5s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(json::write(*second), R"({"k":"v"})");
  auto third = call(w, "echo");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["raw"], "{\"id\":3,\"method\":\"echo\",\"params\":{}}\n");
  EXPECT_EQ((*third)["pid"], (*first)["pid"]);  // the same worker throughout
  EXPECT_EQ(w.worker_pid(), (*first)["pid"].get<pid_t>());
}

TEST_F(FakeWorker, AddressSpaceLimitIsSetInTheChild) {
  // 3 << 30 is 3221225472 bytes, or 3 GiB, which doesn't fit a 32-bit int, hence the 64-bit
  // operand. The value must leave room for Python itself to start.
  const std::uint64_t limit = std::uint64_t{3} << 30;
  MlWorker w(options(limit));
  auto r = call(w, "echo");
  ASSERT_TRUE(r) << r.error().message();
  // Index 0 is the soft limit and index 1 the hard one. Both are set, so an unprivileged worker
  // can't raise its soft limit again.
  EXPECT_EQ((*r)["rlimit_as"][0].get<std::uint64_t>(), limit);
  EXPECT_EQ((*r)["rlimit_as"][1].get<std::uint64_t>(), limit);
}

TEST_F(FakeWorker, EveryFailedExchangeKillsTheWorkerAndTheNextStartsAnother) {
  struct Case {
    const char* method;
    std::string error;  // the whole display text, or its start when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"remote", "worker returned an error: boom"},
      {"remote_no_message", "worker returned an error: "},
      {"wrong_id", "protocol violation: id mismatch: sent {id}, got Some({id+1})"},
      {"array", "protocol violation: id mismatch: sent {id}, got None"},
      {"no_result", "protocol violation: missing result field"},
      {"close", "protocol violation: worker closed stdout"},
      {"not_json", "protocol violation: non-JSON response: …"},
  };
  MlWorker w(options());
  // Tracks the id of the next request. A round uses two, one for the echo and one for the failing
  // call: "wrong_id" is the third row, so its echo has id 5 and its failure reads "sent 6, got
  // Some(7)". After seven rounds the closing echo carries 15, which shows that restarts don't
  // reset the counter.
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The echo brings up a worker if the last round killed it and tells its process id, which must
    // be known before the failure below.
    auto before = call(w, "echo");
    ASSERT_TRUE(before) << before.error().message();
    const auto pid = (*before)["pid"].get<pid_t>();
    ++id;
    auto r = call(w, c.method);
    ASSERT_FALSE(r);
    std::string want = c.error;
    // The ids depend on the row's place in the table, so the table holds placeholders of 4 and 6
    // characters. Searching for "{id}" can't hit "{id+1}", because a plus sign follows the letters
    // there.
    if (auto p = want.find("{id}"); p != std::string::npos) want.replace(p, 4, std::to_string(id));
    if (auto p = want.find("{id+1}"); p != std::string::npos) want.replace(p, 6, std::to_string(id + 1));
    // The ellipsis is three bytes in UTF-8, so cutting three bytes leaves the prefix to compare.
    if (want.ends_with("…"))
      EXPECT_TRUE(r.error().message().starts_with(want.substr(0, want.size() - 3))) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), want);
    EXPECT_FALSE(w.worker_pid());                 // killed and dropped
    // Signal 0 delivers nothing and merely looks the process up. A killed child that nobody has
    // waited for would still be found, so a failure here shows that it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0);                  // and reaped: no such process
    ++id;
  }
  auto after = call(w, "echo");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)["raw"], fmt::format("{{\"id\":{},\"method\":\"echo\",\"params\":{{}}}}\n", id));
}

// The marker file beside worker.py makes the script exit with status 0 before it reads a line. The
// process did start, so this is a protocol error and not a spawn error. The temporary stream
// closes at the end of its statement, so the file exists before the first request.
TEST_F(FakeWorker, WorkerThatExitsAtOnceClosesStdout) {
  std::ofstream(bin_.dir() / "exit_at_start").put('x');
  MlWorker w(options());
  auto r = call(w, "echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol violation: worker closed stdout");
}

TEST_F(FakeWorker, HangIsKilledAtTheLimitAndTheNextCallRestarts) {
  auto o = options();
  // The effective limit of a starting request is the larger of the two, here 300 ms over 100 ms,
  // hence "0.3s" in the message. A slow start of Python doesn't matter for this part, since the
  // request is meant to time out anyway.
  o.settings.start_minimum = 300ms;
  MlWorker w(o);
  // The starting request runs under the start minimum, not its own 100 ms.
  auto first = call(w, "hang", 100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), WorkerErrorKind::Timeout);
  EXPECT_EQ(first.error().message(), "worker timed out after 0.3s");
  EXPECT_FALSE(w.worker_pid());

  // A later hang on a running worker is held to its own limit; restarts get
  // a generous start minimum, since a loaded machine starts python slowly.
  MlWorker w2(options());
  // Succeeds although 100 ms may be too short to start Python, because the 5 s start minimum
  // applies. The hang that follows meets a running worker, so its own 150 ms count.
  auto started = call(w2, "echo", 100ms);
  ASSERT_TRUE(started) << started.error().message();
  auto hang = call(w2, "hang", 150ms);
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().message(), "worker timed out after 0.15s");
  EXPECT_NE(::kill((*started)["pid"].get<pid_t>(), 0), 0);

  // The timeout dropped the worker, so this call is a starting request again and gets the start
  // minimum. A different pid shows that a new process answered.
  auto again = call(w2, "echo", 100ms);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE((*again)["pid"], (*started)["pid"]);
}

// The message names the project directory, quoted and escaped, and not the program that wasn't
// found. That is why the directory has quotes in its name.
TEST_F(FakeWorker, MissingUvIsASpawnErrorRetriedByEveryRequest) {
  auto o = options();
  o.uv = "uv-not-installed";
  o.project_dir = project_.path() / "my \"proj\"";
  MlWorker w(o);
  // The second round shows that a failed start isn't remembered as final: the request tries again
  // and fails in the same way.
  for (int i = 0; i < 2; ++i) {
    auto r = call(w, "echo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WorkerErrorKind::Spawn);
    EXPECT_EQ(r.error().message(), "failed to spawn ml worker at \"" + (project_.path() / "my \\\"proj\\\"").native() +
                                       "\": No such file or directory");
  }
  // Once the program appears on PATH, the same MlWorker recovers without being rebuilt, so the
  // lookup must happen at every start attempt.
  bin_.add("uv-not-installed", "#!/bin/sh\nexec /usr/bin/python3 \"" + (bin_.dir() / "worker.py").native() + "\" \"$@\"\n");
  auto r = call(w, "echo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["raw"], "{\"id\":3,\"method\":\"echo\",\"params\":{}}\n");  // failed starts used ids 1 and 2
}

TEST_F(FakeWorker, EmbedTextDecodesAndKeepsTheWorkerOnADecodeFailure) {
  MlWorker w(options());
  // Both values are known before any worker runs. The script later answers with model "fake" and
  // dim 2, and its two-element vectors are accepted all the same, so the reply isn't held to 384
  // here.
  EXPECT_EQ(w.dim(), 384u);
  EXPECT_EQ(w.model_name(), "all-MiniLM-L6-v2");
  const std::vector<std::string> texts = {"abc", "", "hello"};
  // The script answers each text with its length and 0.5, so "abc" gives {3, 0.5} and the empty
  // text {0, 0.5}. This shows that the vectors come back in the order of the texts.
  auto v = w.embed_queries(texts);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<Vector>{{3.0f, 0.5f}, {0.0f, 0.5f}, {5.0f, 0.5f}}));
  // An empty batch succeeds with an empty list, and it still takes a request id; the echo at the
  // end depends on that.
  auto none = w.embed({});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  const auto pid = w.worker_pid();
  // This text makes the script leave "dim" out of an otherwise good reply. The line passes the
  // protocol checks and fails later, in decoding, so the worker has done nothing that calls for
  // killing it.
  const std::vector<std::string> nodim = {"nodim"};
  auto bad = w.embed_documents(nodim);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "protocol violation: decode EmbedResponse: missing field `dim`");
  EXPECT_EQ(w.worker_pid(), pid);  // the exchange itself succeeded
  auto echo = call(w, "echo");
  ASSERT_TRUE(echo);
  // Ids 1 to 3 went to the three embedding calls, including the empty one and the one that failed
  // to decode.
  EXPECT_EQ((*echo)["raw"], "{\"id\":4,\"method\":\"echo\",\"params\":{}}\n");
}

TEST_F(FakeWorker, ConcurrentRequestsAreServedOneAtATime) {
  MlWorker w(options());
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start, and a thread writes just its own
  // slot, so no lock is needed. Failures are stored as text and checked after the join, which
  // keeps the assertions on the main thread.
  std::vector<std::uint64_t> ids(6);
  std::vector<std::string> failures(6);
  for (std::size_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      auto r = call(w, "echo");
      if (!r) {
        failures[t] = r.error().message();
        return;
      }
      auto sent = json::parse((*r)["raw"].get<std::string>());
      ids[t] = (*sent)["id"].get<std::uint64_t>();
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Threads may be served in any order, so the ids are sorted first. Getting 1 to 6 once each
  // means that no id was lost or handed out twice and no reply went to the wrong request.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace tamrow::ml

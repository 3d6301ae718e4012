// The HTTP API of a real tamrow-daemon, spoken to by curl on its Unix socket
// and on loopback TCP, and by `tamrow claim add` / `claim ingest`: the
// router's answers, the body rejections, and the claim, finding and score
// routes. The ML worker is a script behind a fake `uv` (embeddings and
// entailment scores), or missing.
#include "base/process.hpp"
#include "daemon/daemon_child.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <fstream>

namespace tamrow::testing {
namespace {

using daemon_child::DaemonChild;
using json = nlohmann::ordered_json;
namespace sfs = std::filesystem;

// One JSON request is read per line and one JSON line is written back, flushed at once because
// Python buffers output to a pipe and the daemon would otherwise wait for it. The refusal words
// differ by method: "unembeddable" fails embed_text and "unscorable" fails the other methods, so a
// claim reading "unscorable hypothesis" can still be embedded and only fails when it is scored.
// Text i gets 3 + 381 = 384 numbers, matching the stated dim, and differs from its neighbours in
// the third.
constexpr const char* kFakeMlWorker = R"(#!/usr/bin/env python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    p = req["params"]
    if ("unembeddable" if req["method"] == "embed_text" else "unscorable") in json.dumps(p):
        print(json.dumps({"id": req["id"], "error": {"message": "refused by the fixture"}}), flush=True)
        continue
    if req["method"] == "embed_text":
        result = {"embeddings": [[0.5, 0.1, float(i)] + [0.0] * 381 for i, _ in enumerate(p["texts"])], "model": "fixture-embedder", "dim": 384}
    elif req["method"] == "score_nli":
        result = {"scores": [{"entailment": 0.75, "neutral": 0.125, "contradiction": 0.125, "label": "entailment"} for _ in p["pairs"]], "model": "fixture-nli"}
    elif req["method"] == "warm":
        result = {"warmed_ms": {}}
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
        continue
    print(json.dumps({"id": req["id"], "result": result}), flush=True)
)";

// Status stays 0 when curl could not be run, which matches no expected status in these tests.
// `headers` is the raw header dump that header_of searches.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  // Parsing is told not to throw: a body that is not JSON becomes a discarded value, for which
  // is_object() is false. Looking up a member of such a value does throw, so a test that may get
  // plain text has to check first.
  json value() const { return json::parse(body, nullptr, false); }
};

// A workspace on the data root before the daemon starts, holding one span
// of a PDF page: the evidence that claims are scored against.
constexpr const char* kSpanWorkspace = "01HZY0A7K6C9W2N3P4Q5R6S7T8";

// Builds the node through the library rather than over HTTP and returns the id that hashing its
// content gave it. It has to run before the daemon is started on `root`; the store is a local, so
// this process lets go of it on return.
std::string write_span_workspace(const sfs::path& root) {
  const auto ws = *hypergraph::Ulid::parse(kSpanWorkspace);
  auto span = hypergraph::hash_node_content(
      hypergraph::NodeDraft{std::nullopt, ws, *hypergraph::SchemaKind::make("tamrow.evidence.pdf_span"), {0, 1},
                            {{"page", 1}, {"text", "The sky is blue and so is the sea"}}, {}, ws, std::nullopt},
      hypergraph::SchemaRegistry(true));
  // EXPECT is used since googletest's ASSERT macros need a function returning void, and this one
  // returns the id.
  EXPECT_TRUE(span);
  sfs::create_directories(root / "workspaces");
  auto store = paths::open_workspace_db(root / "workspaces" / (std::string(kSpanWorkspace) + ".sqlite"));
  EXPECT_TRUE(store) << store.error().text();
  EXPECT_TRUE((*store)->insert_node(*span));
  return span->id.to_string();
}

// googletest makes a new fixture object for each test, so the tests share no data root, daemon or
// claims. SetUp leaves a listening daemon behind, the helpers below speak to it over its socket,
// and TearDown checks how it exits.
class HttpApi : public ::testing::Test {
 protected:
  // The order matters: the span workspace and the fake `uv` must exist before the daemon starts,
  // because the daemon is given the script's path in its environment and finds the workspace on
  // its data root.
  void SetUp() override {
    span_ = write_span_workspace(h_.root());
    uv_ = bin_.add("uv", kFakeMlWorker);
    // The worker's project is there, as in an install; the fake `uv` runs
    // the script in its place.
    t_.write("ml-worker/pyproject.toml", "");
    daemon_.emplace(h_, std::vector<std::string>{},
                    std::vector<std::pair<std::string, std::string>>{
                        {"TAMROW_UV_BIN", uv_.string()}, {"TAMROW_ML_WORKER_CRATE", (t_.path() / "ml-worker").string()}});
    // A failure here skips the test body, but TearDown still runs. It can do so because daemon_ is
    // filled before this check.
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log();
    socket_ = h_.root() / "daemon.sock";
  }
  // Every test of this fixture thus also checks that the daemon ends with exit code 0 on SIGTERM,
  // whatever requests it answered before. The log is printed when it does not.
  void TearDown() override {
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0) << daemon_->log();
  }

  // Runs the real curl and takes its output apart. The `-w` format appends a newline and the
  // status after the body, so "{}" answered with 200 arrives as "{}\n200". The headers go to the
  // file `h`, which the next call overwrites, so they are read back here.
  Reply curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "60", "-D", (t_.path() / "h").string(),
                                     "-w", "\n%{http_code}", "--unix-socket", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The process limit of 90 s is longer than curl's own 60 s, so on a stuck request curl gives
    // up first and its error is what gets reported.
    auto r = proc::run(proc::RunOptions{.argv = argv, .timeout = std::chrono::milliseconds(90000)});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    // The last newline is the one `-w` added, so searching from the end keeps newlines that belong
    // to the body itself.
    const auto nl = r->out.rfind('\n');
    return Reply{std::atoi(r->out.c_str() + nl + 1), t_.read("h"), r->out.substr(0, nl)};
  }
  // The body travels through a file because some are 2 MiB, more than one command line argument
  // may hold on Linux. The empty `Expect:` header stops curl from asking for a 100 Continue before
  // a large upload, which would add an interim answer to the exchange.
  Reply post_json(const std::string& path, const std::string& body,
                  const std::string& type = "application/json") {
    std::vector<std::string> args = {"-H", "Expect:", "--data-binary", "@" + write_body(body).string()};
    // With an empty `type` no header is passed, and curl then sends its own default for data,
    // application/x-www-form-urlencoded. The "no content type" case relies on the daemon refusing
    // that.
    if (!type.empty()) args.insert(args.begin(), {"-H", "content-type: " + type});
    args.push_back("http://d" + path);
    return curl(args);
  }
  Reply get(const std::string& path) { return curl({"http://d" + path}); }
  // The counter gives each body its own file: body1, body2 and so on. The stream is a temporary,
  // so it is flushed and closed at the end of that statement, before curl opens the file; binary
  // mode keeps the byte count exact for the size limit cases.
  sfs::path write_body(const std::string& body) {
    const auto p = t_.path() / ("body" + std::to_string(++bodies_));
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // A reply without a string `id` makes the conversion throw, which ends the test there instead of
  // letting it go on with an empty workspace id.
  std::string new_workspace() {
    auto r = curl({"-X", "POST", "http://d/workspaces"});
    EXPECT_EQ(r.status, 201) << r.body << daemon_->log();
    return r.value()["id"].get<std::string>();
  }
  // Returns an empty string when the reply is an object without `claim_id`, such as an error. The
  // failed status check then marks the test as failed, though the caller carries on. The body may
  // be an object or the positional array form.
  std::string new_claim(const std::string& ws, const std::string& body) {
    auto r = post_json("/workspaces/" + ws + "/claims", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.value().value("claim_id", "");
  }

  // Members are destroyed in reverse order, so daemon_ goes before the fake binaries, the
  // temporary directory and the harness root it was started with. Keep it declared after them.
  Harness h_;
  TempDir t_;
  FakeBin bin_;
  sfs::path uv_;
  sfs::path socket_;
  std::optional<DaemonChild> daemon_;
  int bodies_ = 0;
  std::string span_;  // the span of kSpanWorkspace
};

// Used to send ids in lower case and check that the daemon accepts them and answers in upper case.
// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The keys of an object in the order the reply wrote them.
std::vector<std::string> keys_of(const json& object) {
  // This works only because `json` is ordered_json here; the default nlohmann type sorts its keys
  // and would hide the order under test.
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

// Takes the text between "name: " and the next carriage return, so "allow: POST\r\n" gives "POST".
// The name is matched as written, case included, and a missing header gives "", which lets a case
// expect its absence by an empty string.
std::string header_of(const Reply& r, const std::string& name) {
  const auto at = r.headers.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return r.headers.substr(start, r.headers.find('\r', start) - start);
}

// Each answer here is settled by path and method alone. The 404 and 405 replies have empty bodies,
// and a 405 lists the methods that the path does take.
TEST_F(HttpApi, TheRouterAnswersUnknownPathsAndMethodsBeforeAnyHandler) {
  const std::string ws = new_workspace();
  ASSERT_EQ(ws.size(), 26u);
  EXPECT_NE(new_workspace(), ws);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string allow = "";
  };
  const std::string base = "http://d/workspaces/" + ws;
  const std::string kMine = R"({"error":"not_implemented","message":"claim mining is M1.5+.","shipping_in":"M1.5"})";
  // A trailing slash makes another path, so /healthz/ is 404. GET on /claims/mine and
  // /claims/ingest is 405 and not a claim lookup: the fixed segment wins over the captured id. The
  // two 501 cases show that the mining route looks at neither the workspace id nor the body, since
  // "not-an-id" and a text/plain "{" get the same reply.
  const std::vector<Case> cases = {
      {{"http://d/no/such/route"}, 404, ""},
      {{"http://d/healthz/"}, 404, ""},
      {{"-X", "POST", "http://d/healthz"}, 405, "", "GET,HEAD"},
      {{base + "/claims/mine"}, 405, "", "POST"},
      {{base + "/claims/ingest"}, 405, "", "POST"},
      {{base + "/claims"}, 405, "", "POST"},
      {{"-X", "POST", "http://d/gpu"}, 405, "", "GET,HEAD"},
      {{"-X", "POST", "http://d/workspaces/not-an-id/claims/mine"}, 501, kMine},
      {{"-X", "POST", "-H", "content-type: text/plain", "-d", "{", "http://d/workspaces/" + ws + "/claims/mine"}, 501,
       kMine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header_of(r, "allow"), c.allow);
  }
  // With `-I` curl prints the response headers as its output, so here `head.body` holds headers.
  // HEAD must still announce a content length while none of the health report is sent.
  auto head = curl({"-I", "http://d/healthz"});
  EXPECT_EQ(head.body.find("\"subsystems\""), std::string::npos) << head.body;
  EXPECT_NE(head.body.find("content-length: "), std::string::npos) << head.body;
}

// The cases fix the order of the checks for a claim: content type (415), size (413), JSON syntax
// (400), shape (422), then the format of the ids (400), and last whether the workspace exists
// (404). "bad body and bad id" breaks two rules at once and must report the body.
TEST_F(HttpApi, BodiesAreReadUnderTheJsonRulesBeforeAnyIdIsLookedAt) {
  const std::string ws = new_workspace();
  const std::string claims = "/workspaces/" + ws + "/claims";
  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string type;
    int status;
    std::string reply;  // exact, or the start of a JSON error's text when it ends in "*"
  };
  // This object is 17 bytes, so 2097152 - 17 spaces bring the body to exactly 2 MiB, which is
  // accepted; trailing blanks are valid JSON. One more space makes 2097153 bytes and gets 413, so
  // the limit itself is still allowed.
  const std::string padded = R"({"text":"padded"})";
  // Columns count the bytes read when the fault is noticed: `{"text": ` is 9 characters long, so
  // the missing value is reported at column 9, and the `5` that follows it at column 10. For the
  // bad third ingest element, column 39 is that element's closing brace. An ingest of an empty
  // list answers 201 even for an unknown workspace.
  const std::vector<Case> cases = {
      {"no content type", claims, R"({"text":"x"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"problem+json", claims, R"({"text":"problem"})", "application/problem+json", 201, ""},
      {"premature end", claims, R"({"text": )", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 9"},
      {"wrong type", claims, R"({"text": 5})", "application/json", 422,
       prefix422 + "text: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"case of a provenance", claims, R"({"text":"x","provenance":"Manual"})", "application/json", 422,
       prefix422 +
           "provenance: unknown variant `Manual`, expected one of `typed`, `manual`, `ingested`, `mined` at line 1 "
           "column 33"},
      {"bad body and bad id", "/workspaces/x/claims", "{", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"bad id, good body", "/workspaces/x/claims", R"({"text":"x"})", "application/json", 400,
       R"({"error":"bad request: workspace id: invalid ULID: invalid length"})"},
      {"unknown workspace", "/workspaces/01arz3ndektsv4rrffq69g5fav/claims", R"({"text":"x"})", "application/json", 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {"2 MiB read", claims, padded + std::string(2097152 - padded.size(), ' '), "application/json", 201, ""},
      {"one byte more", claims, padded + std::string(2097153 - padded.size(), ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"ingest of one object", claims + "/ingest", R"({"text":"x"})", "application/json", 422,
       prefix422 + "invalid type: map, expected a sequence at line 1 column 0"},
      {"ingest with a bad third element", claims + "/ingest", R"([{"text":"a"},{"text":"b"},{"kind":"x"}])",
       "application/json", 422, prefix422 + "[2]: missing field `text` at line 1 column 39"},
      {"ingest of nothing, unknown workspace", "/workspaces/01ARZ3NDEKTSV4RRFFQ69G5FAV/claims/ingest", "[]",
       "application/json", 201, R"({"claim_ids":[],"ingested":0})"},
      {"commit without a body", claims + "/01ARZ3NDEKTSV4RRFFQ69G5FAV/commit", "", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"finding with null span ids", "/workspaces/" + ws + "/findings",
       R"({"agent":"a","explanation":"e","severity":"info","evidence_coords":[],"span_ids":null})",
       "application/json", 422, prefix422 + "span_ids: invalid type: null, expected a sequence at line 1 column 85"},
      {"finding without coordinates", "/workspaces/" + ws + "/findings",
       R"({"agent":"a","explanation":"e","severity":"info","evidence_coords":[]})", "application/json", 400,
       R"({"error":"bad request: evidence_coords must contain at least one entry"})"},
      {"score with one element", "/workspaces/" + ws + "/score", R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV"])",
       "application/json", 422,
       prefix422 + "invalid length 1, expected struct ScoreRequest with 2 elements at line 1 column 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post_json(c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty `reply` leaves the body unchecked, which the 201 cases need because their claim ids
    // are not written down here. Otherwise the body must match in full.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    // The status alone cannot pick the plain text replies: a 400 may be a syntax error, answered
    // as text, or a bad id, answered as JSON. The "Failed" start of the expected text tells the
    // two apart.
    if (c.status == 415 || c.status == 413 || c.status == 422 || c.reply.starts_with("Failed")) {
      EXPECT_EQ(header_of(r, "content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HttpApi, ClaimsFindingsAndScoresAnswerWithTheirStatusesAndBodies) {
  // The prepared workspace is used instead of a new one because the score request further down
  // needs its span.
  const std::string ws = kSpanWorkspace;
  const std::string base = "/workspaces/" + ws;
  // The first claim is created under the lower case workspace id, and the later requests use the
  // upper case one, so both spellings must lead to the same workspace.
  const std::string a = new_claim(lower(ws), R"({"text":"The sky is blue"})");
  const std::string b =
      new_claim(ws, json{{"text", "Blue sky"}, {"evidence", json::array({{{"kind", "node_id"}, {"id", lower(a)}}})}}.dump());
  // A request may also be an array holding the fields in a fixed order. The views read further
  // down confirm that the fourth is the provenance, the fifth `verified` and the sixth `lang`.
  const std::string typed = new_claim(ws, R"(["Typed", [], "tamrow.claim.assertion", "typed", false, "en", null, null])");
  ASSERT_EQ(a.size(), 26u);

  // The view: ids upper case whatever the case asked, keys in byte order.
  auto view = get("/workspaces/" + lower(ws) + "/claims/" + lower(b));
  ASSERT_EQ(view.status, 200) << view.body;
  auto v = view.value();
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"attrs", "edges", "id", "kind"}));
  EXPECT_EQ(v["id"], b);
  EXPECT_EQ(v["kind"], "tamrow.claim.assertion");
  EXPECT_EQ(v["attrs"]["text"], "Blue sky");
  ASSERT_EQ(v["edges"].size(), 1u);
  EXPECT_EQ(keys_of(v["edges"][0]), (std::vector<std::string>{"attrs", "id", "kind", "source", "targets"}));
  EXPECT_EQ(v["edges"][0]["source"], b);
  EXPECT_EQ(v["edges"][0]["targets"], json::array({a}));
  EXPECT_EQ(get(base + "/claims/" + typed).value()["attrs"]["provenance"], "typed");
  // A claim without evidence shows an empty array of edges, not null and not a missing member.
  EXPECT_EQ(get(base + "/claims/" + a).value()["edges"], json::array());

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Both ids are parsed before anything is looked up: an unknown workspace with the claim id "x"
  // is 400, and when both are malformed the workspace id is the one reported. In the last case one
  // character of 26 is replaced by %2F, which decodes to one character again, so the fault is an
  // invalid character and not an invalid length.
  const std::vector<Case> gets = {
      {base + "/claims/01ARZ3NDEKTSV4RRFFQ69G5FAV", 404, R"({"error":"document not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {"/workspaces/01ARZ3NDEKTSV4RRFFQ69G5FAV/claims/x", 400, R"({"error":"bad request: claim id: invalid ULID: invalid length"})"},
      {"/workspaces/x/claims/y", 400, R"({"error":"bad request: workspace id: invalid ULID: invalid length"})"},
      {"/workspaces/01ARZ3NDEKTSV4RRFFQ69G5FAV/claims/" + a, 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      // A capture arrives decoded before it is read as an id.
      {base + "/claims/" + fmt::format("%{:02X}", a[0]) + a.substr(1), 200, ""},
      {base + "/claims/" + a + "/provenance", 200, ""},
      // %2F is a `/` inside the one capture, not a segment boundary.
      {base + "/claims/" + a.substr(0, 13) + "%2F" + a.substr(14), 400,
       R"({"error":"bad request: claim id: invalid ULID: invalid character"})"},
  };
  for (const auto& c : gets) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  auto chain = get(base + "/claims/" + a + "/provenance").value();
  EXPECT_EQ(chain["claim"]["node_id"], a);

  // Commit: the id answered upper case, one edge for the anchor.
  auto no_evidence = post_json(base + "/claims/" + typed + "/commit", "[]");
  EXPECT_EQ(no_evidence.status, 200) << no_evidence.body;
  // A positional request may stop early. Only four values are sent, and the view must then show
  // the defaults "en" and false for the language and the verified flag.
  const auto four = new_claim(ws, R"(["Four values", [], "tamrow.claim.assertion", "typed"])");
  const auto four_view = get(base + "/claims/" + four).value();
  EXPECT_EQ(four_view["attrs"]["provenance"], "typed");
  EXPECT_EQ(four_view["attrs"]["lang"], "en");
  EXPECT_EQ(four_view["attrs"]["verified"], false);
  auto commit = post_json(base + "/claims/" + lower(a) + "/commit", "{}");
  EXPECT_EQ(commit.status, 200);
  EXPECT_EQ(commit.body, R"({"claim_id":")" + a + R"(","edges_added":1})");
  // The outer array is the request and the inner one its evidence list. The single entry adds one
  // edge to the anchor's, hence 2, although the same claim was already committed just above.
  commit = post_json(base + "/claims/" + a + "/commit", "[[" + json{{"kind", "node_id"}, {"id", b}}.dump() + "]]");
  EXPECT_EQ(commit.status, 200);
  EXPECT_EQ(commit.value()["edges_added"], 2);

  // Ingest stops at the first failing element and names what it stored.
  auto ingest = post_json(base + "/claims/ingest",
                          R"([{"text":"one"},["two",[],"tamrow.claim.assertion","manual",false,"en",null,null],{"text":"three","evidence":[{"kind":"node_id","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}]}])");
  EXPECT_EQ(ingest.status, 400) << ingest.body;
  const std::string error = ingest.value().value("error", "");
  const auto named = error.find("(2 of 3 claims stored before the failure: ");
  ASSERT_NE(named, std::string::npos) << error;
  // The searched phrase is 42 characters long and a ULID 26, so this cuts out the first stored id.
  // Rewording the daemon's message means changing the 42 as well.
  const std::string first = error.substr(named + 42, 26);
  EXPECT_EQ(get(base + "/claims/" + first).value()["attrs"]["text"], "one");
  // "one" is already in the workspace from the failed batch. Sending it again is no error and
  // still counts, so the batch can be repeated.
  ingest = post_json(base + "/claims/ingest", R"([{"text":"one"},["four",[],"tamrow.claim.assertion","manual",false,"en",null,null]])");
  EXPECT_EQ(ingest.status, 201);
  EXPECT_EQ(ingest.value()["ingested"], 2);
  EXPECT_EQ(ingest.value()["claim_ids"].size(), 2u);

  // Findings and attestations.
  auto finding = post_json(base + "/findings", json{{"explanation", "The sky is blue"},
                                                    {"agent", "reviewer"},
                                                    {"note", {{"x", {1, 2}}}},
                                                    {"severity", {{"warning", nullptr}}},
                                                    {"evidence_coords", json::array({json::array({"page", "3"})})},
                                                    {"claim_id", lower(a)}}
                                                   .dump());
  ASSERT_EQ(finding.status, 201) << finding.body;
  // Unlike the claim view, this reply does not sort its keys, so a change in the order of its
  // members fails here.
  EXPECT_EQ(keys_of(finding.value()), (std::vector<std::string>{"finding_id", "edges_minted", "l1_validation", "l3_status",
                                            "l3_rule_firings", "l4_status", "l4_divergent_phrases"}));
  auto none = post_json(base + "/findings/none", R"(["reviewer", "all of section 2", []])");
  EXPECT_EQ(none.status, 201) << none.body;
  EXPECT_EQ(none.value()["attestation_id"].get<std::string>().size(), 26u);
  // The third value may be left out, but a request with only one value is refused below with 422.
  auto two_of_three = post_json(base + "/findings/none", R"(["reviewer", "all of section 3"])");
  EXPECT_EQ(two_of_three.status, 201) << two_of_three.body;
  auto four_of_seven =
      post_json(base + "/findings", R"(["reviewer", "The sky is blue", "info", [["section_id", "s2"]]])");
  EXPECT_EQ(four_of_seven.status, 201) << four_of_seven.body;
  auto short_none = post_json(base + "/findings/none", R"(["reviewer"])");
  EXPECT_EQ(short_none.status, 422);
  EXPECT_NE(short_none.body.find("invalid length 1, expected struct RegisterNoFindingsRequest with 3 elements"),
            std::string::npos)
      << short_none.body;

  // Scoring through the ML worker: one observation per span, in order.
  auto score = post_json(base + "/score", json{{"span_ids", json::array({span_})}, {"claim_id", a}}.dump());
  ASSERT_EQ(score.status, 200) << score.body;
  auto s = score.value();
  EXPECT_EQ(s["edges_minted"], 1);
  ASSERT_EQ(s["observations"].size(), 1u);
  EXPECT_EQ(keys_of(s["observations"][0]), (std::vector<std::string>{"span_id", "edge_id", "score", "model"}));
  EXPECT_EQ(s["observations"][0]["score"]["entailment"], 0.75);
  // With no spans there is nothing to score, and the answer is 200 with an empty list and no
  // edges. In the array form the claim id comes first.
  auto empty = post_json(base + "/score", json::array({a, json::array()}).dump());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"observations":[],"edges_minted":0})");
}

// The engine's errors that a request can provoke, each answered with its
// status and a body of one member. The rest (worker, substrate, io, indexer,
// OCR) need a failing component and are answered by the same function.
TEST_F(HttpApi, EngineErrorsAnswerTheirStatusWithTheMessageAsTheOneMember) {
  const std::string ws = kSpanWorkspace;
  const std::string base = "/workspaces/" + ws;
  // The fake worker refuses this text only when it is scored, so creating the claim succeeds and
  // the failure shows up in the "Ml" case.
  const std::string claim = new_claim(ws, R"({"text":"unscorable hypothesis"})");
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    const char* variant;
    std::string path;
    std::string body;  // POST when set
    int status;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  // Dropping one character from the claim id leaves 25, which gives the length error. Text made
  // only of blanks counts as empty. "WrongNode" passes the id of a node that exists but is a
  // claim, and must get 404 with its kind named. The last two cases carry wording that comes from
  // the worker, so only the start of their message is fixed.
  const std::vector<Case> cases = {
      {"UnknownWorkspace", "/workspaces/" + unknown + "/claims", R"({"text":"x"})", 404,
       "workspace not found: " + unknown},
      {"UnknownDocument", base + "/claims/" + unknown, "", 404, "document not found: " + unknown},
      {"UnknownSpan", base + "/spans/" + claim + "/" + unknown + "/render", "", 404, "span not found: " + unknown},
      {"BadRequest", base + "/claims/" + claim.substr(1), "", 400, "bad request: claim id: invalid ULID: invalid length"},
      {"Claims", base + "/claims", R"({"text":" \n "})", 400, "claims: invalid claim shape: text is empty"},
      {"WrongNode", base + "/score", json{{"claim_id", claim}, {"span_ids", {claim}}}.dump(), 404,
       "span not found: " + claim + " is a tamrow.claim.assertion node"},
      {"Ml", base + "/score", json{{"claim_id", claim}, {"span_ids", {span_}}}.dump(), 500, "ml worker: ..."},
      {"Retrieval", base + "/claims", R"({"text":"unembeddable"})", 500, "retrieval: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto r = c.body.empty() ? get(c.path) : post_json(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    const auto v = r.value();
    // This has to stop the case first: on a body that is not JSON, the `value` call below would
    // throw.
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(v.size(), 1u) << r.body;
    const std::string error = v.value("error", "");
    // The three dots are a mark of this table, not part of the message; they are cut off before
    // the start is compared.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(HttpApi, TheCommandLineAddsAndIngestsClaimsThroughTheDaemon) {
  const std::string ws = new_workspace();
  const std::string a = new_claim(ws, R"({"text":"Evidence"})");
  const std::vector<std::string> socket = {"--socket", socket_.string(), "claim"};
  // The format and socket options go before the `claim` subcommand and the rest after it, which is
  // why the arguments are joined in this order.
  auto run = [&](std::vector<std::string> rest, const std::string& format) {
    std::vector<std::string> args = {"--format", format};
    args.insert(args.end(), socket.begin(), socket.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return h_.run(HarnessRun{.args = args});
  };
  auto human = run({"add", "--workspace", ws, "--text", "It holds", "--evidence", "node_id:" + a}, "human");
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // In human format the command prints the reply object itself, so `claim_id` is at the top; in
  // json format, used for the ingest below, the same kind of reply sits under `data`.
  const auto created = json::parse(human.out, nullptr, false);
  ASSERT_TRUE(created.is_object()) << human.out;
  const std::string id = created["claim_id"];
  EXPECT_EQ(get("/workspaces/" + ws + "/claims/" + id).value()["edges"][0]["targets"][0], a);

  const auto file = t_.write("claims.json", R"([{"text":"first"},{"text":"second"}])");
  auto ingested = run({"ingest", "--workspace", ws, file.string()}, "json");
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;
  auto env = json::parse(ingested.out, nullptr, false);
  EXPECT_EQ(env["data"]["ingested"], 2) << ingested.out;
  EXPECT_EQ(env["data"]["claim_ids"].size(), 2u);

  // The file has to hold at least one claim for this to fail: the daemon answers 201 to an empty
  // list even when the workspace is unknown.
  auto refused = run({"ingest", "--workspace", "01ARZ3NDEKTSV4RRFFQ69G5FAV", file.string()}, "human");
  EXPECT_EQ(refused.exit_code, 20) << "not found";
  EXPECT_NE(refused.err.find("workspace not found"), std::string::npos) << refused.err;
}

// With no embedding model on disk and no ML worker project where the daemon
// looks for it, a claim cannot be embedded: the daemon answers 503 naming
// the worker, the path and the variable that points elsewhere, stores
// nothing, and `tamrow claim add` ends with ComponentMissing.
TEST(HttpApiWithoutTheMlWorker, AClaimIsRefusedAsAMissingComponent) {
  Harness h;
  TempDir t;
  FakeBin bin;
  const sfs::path absent = t.path() / "nowhere/tamrow-ml-worker";
  // What uv does with a project directory that is not there.
  const auto uv = bin.add("uv", "#!/bin/sh\necho 'error: No such file or directory' >&2\nexit 2\n");
  // The cache directory exists but is empty, and the hub address given below is on loopback, so no
  // embedding model is found on disk or fetched. That leaves only the worker, whose project path
  // was never created.
  sfs::create_directories(t.path() / "models");
  DaemonChild d(h, {},
                {{"TAMROW_UV_BIN", uv.string()},
                 {"TAMROW_ML_WORKER_CRATE", absent.string()},
                 {"TAMROW_MODEL_CACHE", (t.path() / "models").string()},
                 {"TAMROW_MODEL_HUB", "http://127.0.0.1:9"}});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const std::string socket = (h.root() / "daemon.sock").string();
  // Creating a workspace embeds nothing, so it must work without the worker.
  auto created = daemon_child::curl({"--unix-socket", socket, "-X", "POST", "http://d/workspaces"});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = json::parse(created.body)["id"];

  auto refused = daemon_child::curl({"--unix-socket", socket, "-H", "content-type: application/json", "--data-binary",
                                     R"({"text":"Heat flows downhill."})", "http://d/workspaces/" + ws + "/claims"});
  // A worker that is absent gives 503 here, while a worker that runs and refuses gives 500 in the
  // engine error cases. This body also has a second member, `kind`, which those do not.
  EXPECT_EQ(refused.status, 503) << refused.body;
  const std::string error = json::parse(refused.body, nullptr, false).value("error", "");
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("kind", ""), "component_missing") << refused.body;
  for (const std::string& part : {std::string("component missing: ml worker: "), absent.string(),
                                  std::string("TAMROW_ML_WORKER_CRATE")})
    EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;

  auto add = h.run(HarnessRun{.args = {"--socket", socket, "claim", "add", "--workspace", ws, "--text", "It holds"}});
  EXPECT_EQ(add.exit_code, 61) << add.err;
  EXPECT_NE(add.err.find("daemon returned 503"), std::string::npos) << add.err;
  EXPECT_NE(add.err.find(absent.string()), std::string::npos) << add.err;

  // Two claims were refused by now, one over HTTP and one from the command line, and neither may
  // have left an entry in the index.
  auto indexed = daemon_child::unix_get(h.root() / "daemon.sock", "/workspaces/" + ws + "/indexes");
  ASSERT_EQ(indexed.status, 200) << indexed.body;
  EXPECT_EQ(json::parse(indexed.body)["lex"]["docs"], 0) << "nothing was stored";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

// A daemon started with --tcp has no socket: the command line finds it
// through the port and token files of the data root, as a session does.
TEST(HttpApiTcp, TheCommandLineAddsAClaimToADaemonOnLoopback) {
  Harness h;
  TempDir t;
  FakeBin bin;
  const auto uv = bin.add("uv", kFakeMlWorker);
  t.write("ml-worker/pyproject.toml", "");
  DaemonChild d(h, {"--tcp"},
                {{"TAMROW_UV_BIN", uv.string()}, {"TAMROW_ML_WORKER_CRATE", (t.path() / "ml-worker").string()}});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  // The token and the port are joined straight into a header and a URL, so the two files must hold
  // the bare value without a newline. They are read only once the daemon is listening.
  const std::string auth = "Authorization: Bearer " + t.read((h.root() / "daemon.token").string());
  const std::string base = "http://127.0.0.1:" + t.read((h.root() / "daemon.port").string());
  auto created = daemon_child::curl({"-H", auth, "-X", "POST", base + "/workspaces"});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = json::parse(created.body)["id"];

  // No socket or address is passed: the command has to find the daemon from the data root alone.
  auto add = h.run(HarnessRun{.args = {"--format", "json", "claim", "add", "--workspace", ws, "--text", "Heat flows"}});
  ASSERT_EQ(add.exit_code, 0) << add.err << d.log();
  const auto env = json::parse(add.out, nullptr, false);
  ASSERT_TRUE(env.is_object()) << add.out;
  const std::string id = env["data"]["claim_id"];
  auto stored = daemon_child::curl({"-H", auth, base + "/workspaces/" + ws + "/claims/" + id});
  EXPECT_EQ(stored.status, 200) << stored.body;

  auto status = h.run(HarnessRun{.args = {"--format", "json", "status"}});
  const auto report = json::parse(status.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << status.out << status.err;
  EXPECT_EQ(report["data"]["daemon"]["reachable"], true) << status.out;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

// A claim added from the command line is the claim HTTP adds: the same id
// for the same speaker and text, since neither says it was verified unless
// asked.
TEST_F(HttpApi, TheCommandLineGivesAClaimTheIdHttpGivesIt) {
  const std::string ws = new_workspace();
  // The HTTP claim comes first, so the command line adds a claim that is already stored. That must
  // succeed and give back the existing id.
  const std::string by_http = new_claim(ws, R"({"text":"Heat flows downhill.","speaker_label":"@alice"})");
  const std::vector<std::string> add_args = {"--format", "json", "--socket", socket_.string(), "claim", "add",
                                             "--workspace", ws, "--text", "Heat flows downhill.", "--speaker-label",
                                             "@alice"};
  auto add = h_.run(HarnessRun{.args = add_args});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(json::parse(add.out)["data"]["claim_id"], by_http);
  // Only the added switch differs from the run before, so a different id can come from nothing
  // else.
  auto with_switch = add_args;
  with_switch.push_back("--verified");
  auto verified = h_.run(HarnessRun{.args = with_switch});
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE(json::parse(verified.out)["data"]["claim_id"], by_http) << "a claim said verified is another claim";
}

// On TCP every request needs the token, an unknown path included; with it
// the routes answer as on the socket.
TEST(HttpApiTcp, TheTokenIsCheckedBeforeRoutingAndTheRoutesAnswerBehindIt) {
  Harness h;
  TempDir t;
  // No fake worker is set up because none of the requests below gets as far as embedding a claim.
  DaemonChild d(h, {"--tcp"});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const std::string token = t.read((h.root() / "daemon.token").string());
  const std::string base = "http://127.0.0.1:" + t.read((h.root() / "daemon.port").string());
  const std::string auth = "Authorization: Bearer " + token;
  // The same GET is 401 without the token and 405 with it, and the unknown path is 401 and then
  // 404. A caller without the token therefore cannot tell which paths exist.
  EXPECT_EQ(daemon_child::curl({"-X", "GET", base + "/workspaces/x/claims/mine"}).status, 401);
  EXPECT_EQ(daemon_child::curl({base + "/no/such/route"}).status, 401);
  EXPECT_EQ(daemon_child::curl({"-H", auth, base + "/no/such/route"}).status, 404);
  EXPECT_EQ(daemon_child::curl({"-H", auth, base + "/workspaces/x/claims/mine"}).status, 405);
  auto created = daemon_child::curl({"-H", auth, "-X", "POST", base + "/workspaces"});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = json::parse(created.body)["id"];
  auto missing = daemon_child::curl({"-H", auth, base + "/workspaces/" + ws + "/claims/01ARZ3NDEKTSV4RRFFQ69G5FAV"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"document not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
  // 3 << 20 is 3145728 bytes, above the 2 MiB that the claims route accepts. With the token left
  // out, the answer must be 401 and not 413.
  const auto upload = t.write("big.json", std::string(3 << 20, ' '));
  auto big = daemon_child::curl({"-H", "content-type: application/json", "-H", "Expect:", "--data-binary",
                                 "@" + upload.string(), base + "/workspaces/" + ws + "/claims"});
  EXPECT_EQ(big.status, 401) << "no token: the route's limit is not consulted";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
}  // namespace tamrow::testing

// The router's matching, its refusals before a handler runs, and the
// extraction helpers handlers read their requests with, in process.
#include "claims/findings.hpp"
#include "claims/request.hpp"
#include "daemon/routes/routes.hpp"
#include "daemon/server/router.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace tamrow::daemon {
namespace {

// A handler that answers its own name and the captures it was given.
RouteHandler named(std::string name) {
  // The name is captured by value because the handler outlives this call. Captures are appended in
  // order, so a test sees both the chosen row and its values in the body, as in `get-claim id=w1
  // claim_id=c9`.
  return [name](const RouteRequest& req) -> RouteResult {
    std::string body = name;
    for (const auto& [k, v] : req.captures) body += " " + k + "=" + v;
    return HttpReply{200, "text/plain", body};
  };
}

RouteTable sample_table() {
  // Rows whose order puts captures first, so only the literal-first rule
  // can route the literal paths right.
  return RouteTable({
      {Method::Get, "/gpu", BodyForm::None, named("gpu")},
      {Method::Post, "/gpu/release", BodyForm::Release, named("release")},
      {Method::Get, "/workspaces/:id/claims/:claim_id", BodyForm::None, named("get-claim")},
      {Method::Post, "/workspaces/:id/claims/ingest", BodyForm::Json, named("ingest")},
      {Method::Post, "/workspaces/:id/claims/mine", BodyForm::None, named("mine")},
      {Method::Post, "/workspaces/:id/claims", BodyForm::Json, named("create")},
      {Method::Get, "/workspaces/:id/items/:item_id/source", BodyForm::None, named("source")},
      {Method::Get, "/workspaces/:id/items/by-path/:canonical_path", BodyForm::None, named("by-path")},
      {Method::Post, "/workspaces/:id/query", BodyForm::Text, named("query")},
  });
}

// Sends one request through the table without a socket. Anything but a plain reply from `dispatch`
// is recorded as a failure, and the caller gets a default reply to compare, so no null pointer is
// followed.
HttpReply run(const RouteTable& table, std::string method, std::string target, HttpHeaders headers = {}) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  auto result = table.dispatch(req);
  auto* reply = std::get_if<HttpReply>(&result);
  EXPECT_NE(reply, nullptr);
  return reply ? *reply : HttpReply{};
}

const HttpHeaders kJson = {{"content-type", "application/json"}};

TEST(DaemonRouter, MatchesLiteralsBeforeCapturesAndChecksTheMethodAfterThePath) {
  const auto table = sample_table();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;  // for 200: the handler and its captures
    std::string allow = "";
  };
  // `ingest` and `mine` also fit `:claim_id`, yet a GET on them is 405: the path picks the literal
  // row first, and only then is the method compared. `by-path/source` fits two patterns, and the
  // literal `by-path` in the earlier segment wins. An empty segment never fills a capture, hence
  // the 404 for `claims/` and for `workspaces//claims`. In `w%31` the escape becomes `1`, while
  // `%zz` is no escape and stays as written.
  const std::vector<Case> cases = {
      {"GET", "/gpu", 200, "gpu"},
      {"HEAD", "/gpu", 200, "gpu"},
      {"POST", "/gpu", 405, "", "GET,HEAD"},
      {"GET", "/gpu/", 404, ""},
      {"GET", "/GPU", 404, ""},
      {"GET", "/gpu/release", 405, "", "POST"},
      {"GET", "/gpu?x=1", 200, "gpu"},
      {"POST", "/workspaces/w1/claims/ingest", 200, "ingest id=w1"},
      {"GET", "/workspaces/w1/claims/ingest", 405, "", "POST"},
      {"GET", "/workspaces/w1/claims/mine", 405, "", "POST"},
      {"POST", "/workspaces/w1/claims/mine", 200, "mine id=w1"},
      {"GET", "/workspaces/w1/claims/c9", 200, "get-claim id=w1 claim_id=c9"},
      {"POST", "/workspaces/w1/claims/c9", 405, "", "GET,HEAD"},
      {"GET", "/workspaces/w1/claims/", 404, ""},
      {"GET", "/workspaces//claims/c9", 404, ""},
      {"GET", "/workspaces/w1/items/by-path/x", 200, "by-path id=w1 canonical_path=x"},
      {"GET", "/workspaces/w1/items/by-path/source", 200, "by-path id=w1 canonical_path=source"},
      {"GET", "/workspaces/w1/items/i7/source", 200, "source id=w1 item_id=i7"},
      // Captures arrive decoded; %2F stays inside its one capture.
      {"GET", "/workspaces/w1/items/by-path/core%2Fmem%3A%3Aswap", 200, "by-path id=w1 canonical_path=core/mem::swap"},
      {"GET", "/workspaces/w%31/claims/a%zz", 200, "get-claim id=w1 claim_id=a%zz"},
      {"GET", "/workspaces/%FF/claims/c9", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/workspaces/w1/claims/a%00b", 400, "Invalid URL: NUL character in `claim_id`"},
      {"DELETE", "/gpu", 405, "", "GET,HEAD"},
      {"GET", "/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Each request carries the JSON content type, so a missing one cannot hide the result of the
    // matching.
    const auto reply = run(table, c.method, c.target, kJson);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Stays empty when the reply has no such header, which is what the rows without an expected
    // value compare with.
    std::string allow;
    for (const auto& [n, v] : reply.headers)
      if (n == "allow") allow = v;
    EXPECT_EQ(allow, c.allow);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(reply.content_type, "");
    }
  }
}

TEST(DaemonRouter, JsonRoutesNeedAJsonContentTypeAndEachBodyFormHasItsLimit) {
  const auto table = sample_table();
  // The media type is compared without regard to case, and parameters after the semicolon do not
  // count. A `+json` suffix is accepted only with a name before it, so `application/+json` is
  // refused.
  const std::vector<std::pair<std::optional<std::string>, bool>> types = {
      {std::nullopt, false},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {"application/+json", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"text/plain", false},
  };
  for (const auto& [type, ok] : types) {
    SCOPED_TRACE(type.value_or("(none)"));
    HttpHeaders headers;
    // In the first row the header is absent altogether, which is not the same as an empty value.
    if (type) headers.emplace_back("content-type", *type);
    const auto reply = run(table, "POST", "/workspaces/w1/claims", headers);
    EXPECT_EQ(reply.status, ok ? 200u : 415u);
    if (!ok) {
      EXPECT_EQ(reply.body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    }
  }
  // A bad capture is answered before the content type is looked at.
  EXPECT_EQ(run(table, "POST", "/workspaces/%C3/claims").status, 400u);
  // Text and route-less bodies need no content type.
  EXPECT_EQ(run(table, "POST", "/workspaces/w1/query").status, 200u);

  // The limit is looked up from the raw target before there is a body to read, so the query string
  // has to be ignored here as it is in dispatch.
  auto json_limit = table.body_limit("POST", "/workspaces/w1/claims?x");
  ASSERT_TRUE(json_limit);
  // 2097152 is 2 * 1024 * 1024, thus 2 MiB; the text form below has the same limit.
  EXPECT_EQ(json_limit->max_bytes, 2097152u);
  EXPECT_EQ(json_limit->too_large.status, 413u);
  EXPECT_EQ(json_limit->too_large.body, "Failed to buffer the request body: length limit exceeded");
  auto release = table.body_limit("POST", "/gpu/release");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->max_bytes, 4096u);
  // The release route reports an oversized body as its own bad request in JSON, with 400 where the
  // JSON routes answer 413 in plain text.
  EXPECT_EQ(release->too_large.status, 400u);
  EXPECT_EQ(release->too_large.body, R"({"error":"bad request: unreadable release body: length limit exceeded"})");
  EXPECT_EQ(table.body_limit("POST", "/workspaces/w1/query")->max_bytes, 2097152u);
  // No route, another method, or a route without a body: the server's cap.
  EXPECT_FALSE(table.body_limit("POST", "/nothing"));
  EXPECT_FALSE(table.body_limit("GET", "/workspaces/w1/claims/ingest"));
  EXPECT_FALSE(table.body_limit("POST", "/workspaces/w1/claims/mine"));
}

TEST(DaemonRouter, EveryPlannedRouteIsServedOrAnswersNotImplemented) {
  const auto& planned = planned_routes();
  // A route added to or dropped from the plan has to change this count and the one below.
  EXPECT_EQ(planned.size(), 36u);
  std::set<std::string> seen;
  // `insert` reports false for a key it already holds, so a pattern planned twice for one method
  // fails here. The suffix keeps a GET and a POST on the same pattern apart.
  for (const auto& p : planned) EXPECT_TRUE(seen.insert(std::string(p.pattern) + (p.method == Method::Get ? " G" : " P")).second);

  std::vector<Route> provided = {{Method::Get, "/gpu", BodyForm::None, named("gpu")}};
  // One route is provided and the plan has 36, so the other 35 rows are filled with handlers that
  // answer 501. The provided row replaces its planned one and is not added to it, or the count
  // would be 37.
  const RouteTable table(complete_routes(std::move(provided)));
  EXPECT_EQ(table.routes().size(), 36u);
  EXPECT_EQ(run(table, "GET", "/gpu").body, "gpu");
  // Sent without a content type on purpose: an unbuilt route answers 501, not 415. The message
  // shows the pattern with `:id`, not the id that was asked for.
  const auto pending = run(table, "POST", "/workspaces/01ARZ3NDEKTSV4RRFFQ69G5FAV/code", {});
  EXPECT_EQ(pending.status, 501u);
  EXPECT_EQ(pending.body, R"({"error":"not implemented: POST /workspaces/:id/code"})");
  // Not yet built is 501, never 404, and still 405 for the wrong method.
  EXPECT_EQ(run(table, "GET", "/api/update/status").status, 501u);
  EXPECT_EQ(run(table, "GET", "/gpu/release").status, 405u);
}

// Malformed JSON is 400, while well-formed JSON of the wrong shape is 422. A fault below the top
// level is preceded by its path, such as `evidence_coords[0].value`.
TEST(DaemonExtraction, JsonBodiesAreRejectedWithTheReadersMessageAndThePathOfTheFault) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;  // 0: accepted
    std::string message;
  };
  const std::string prefix400 = "Failed to parse the request body as JSON: ";
  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  // The two members most rows share. Its 30 characters count toward the columns in the expected
  // messages.
  const std::string head = R"("agent":"a","explanation":"e",)";
  // The column is where the reader stood when it knew of the fault. A missing member is known only
  // at the closing brace: 1 for the opening brace, 30 for `head` and 21 for the rest give column
  // 52. A duplicate is known at the end of the second key, column 20. Text after a complete value
  // is not read at all, so that row is accepted.
  const std::vector<Case> cases = {
      {"object", "{" + head + R"("severity":"info","evidence_coords":[{"kind":"page","value":"3"}]})", 0, ""},
      {"positional with a tagged severity", R"(["a","e",{"warning":null},[["page","3"]],null,[],null])", 0, ""},
      {"text after the first value", "{" + head + R"("severity":"info","evidence_coords":[]} trailing)", 0, ""},
      {"premature end", R"({"agent": )", 400, prefix400 + "EOF while parsing a value at line 1 column 10"},
      {"not JSON", "nope", 400, prefix400 + "expected ident at line 1 column 2"},
      {"empty", "", 400, prefix400 + "EOF while parsing a value at line 1 column 0"},
      {"missing field", "{" + head + R"("evidence_coords":[]})", 422, prefix422 + "missing field `severity` at line 1 column 52"},
      {"duplicate field", R"({"agent":"a","agent":"b"})", 422, prefix422 + "duplicate field `agent` at line 1 column 20"},
      {"wrong type in a field", R"({"agent":5})", 422,
       prefix422 + "agent: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"unknown tag", "{" + head + R"("severity":"Warning","evidence_coords":[]})", 422,
       prefix422 + "severity: unknown variant `Warning`, expected one of `critical`, `warning`, `info` at line 1 column 51"},
      {"fault inside a list element", "{" + head + R"("severity":"info","evidence_coords":[{"kind":"page","value":3}]})",
       422, prefix422 + "evidence_coords[0].value: invalid type: integer `3`, expected a string at line 1 column 92"},
      {"null list", "{" + head + R"("severity":"info","evidence_coords":[],"span_ids":null})", 422,
       prefix422 + "span_ids: invalid type: null, expected a sequence at line 1 column 85"},
      {"short array", R"(["a"])", 422,
       prefix422 + "invalid length 1, expected struct RegisterFindingRequest with 7 elements at line 1 column 5"},
      {"deep nesting in a skipped member", R"({"note":)" + std::string(10000, '['), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest http;
    http.body = c.body;
    // The reader is called directly, without the router, so the content type plays no part here.
    RouteRequest req{http, {}, {}};
    auto read = json_body<claims::RegisterFindingRequest>(req);
    if (c.status == 0) {
      EXPECT_TRUE(read) << read.error().body;
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
    // The deeply nested row gives no message, so only its status is compared. Its 10000 brackets
    // stand in a member the request type does not have, which shows that skipped values are held
    // to the nesting limit too.
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().body, c.message);
    }
  }
}

// Request bodies given by position: trailing optional members may be left
// out and take their defaults; required ones and evidence variants may not.
TEST(DaemonExtraction, PositionalBodiesMayStopBeforeTheirOptionalMembers) {
  auto body = [](const std::string& text) {
    HttpRequest http;
    http.body = text;
    return http;
  };
  // Four of the eight members are given: text, evidence, kind and provenance. The checks below
  // cover the defaults of those left out.
  auto claim_http = body(R"(["Typed", [], "tamrow.claim.assertion", "typed"])");
  auto claim = json_body<claims::ClaimCreateRequest>(RouteRequest{claim_http, {}, {}});
  ASSERT_TRUE(claim) << claim.error().body;
  EXPECT_EQ(claim->text, "Typed");
  EXPECT_EQ(claim->provenance, claims::ClaimProvenance::Typed);
  EXPECT_FALSE(claim->verified);
  EXPECT_EQ(claim->lang, "en");
  EXPECT_FALSE(claim->source_doc);
  EXPECT_FALSE(claim->speaker_label);

  // Four of seven members are given, which is the least a finding can have; its coordinates are
  // the last required one.
  auto finding_http = body(R"(["a", "e", "info", [["page", "3"]]])");
  auto finding = json_body<claims::RegisterFindingRequest>(RouteRequest{finding_http, {}, {}});
  ASSERT_TRUE(finding) << finding.error().body;
  EXPECT_FALSE(finding->claim_id);
  EXPECT_TRUE(finding->span_ids.empty());
  EXPECT_FALSE(finding->rule_id);
  auto none_http = body(R"(["a", "section 2"])");
  auto none = json_body<claims::RegisterNoFindingsRequest>(RouteRequest{none_http, {}, {}});
  ASSERT_TRUE(none) << none.error().body;
  EXPECT_TRUE(none->scope_node_ids.empty());

  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  struct Refused {
    const char* name;
    std::string text;
    std::function<HttpReply(const RouteRequest&)> read;
    std::string message;
  };
  // Turns a request type into a function that reads a body as that type and returns the refusal,
  // so rows for different types fit in one table. The pointer only carries the type and is never
  // followed. A body that is accepted yields a default reply, whose text does not match the
  // expected message.
  auto refusal_of = []<class T>(T*) {
    return [](const RouteRequest& req) {
      auto r = json_body<T>(req);
      return r ? HttpReply{} : r.error();
    };
  };
  // In the row for the evidence variant, `[1][0]` is the first element of the second member. The
  // tag `pdf_span` is not counted, so `a.pdf` and `3` make a length of 2. In the last row the
  // array is already full after three elements, and column 13 is where the fourth begins.
  const std::vector<Refused> cases = {
      {"no text", "[]", refusal_of(static_cast<claims::ClaimCreateRequest*>(nullptr)),
       prefix422 + "invalid length 0, expected struct ClaimCreateRequest with 8 elements at line 1 column 2"},
      {"finding without its coordinates", R"(["a","e","info"])",
       refusal_of(static_cast<claims::RegisterFindingRequest*>(nullptr)),
       prefix422 + "invalid length 3, expected struct RegisterFindingRequest with 7 elements at line 1 column 16"},
      {"attestation without its scope", R"(["a"])", refusal_of(static_cast<claims::RegisterNoFindingsRequest*>(nullptr)),
       prefix422 + "invalid length 1, expected struct RegisterNoFindingsRequest with 3 elements at line 1 column 5"},
      {"short evidence variant", R"(["t", [["pdf_span", "a.pdf", 3]]])",
       refusal_of(static_cast<claims::ClaimCreateRequest*>(nullptr)),
       prefix422 + "[1][0]: invalid length 2, expected struct variant EvidenceRef::PdfSpan with 4 elements at line 1 column 32"},
      {"one element too many", R"(["a","s",[],"x"])", refusal_of(static_cast<claims::RegisterNoFindingsRequest*>(nullptr)),
       "Failed to parse the request body as JSON: trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = body(c.text);
    const HttpReply reply = c.read(RouteRequest{http, {}, {}});
    EXPECT_EQ(reply.body, c.message);
  }
}

TEST(DaemonExtraction, QueryStringsTextBodiesAndIds) {
  auto pairs = query_pairs("name=a+b%2Fc&&flag&x=%zz&k=");
  ASSERT_TRUE(pairs);
  // `+` becomes a space and `%2F` a slash, the empty piece between the two `&` is dropped, and a
  // name without `=` gets an empty value. As in paths, the invalid escape `%zz` is left as it is.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"name", "a b/c"}, {"flag", ""}, {"x", "%zz"}, {"k", ""}};
  EXPECT_EQ(*pairs, want);
  // `%FF` is a valid escape, but the byte it stands for cannot occur in UTF-8, so the whole query
  // string is refused.
  auto bad = query_pairs("q=%FF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400u);
  EXPECT_TRUE(bad.error().body.starts_with("Failed to deserialize query string: ")) << bad.error().body;

  HttpRequest http;
  // 0xC3 opens a two-byte UTF-8 sequence, and the text ends before the second byte.
  http.body = "MATCH x\xC3";
  auto text = text_body(RouteRequest{http, {}, {}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().status, 400u);
  EXPECT_TRUE(text.error().body.starts_with("Request body didn't contain valid UTF-8: ")) << text.error().body;

  struct IdCase {
    std::string text;
    std::string error;  // empty: parses
  };
  // The second row is the first in lower case and must parse to the same id. The third has 25
  // characters. `I` is refused and not read as the digit 1, and `/` is the character just before
  // `0` in ASCII, which a range check off by one would let through.
  const std::vector<IdCase> ids = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", ""},
      {"01arz3ndektsv4rrffq69g5fav", ""},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", "bad request: workspace id: invalid ULID: invalid length"},
      {"x", "bad request: workspace id: invalid ULID: invalid length"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", "bad request: workspace id: invalid ULID: invalid character"},
      {"01ARZ3NDEKTSV4RRFFQ69G/FAV", "bad request: workspace id: invalid ULID: invalid character"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.text);
    auto id = parse_workspace_id(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
      // The parse error carries its status with it: handed to the common translation, it becomes a
      // 400 without help from the handler.
      EXPECT_EQ(engine_error_to_response(id.error()).status, 400u);
    }
  }
  // The second argument replaces the words `workspace id` in the message, so other kinds of id can
  // go through the same parser and still be named correctly.
  EXPECT_EQ(parse_workspace_id("c", "claim id").error().message(), "bad request: claim id: invalid ULID: invalid length");
}

}  // namespace
}  // namespace tamrow::daemon

/*
 * Drives the HTTP client end to end against scripted fake servers, over TCP and over a Unix
 * socket. A test registers replies with on(), sends a request through a Client, then checks the
 * response or error kind and often the server's own log of what arrived. Many tests send several
 * requests through one Client, so state left over from an earlier transfer would show in a later
 * one. The streaming tests hand the body to a BodySink whose callbacks record what they see. The
 * last tests cover helpers that need no server.
 */
#include "base/http.hpp"

#include "support/fake_http.hpp"
#include "support/fake_unix_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamrow::http {
namespace {

using namespace std::chrono_literals;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using tamrow::testing::FakeUnixHttpServer;
using tamrow::testing::TempDir;

// Everything but the URL keeps its default, which the first test shows to include the GET method.
// Tests change single fields afterwards.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Http, GetSendsHeadersAndUserAgentAndReadsTheReply) {
  FakeHttpServer server;
  // The same header is sent twice in different case. Lookup ignores case and get_all keeps both
  // values in the order they arrived.
  server.on("GET", "/works", {FakeResponse::json(200, R"({"ok":true})")
                                  .with_header("X-Tag", "one")
                                  .with_header("x-tag", "two")});
  Client client;
  Request req = get(server.url("/works?q=a%20b&n=1"));
  req.user_agent = "tamrow-test/1.0";
  req.headers.add("Accept", "application/json");

  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->effective_url, req.url);
  EXPECT_EQ(res->headers.get("content-type"), "application/json");
  EXPECT_EQ(res->headers.get_all("X-TAG"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(res->headers.get("X-Missing"));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/works");
  // The query reaches the server as written: %20 is neither decoded nor encoded a second time.
  EXPECT_EQ(log[0].query, "q=a%20b&n=1");
  EXPECT_EQ(log[0].header("User-Agent"), "tamrow-test/1.0");
  EXPECT_EQ(log[0].header("accept"), "application/json");
  EXPECT_FALSE(log[0].header("Expect"));
}

TEST(Http, MethodsWithBodies) {
  FakeHttpServer server;
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    // The reply names the method it was registered for, so the body check below also proves which
    // route answered.
    server.on(m, "/item", {FakeResponse::text(200, std::string("did ") + m)});
  }
  struct Case {
    Method method;
    const char* name;
    std::string body;
    const char* content_type;  // nullptr: the caller sets none
  };
  // By default libcurl labels a POST body as application/x-www-form-urlencoded. The "raw" case
  // expects no Content-Type at all, so the client has to suppress that. DELETE is tried with and
  // without a body, and the last body is 2 MiB (2 << 20 bytes).
  const std::vector<Case> cases = {
      {Method::Post, "POST", R"({"a":1})", "application/json"},
      {Method::Post, "POST", "raw", nullptr},
      {Method::Put, "PUT", "put-body", "text/plain"},
      {Method::Patch, "PATCH", R"({"b":2})", "application/json"},
      {Method::Delete, "DELETE", "", nullptr},
      {Method::Delete, "DELETE", "why", "text/plain"},
      // Large enough that curl would otherwise ask for 100-continue.
      {Method::Post, "POST", std::string(2 << 20, 'x'), "application/octet-stream"},
  };
  Client client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} with {} bytes", c.name, c.body.size()));
    Request req = get(server.url("/item"));
    req.method = c.method;
    req.body = c.body;
    if (c.content_type) req.headers.add("Content-Type", c.content_type);
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, std::string("did ") + c.name);

    auto log = server.requests();
    // The log grows by exactly one entry per case, so a request that was silently repeated would
    // fail here.
    ASSERT_EQ(log.size(), i + 1);
    EXPECT_EQ(log.back().method, c.name);
    EXPECT_EQ(log.back().body, c.body);
    EXPECT_EQ(log.back().header("Content-Type"), c.content_type ? std::optional<std::string>(c.content_type)
                                                                : std::nullopt);
  }

  // The reused handle forgets the previous request's method and body.
  server.on("GET", "/after", {FakeResponse::text(200, "plain get")});
  // The transfer just before this one was the 2 MiB POST, so a leftover method, body or content
  // type would be plain to see.
  auto res = client.send(get(server.url("/after")));
  ASSERT_TRUE(res);
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().body, "");
  EXPECT_FALSE(server.requests().back().header("Content-Type"));
}

TEST(Http, HeadReturnsHeadersWithoutBody) {
  FakeHttpServer server;
  // Only GET is registered; the fake server answers HEAD from the same route.
  server.on("GET", "/doc", {FakeResponse::text(200, "content")});
  Client client;
  Request req = get(server.url("/doc"));
  req.method = Method::Head;
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // The header announces the seven bytes of "content" although none follow. A client that waited
  // for them would stall.
  EXPECT_EQ(res->headers.get("Content-Length"), "7");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// Registers /hop/0 -> /hop/1 -> ... -> /hop/<hops>, the last one answering 200.
void script_redirect_chain(FakeHttpServer& server, int hops) {
  // With hops = 3, /hop/0 to /hop/2 redirect and /hop/3 answers, so reaching the end takes hops +
  // 1 requests.
  for (int i = 0; i < hops; ++i) {
    server.on("GET", fmt::format("/hop/{}", i), {FakeResponse::redirect(fmt::format("/hop/{}", i + 1))});
  }
  server.on("GET", fmt::format("/hop/{}", hops), {FakeResponse::text(200, "arrived")});
}

TEST(Http, RedirectsAreFollowedUpToTen) {
  struct Case {
    int hops;
    bool ok;
  };
  for (const Case c : {Case{3, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(fmt::format("{} redirects", c.hops));
    // A new server for each case makes its request count start at zero.
    FakeHttpServer server;
    script_redirect_chain(server, c.hops);
    Client client;
    auto res = client.send(get(server.url("/hop/0")));
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "arrived");
      EXPECT_EQ(res->effective_url, server.url(fmt::format("/hop/{}", c.hops)));
      // Headers are those of the final reply, not the redirects'.
      EXPECT_FALSE(res->headers.has("Location"));
      EXPECT_EQ(server.request_count(), static_cast<std::size_t>(c.hops + 1));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, HttpErrorKind::TooManyRedirects);
      // The first request and ten followed redirects make 11. The eleventh redirect is received
      // but not followed, so /hop/11 is never requested.
      EXPECT_EQ(server.request_count(), 11u);
    }
  }
}

TEST(Http, RedirectRulesHold) {
  FakeHttpServer server;
  server.on("GET", "/to-ftp", {FakeResponse::redirect("ftp://127.0.0.1/file")});
  server.on("GET", "/moved", {FakeResponse::redirect("/new", 301)});
  Client client;

  // The scheme rule covers redirect targets too: the first URL is plain http and is fetched, and
  // only the hop to ftp is refused.
  auto ftp = client.send(get(server.url("/to-ftp")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, HttpErrorKind::UnsupportedScheme);

  Request no_follow = get(server.url("/moved"));
  // With following turned off, a redirect is an ordinary successful response, and the caller reads
  // Location itself.
  no_follow.follow_redirects = false;
  auto res = client.send(no_follow);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->reason, "Moved Permanently");
  EXPECT_EQ(res->headers.get("Location"), "/new");
  // One request for each send, so /new was not fetched.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(Http, BadUrlsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string url;
    HttpErrorKind kind;
  };
  // Schemes are matched without regard to case, as FILE shows. A URL with no scheme is invalid;
  // none is guessed for it. The last case passes its length, 20, because a string built from the
  // bare literal would end at the NUL and become a valid URL.
  const Case cases[] = {
      {"file:///etc/passwd", HttpErrorKind::UnsupportedScheme},
      {"ftp://127.0.0.1/x", HttpErrorKind::UnsupportedScheme},
      {"gopher://127.0.0.1/", HttpErrorKind::UnsupportedScheme},
      {"FILE:///etc/passwd", HttpErrorKind::UnsupportedScheme},
      {"", HttpErrorKind::InvalidUrl},
      {"not a url", HttpErrorKind::InvalidUrl},
      {"127.0.0.1/path", HttpErrorKind::InvalidUrl},
      {std::string("http://127.0.0.1/a\0b", 20), HttpErrorKind::InvalidUrl},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = client.send(get(c.url));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message();
    EXPECT_EQ(res.error().curl_code, 0) << "curl should never have run";
  }
}

TEST(Http, HeadersThatWouldSplitTheRequestAreRefused) {
  FakeHttpServer server;
  Client client;
  // Three ways to smuggle in a header: a line break in a value, a colon in a name (the server
  // would read "X:Bad: v" as a header X) and a line break in the user agent, which is a field of
  // its own and needs its own check.
  Request bad_value = get(server.url("/x"));
  bad_value.headers.add("X-Note", "a\r\nX-Injected: yes");
  Request bad_name = get(server.url("/x"));
  bad_name.headers.add("X:Bad", "v");
  Request bad_agent = get(server.url("/x"));
  bad_agent.user_agent = "ua\nX-Injected: yes";
  for (const Request* req : {&bad_value, &bad_name, &bad_agent}) {
    auto res = client.send(*req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidHeader);
  }
  // The refusal comes before anything is sent, not from the server's answer.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Http, SlowServerIsATimeout) {
  FakeHttpServer server;
  // The delay is ten times the client's limit, so a slow machine should not blur the result.
  server.on("GET", "/slow", {FakeResponse::text(200, "late").with_delay(2000ms)});
  Client client;
  Request req = get(server.url("/slow"));
  req.timeout = 200ms;
  auto res = client.send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(res.error().message().rfind("timeout: ", 0), 0u) << res.error().message();
}

TEST(Http, ClosedPortIsAConnectFailure) {
  // The server lives only inside the inner block. What remains is a port number that was in use a
  // moment ago and now has no listener behind it.
  int port = 0;
  { FakeHttpServer gone; port = gone.port(); }
  Client client;
  auto res = client.send(get(fmt::format("http://127.0.0.1:{}/", port)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Connect);
}

TEST(Http, ReasonPhrasesComeFromOurTable) {
  struct Case {
    long status;
    const char* reason;
  };
  // Codes missing from the table, 599 and even 0, get a placeholder instead of an empty string or
  // an error.
  const Case cases[] = {{200, "OK"},
                        {404, "Not Found"},
                        {429, "Too Many Requests"},
                        {503, "Service Unavailable"},
                        {599, "<unknown status code>"},
                        {0, "<unknown status code>"}};
  for (const Case& c : cases) {
    EXPECT_EQ(reason_phrase(c.status), c.reason) << c.status;
  }
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  // The wire's own phrase is ignored.
  FakeHttpServer server;
  server.on("GET", "/odd", {FakeResponse::text(599, "")});
  server.on("GET", "/gone", {FakeResponse::text(410, "")});
  Client client;
  auto odd = client.send(get(server.url("/odd")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 599);
  EXPECT_EQ(odd->reason, "<unknown status code>");
  auto gone = client.send(get(server.url("/gone")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "Gone");
  // The fake server answers unscripted paths with 404. For the client that is a response like any
  // other; an HTTP error status does not make send() fail.
  auto missing = client.send(get(server.url("/never-scripted")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(Http, BodyIsDecodedByItsCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // Without a label, or with an unknown one, the bytes are read as UTF-8. Bytes that do not decode
  // become U+FFFD, and a sequence cut short at the end gives just one. A byte-order mark also
  // picks the UTF-16 byte order and is left out of the text. The literal "a\xff" "b" is split
  // because a hex escape would otherwise take in the b as another digit.
  const std::vector<Case> cases = {
      {"text/plain; charset=iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain;charset=\"Latin1\"", "caf\xe9", "caf\xc3\xa9"},
      // Latin-1 labels read as windows-1252, where 0x93/0x94 are curly quotes.
      {"text/plain; charset=ISO-8859-1", "\x93q\x94", "\xe2\x80\x9cq\xe2\x80\x9d"},
      {"text/plain; charset=windows-1252", "\x80", "\xe2\x82\xac"},
      {"text/plain; charset=us-ascii", "abc", "abc"},
      {"application/json", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain; charset=utf-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"text/plain; charset=utf-8", "cut \xe2\x82", "cut \xef\xbf\xbd"},
      {"text/plain; charset=no-such-encoding", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain; charset=iso-8859-2", "\xb1", "\xc4\x85"},  // a with ogonek
      // A byte-order mark outranks the label.
      {"text/plain; charset=iso-8859-1", "\xef\xbb\xbf" "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain", std::string("\xff\xfeh\0i\0", 6), "hi"},
      {"text/plain", std::string("\xfe\xff\0h\0i", 6), "hi"},
  };
  FakeHttpServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server.on("GET", fmt::format("/t/{}", i), {FakeResponse::text(200, cases[i].body, cases[i].content_type)});
  }
  Client client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(fmt::format("{}: {}", i, cases[i].content_type));
    auto res = client.send(get(server.url(fmt::format("/t/{}", i))));
    ASSERT_TRUE(res) << res.error().message();
    // The body keeps the bytes as received; only text() converts them.
    EXPECT_EQ(res->body, cases[i].body);
    EXPECT_EQ(res->text(), cases[i].text);
  }
}

TEST(Http, BodySizeCap) {
  FakeHttpServer server;
  server.on("GET", "/sized", {FakeResponse::text(200, std::string(100, 'a'))});
  // A chunked reply carries no Content-Length, so the client learns the size only as data arrives:
  // 60 bytes fit under the cap of 100 and the second piece takes the total to 120.
  server.on("GET", "/stream", {FakeResponse::chunked({std::string(60, 'b'), std::string(60, 'c')})});
  struct Case {
    const char* path;
    std::size_t cap;
    bool ok;
  };
  // The cap is inclusive: 100 bytes pass at 100 and fail at 99.
  const Case cases[] = {
      {"/sized", 100, true}, {"/sized", 99, false}, {"/stream", 120, true}, {"/stream", 100, false}};
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} capped at {}", c.path, c.cap));
    Request req = get(server.url(c.path));
    req.max_body_bytes = c.cap;
    auto res = client.send(req);
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      // In the passing cases the cap equals the full body size, so this also checks that nothing
      // was cut off.
      EXPECT_EQ(res->body.size(), c.cap);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, HttpErrorKind::BodyTooLarge);
      EXPECT_EQ(res.error().message(), fmt::format("body too large: more than {} bytes", c.cap));
    }
  }
}

TEST(Http, ChunkedBodyArrivesWhole) {
  FakeHttpServer server;
  // In chunked coding a chunk of size zero marks the end of the body, so the empty piece must not
  // go out as a chunk if "beta " and "gamma" are to arrive.
  server.on("GET", "/chunks", {FakeResponse::chunked({"alpha ", "", "beta ", "gamma"})});
  Client client;
  auto res = client.send(get(server.url("/chunks")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "alpha beta gamma");
  EXPECT_EQ(res->headers.get("Transfer-Encoding"), "chunked");
}

TEST(Http, ConnectionClosedMidBodyIsABodyReadError) {
  FakeHttpServer server;
  server.on("GET", "/broken", {FakeResponse::close_mid_body("the first part")});
  Client client;
  auto res = client.send(get(server.url("/broken")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::BodyRead) << res.error().message();
  // Unlike the refused URLs above, this failure was reported by curl in the middle of a transfer,
  // so its code is kept.
  EXPECT_NE(res.error().curl_code, 0);
}

// Checks the fake server itself, since other tests lean on these rules. Each request takes the
// next scripted reply and the last one repeats, so three requests see 503, 200, 200. A regex route
// must match the whole path, hence the 404 for /items/4x.
TEST(Http, ScriptedSequenceRepeatsItsLastResponse) {
  FakeHttpServer server;
  server.on("GET", "/flaky", {FakeResponse::text(503, "busy"), FakeResponse::text(200, "fine")});
  server.on_prefix("GET", "/files/", {FakeResponse::text(200, "by prefix")});
  server.on_regex("GET", "/items/[0-9]+", {FakeResponse::text(200, "by regex")});
  Client client;
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(client.send(get(server.url("/flaky")))->status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 200, 200}));
  EXPECT_EQ(client.send(get(server.url("/files/a/b")))->body, "by prefix");
  EXPECT_EQ(client.send(get(server.url("/items/42")))->body, "by regex");
  EXPECT_EQ(client.send(get(server.url("/items/4x")))->status, 404);
}

// What a stream's sink saw, in order.
struct Seen {
  std::vector<std::string> events;  // "head 302 redirect", "head 200 final", "body <n>"
  std::vector<ResponseHead> heads;
  std::string body;
};

// The callbacks hold a reference to seen, so it must outlive the stream call. Both return true,
// which tells the client to go on.
BodySink recording_sink(Seen& seen) {
  BodySink sink;
  sink.on_head = [&seen](const ResponseHead& head) {
    seen.events.push_back(fmt::format("head {} {}", head.status, head.final ? "final" : "redirect"));
    // The head is copied so that tests can look at it after the transfer has ended.
    seen.heads.push_back(head);
    return true;
  };
  sink.on_body = [&seen](std::string_view chunk) {
    seen.events.push_back(fmt::format("body {}", chunk.size()));
    seen.body.append(chunk);
    return true;
  };
  return sink;
}

TEST(HttpStream, BodyGoesToTheSinkPieceByPieceAfterEveryHead) {
  FakeHttpServer server;
  // The redirect carries facts about the file that the sink must see.
  server.on("GET", "/start", {FakeResponse::redirect("/file").with_header("X-Linked-Size", "12")});
  // Large enough to be delivered in several pieces. More than four events, checked below, means
  // the two heads and at least three body pieces.
  const std::string big(300000, 'z');
  server.on("GET", "/file", {FakeResponse::chunked({"alpha ", big, "omega"}, "application/octet-stream")});
  Client client;
  Seen seen;
  auto res = client.stream(get(server.url("/start")), recording_sink(seen));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");  // nothing is held
  EXPECT_EQ(res->effective_url, server.url("/file"));
  EXPECT_EQ(res->headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen.body, "alpha " + big + "omega");

  ASSERT_EQ(seen.heads.size(), 2u);
  EXPECT_EQ(seen.events.at(0), "head 302 redirect");
  EXPECT_EQ(seen.heads[0].headers.get("x-linked-size"), "12");
  EXPECT_EQ(seen.events.at(1), "head 200 final");
  EXPECT_EQ(seen.heads[1].headers.get("Transfer-Encoding"), "chunked");
  // Heads are not merged: a header sent only with the redirect does not show up in the final one.
  EXPECT_FALSE(seen.heads[1].headers.has("X-Linked-Size"));
  // Many pieces, none before the final head.
  EXPECT_GT(seen.events.size(), 4u);
  for (std::size_t i = 2; i < seen.events.size(); ++i) EXPECT_TRUE(seen.events[i].starts_with("body ")) << i;

  // An empty body still shows its head, and a plain send on the same client
  // still collects the body.
  server.on("GET", "/empty", {FakeResponse::text(204, "")});
  Seen empty;
  auto none = client.stream(get(server.url("/empty")), recording_sink(empty));
  ASSERT_TRUE(none) << none.error().message();
  // No body event at all: on_body is not called with an empty piece.
  EXPECT_EQ(empty.events, (std::vector<std::string>{"head 204 final"}));
  // Streaming must not stick to the client, or this send would return an empty body.
  auto whole = client.send(get(server.url("/file")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "alpha " + big + "omega");
}

TEST(HttpStream, SinkStopsTheTransfer) {
  FakeHttpServer server;
  server.on("GET", "/missing", {FakeResponse::text(404, "no such file")});
  server.on("GET", "/file", {FakeResponse::chunked({"one", "two", "three"})});
  struct Case {
    const char* name;
    const char* path;
    bool refuse_head;        // on_head refuses a final head that is not 200
    std::size_t body_calls;  // on_body refuses its call of this number (0: never)
    std::string body;        // what reached the sink
  };
  // The refused piece is itself part of the expected body, because the sink appends before it
  // answers. The cases also rely on each scripted chunk arriving as its own call: were "one" and
  // "two" joined, the first-piece case would read "onetwo".
  const std::vector<Case> cases = {
      {"status refused", "/missing", true, 0, ""},
      {"first piece refused", "/file", false, 1, "one"},
      {"second piece refused", "/file", false, 2, "onetwo"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    std::size_t calls = 0;
    BodySink sink;
    // Returning false here ends the transfer before any body is delivered, so the text of the 404
    // page never reaches the sink.
    sink.on_head = [&](const ResponseHead& head) { return !c.refuse_head || head.status == 200; };
    sink.on_body = [&](std::string_view chunk) {
      body.append(chunk);
      // The counter is raised before the comparison, so it is at least 1 and a body_calls of 0
      // never matches.
      return ++calls != c.body_calls;
    };
    auto res = client.stream(get(server.url(c.path)), sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Aborted);
    EXPECT_EQ(res.error().message(), "aborted by the receiver");
    EXPECT_EQ(body, c.body);
  }
  // The client is usable after an abort.
  Seen seen;
  ASSERT_TRUE(client.stream(get(server.url("/file")), recording_sink(seen)));
  EXPECT_EQ(seen.body, "onetwothree");
  // A sink without on_body is reported as a failed result.
  EXPECT_FALSE(client.stream(get(server.url("/file")), BodySink{}));  // a sink needs on_body
}

TEST(HttpStream, SizeCapCountsWhatReachesTheSink) {
  FakeHttpServer server;
  server.on("GET", "/announced", {FakeResponse::text(200, std::string(100, 'a'))});
  server.on("GET", "/unannounced", {FakeResponse::chunked({std::string(60, 'b'), std::string(60, 'c')})});
  Client client;
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    Seen seen;
    Request req = get(server.url(path));
    req.max_body_bytes = 90;
    auto res = client.stream(req, recording_sink(seen));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::BodyTooLarge);
    // Only an upper bound is checked. How much is delivered before the refusal is left open: the
    // first 60 bytes of /unannounced may get through, but a piece that would pass 90 must not.
    EXPECT_LE(seen.body.size(), 90u);
  }
}

// A total limit of zero is no limit only when a stall limit stands in.
TEST(HttpStream, StallLimitEndsADeadTransfer) {
  FakeHttpServer server;
  // The delay is four times the stall limit, and it holds back the whole reply, status line
  // included. That is why no head event is expected below.
  server.on("GET", "/dead", {FakeResponse::text(200, "late").with_delay(4000ms)});
  server.on("GET", "/live", {FakeResponse::text(200, "prompt")});
  Client client;
  Request req = get(server.url("/dead"));
  req.timeout = 0ms;
  req.stall_timeout = 1000ms;
  Seen seen;
  auto res = client.stream(req, recording_sink(seen));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout) << res.error().message();
  EXPECT_TRUE(seen.events.empty());

  // The same request with the same limits now gets a prompt answer, which shows that the zero
  // timeout did not end the transfer by itself.
  req.url = server.url("/live");
  Seen live;
  auto ok = client.stream(req, recording_sink(live));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(live.body, "prompt");

  // Without a stall limit a zero stays a (tiny) total limit.
  Request bare = get(server.url("/dead"));
  bare.timeout = 0ms;
  auto capped = client.send(bare);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpErrorKind::Timeout);
}

TEST(Http, RequestOverUnixSocket) {
  TempDir dir;
  // The socket file lives in the temporary directory. Because dir is declared first it is
  // destroyed last, after the server is gone.
  FakeUnixHttpServer server(dir / "daemon.sock");
  server.on("GET", "/status", {FakeResponse::json(200, R"({"up":true})")});
  server.on("POST", "/jobs", {FakeResponse::json(201, R"({"id":7})")});
  Client client;

  // The host in the URL does not decide where the connection goes once unix_socket is set; the
  // path and query still come from the URL.
  Request status = get("http://localhost/status?verbose=1");
  status.unix_socket = server.socket_path().string();
  // libcurl takes "Name:" with nothing after it as an order to drop the header, and wants "Name;"
  // to send an empty one, so the client must treat this case apart.
  status.headers.add("X-Empty", "");
  auto res = client.send(status);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"up":true})");

  Request post = get("http://localhost/jobs");
  post.method = Method::Post;
  post.body = "job";
  post.unix_socket = server.socket_path().string();
  auto created = client.send(post);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->reason, "Created");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/status");
  EXPECT_EQ(log[0].query, "verbose=1");
  EXPECT_EQ(log[0].header("X-Empty"), "");  // an empty value is sent, not dropped
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "job");

  Request nowhere = get("http://localhost/status");
  nowhere.unix_socket = (dir / "absent.sock").string();
  // A socket path that does not exist is the same kind of error as a closed TCP port.
  auto refused = client.send(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
}

TEST(Http, DebugStringRedactsCredentials) {
  // Places credentials in two query parameters and four headers. The body is not to be printed
  // either, only its length, 7 bytes for "payload".
  Request req = get("https://api.example.org/v1/items?api_key=s3cret&q=x&access_token=t0k#frag");
  req.method = Method::Post;
  req.body = "payload";
  req.user_agent = "tamrow/0.1";
  req.headers.add("Accept", "application/json");
  req.headers.add("Authorization", "Bearer abc123");
  req.headers.add("X-Api-Key", "k-456");
  req.headers.add("Private-Token", "pt-789");
  req.headers.add("Cookie", "session=zzz");
  const std::string text = debug_string(req);
  for (const char* secret : {"s3cret", "t0k", "abc123", "k-456", "pt-789", "zzz", "payload"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked in: " << text;
  }
  // The search for secrets alone would pass on an empty string. This list makes sure that names,
  // harmless values and the fragment survive and that only the secret values are replaced.
  for (const char* kept : {"POST", "Accept: application/json", "q=x", "api_key=<redacted>",
                           "Authorization: <redacted>", "tamrow/0.1", "#frag", "7 bytes"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " missing in: " << text;
  }
}

TEST(ParseRetryAfterSeconds, OnlyDeltaSeconds) {
  // Surrounding blanks and a plus sign are accepted. The date form of the header is not supported
  // and gives no value. 18446744073709551615 is the largest 64-bit number; one more overflows and
  // gives no value, where wrapping round would give 0.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"  7\t", 7},
      {"+5", 5},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"12\xC3\xA9", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<missing>"));
    Headers h;
    h.add("Content-Type", "text/plain");
    // A missing value leaves the header out altogether, which is a different input from the empty
    // string above, though both give no result.
    if (value) h.add("Retry-After", *value);
    EXPECT_EQ(parse_retry_after_seconds(h), expected);
  }
}

// The second argument names characters to keep besides letters, digits and - . _ ~, so "/" keeps a
// slash in the path while ? & = and # are encoded and cannot start a query or fragment.
TEST(PercentEncode, KeepsIdentifiersInsideTheirPlace) {
  EXPECT_EQ(percent_encode("10.1000/abc-1_2.3~x", "/"), "10.1000/abc-1_2.3~x");
  EXPECT_EQ(percent_encode("10.1000/a b?x=1&y#z", "/"), "10.1000/a%20b%3Fx%3D1%26y%23z");
  EXPECT_EQ(percent_encode("10.1002/(SICI)1097", "/"), "10.1002/%28SICI%291097");
  // With nothing extra to keep, the slash is encoded and "../x" stays a single path segment.
  EXPECT_EQ(percent_encode("../x", ""), "..%2Fx");
  // Encoding works byte by byte with upper-case hex digits, so one two-byte UTF-8 character
  // becomes two escapes.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace tamrow::http

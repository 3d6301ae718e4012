#pragma once
// Scripted fake HTTP servers for tests. A test declares which responses each
// route gives, in order, points the code under test at base_url(), and then
// asserts on the request log. FakeHttpServer listens on 127.0.0.1 with a port
// the kernel picks; FakeUnixHttpServer (fake_unix_http.hpp) serves the same
// script on a Unix socket.
//
//   FakeHttpServer server;
//   server.on("GET", "/works/x", {FakeResponse::json(200, R"({"ok":true})")});
//   ... code under test with base URL server.base_url() ...
//   EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::testing {

struct FakeResponse {
  enum class Mode {
    Normal,        // Content-Length and the whole body
    Chunked,       // chunked transfer encoding, one chunk per element of `chunks`
    CloseMidBody,  // announces body.size() + 100 bytes, sends body, closes
    StallMidBody,  // announces body.size() + 100 bytes, sends body, then holds
                   // the connection silent until the server stops
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";
  // How long the server waits before answering. Only for time-out tests;
  // a stopping server cuts the wait short.
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::Normal;
  std::vector<std::string> chunks;

  static FakeResponse text(int status, std::string body, std::string content_type = "text/plain");
  static FakeResponse json(int status, std::string body);
  // `status` is usually 301, 302, 303, 307 or 308.
  static FakeResponse redirect(std::string location, int status = 302);
  static FakeResponse chunked(std::vector<std::string> chunks, std::string content_type = "text/plain");
  static FakeResponse close_mid_body(std::string partial_body);
  static FakeResponse stall_mid_body(std::string partial_body);

  FakeResponse&& with_header(std::string name, std::string value) &&;
  FakeResponse&& with_delay(std::chrono::milliseconds d) &&;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query string
  std::string query;  // raw, without '?'; empty when none
  std::string target;  // the request target as sent: path and query, not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

// Routes and the request log, shared by both fake servers. Thread-safe.
class FakeScript {
 public:
  // Exact path match. Later calls for the same method and path replace the
  // earlier script.
  void on(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);
  void on_prefix(const std::string& method, const std::string& prefix, std::vector<FakeResponse> responses);
  // `pattern` must match the whole path (std::regex_match).
  void on_regex(const std::string& method, const std::string& pattern, std::vector<FakeResponse> responses);

  // Logs the request and returns the route's next response; once a route's
  // sequence is used up its last response repeats. Unknown routes get 404.
  // Exact routes win over prefix and regex routes; among those, the first
  // declared wins. HEAD falls back to the GET route.
  FakeResponse answer(RecordedRequest request);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  // Waits for `d` unless stop() is called first.
  void wait(std::chrono::milliseconds d);
  void stop();

  FakeScript();
  ~FakeScript();
  FakeScript(const FakeScript&) = delete;
  FakeScript& operator=(const FakeScript&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class FakeHttpServer {
 public:
  FakeHttpServer();   // listening when the constructor returns
  ~FakeHttpServer();  // stops and joins the server thread
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }
  int port() const { return port_; }

  void on(const std::string& method, const std::string& path, std::vector<FakeResponse> responses) {
    script_.on(method, path, std::move(responses));
  }
  void on_prefix(const std::string& method, const std::string& prefix, std::vector<FakeResponse> responses) {
    script_.on_prefix(method, prefix, std::move(responses));
  }
  void on_regex(const std::string& method, const std::string& pattern, std::vector<FakeResponse> responses) {
    script_.on_regex(method, pattern, std::move(responses));
  }

  std::vector<RecordedRequest> requests() const { return script_.requests(); }
  std::size_t request_count() const { return script_.request_count(); }

 private:
  struct Impl;
  FakeScript script_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tamrow::testing
